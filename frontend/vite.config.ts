import { availableParallelism } from 'node:os';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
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
    restoreMocks: true,
    unstubGlobals: true,
    setupFiles: ['src/test/loopbackOnly.ts'],
  },
});
