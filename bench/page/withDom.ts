// A page's DOM (happy-dom, as the page tests use) on this bench process's globals, set up before
// the modules that look for a DOM when they load (React's client renderer) are imported.
import { builtinEnvironments } from 'vitest/environments';

await builtinEnvironments['happy-dom'].setup(globalThis, {});
