// dependency-cruiser's command line, reading the page's TypeScript with swc. Its other reader is the
// TypeScript compiler's JavaScript interface, which the page's compiler (TypeScript 7) no longer
// has; swc needs to be told which files are TSX, which dependency-cruiser leaves to it.
//   node depcruise.mjs [dependency-cruiser's arguments]
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const swc = require('@swc/core');
const parseFileSync = swc.parseFileSync;
swc.parseFileSync = (file, options) => parseFileSync(file, { ...options, tsx: String(file).endsWith('.tsx') });

// The package exports no path to its command line; it sits beside the installed package.
await import(new URL('node_modules/dependency-cruiser/bin/dependency-cruise.mjs', import.meta.url).href);
