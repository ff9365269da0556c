import { availableParallelism } from 'node:os';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// In the page's tests, each icon from its own module, as the build's tree-shaking leaves them: Node
// takes 'lucide-react' for its one CommonJS file of every icon, and each test file that draws an
// icon would parse all of them again (a fifth of a second of a core each).
function iconsOneByOne(): Plugin {
  const kebab = (name: string) =>
    name
      .replace(/([a-z0-9])([A-Z])/g, '$1-$2')
      .replace(/([a-zA-Z])([0-9])/g, '$1-$2')
      .toLowerCase();
  return {
    name: 'icons-one-by-one',
    enforce: 'pre',
    transform(code, id) {
      // The page's one importer of the icons (src/frame/icons.test.ts holds it to that).
      if (!id.endsWith('/src/frame/icons.tsx')) return null;
      const rewritten = code.replace(/import \{([^}]*)\} from 'lucide-react';/g, (_whole, list: string) =>
        list
          .split(',')
          .map((entry) => entry.trim())
          .filter((entry) => entry !== '' && !entry.startsWith('type '))
          .map((name) => `import ${name} from 'lucide-react/icons/${kebab(name)}';`)
          .join('\n'),
      );
      return rewritten === code ? null : { code: rewritten, map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), ...(process.env.VITEST ? [iconsOneByOne()] : [])],
  // The backend serves the page over its own URI scheme, so asset links must stay relative.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Vitest keeps a core for its main process, which idles most of a run: one worker a core
    // takes a 2-core run to 0.6 of its time.
    maxWorkers: availableParallelism(),
    // A worker runs file after file, each in a fresh VM context: starting a process and loading the
    // DOM environment for every file cost more than half of a run's time.
    pool: 'vmForks',
    restoreMocks: true,
    unstubGlobals: true,
    // Workers outlive a file, and so does their process.env.
    unstubEnvs: true,
    setupFiles: ['src/test/nodeGlobals.ts', 'src/test/sharedPrototypes.ts', 'src/test/loopbackOnly.ts'],
    // Console output goes straight to the worker's own stdout and stderr, not through Vitest's channel to
    // its main process: a log made by work a file left running (a timer, a settled promise) could still be
    // on that channel when the worker closed it, and failed the whole run with every test passed
    // ("Closing rpc while onUserConsoleLog was pending"). A test's output is then not headed by its name.
    disableConsoleIntercept: true,
  },
});
