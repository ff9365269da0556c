// A window's start as the memory rows measure it: launched through WebDriver, its first contentful
// paint, and the PSS of the whole tree of the process the driver launched `idleMs` after launch
// (process_tree.mjs), with the built page served over loopback HTTP for a bare WebKitGTK window.
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { alive, childrenOf, treePss } from './process_tree.mjs';

export const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

async function firstPaintSince(session, startEpoch) {
  const paint = await waitFor(
    () =>
      session.run(`const entry = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
                   return entry ? performance.timeOrigin + entry.startTime : null;`),
    { what: 'the first contentful paint' },
  );
  return paint - startEpoch;
}

// The built page of `dist` over loopback; `served` holds what was asked for since its last clear.
export function servePage(dist) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
    '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.wasm': 'application/wasm', '.mjs': 'text/javascript' };
  const served = new Map();
  const server = http.createServer((request, response) => {
    let file = path.join(dist, decodeURIComponent(new URL(request.url, 'http://x').pathname));
    if (!existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    served.set(path.relative(dist, file), statSync(file).size);
    response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  server.served = served;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const viewportOf = async (session) => {
  const [width, height] = await session.run('return [innerWidth, innerHeight]');
  return { width, height };
};

// The window's page area brought to `viewport` (CSS pixels) before its page loads: painted layers and
// the window's buffers grow with the area, so the two windows of a row are measured at one size.
async function fitViewport(session, viewport) {
  const now = await viewportOf(session);
  const { value: rect } = await session.request('GET', '/window/rect');
  await session.setRect({ width: rect.width + viewport.width - now.width, height: rect.height + viewport.height - now.height });
  await waitFor(
    async () => {
      const size = await viewportOf(session);
      return size.width === viewport.width && size.height === viewport.height;
    },
    { what: `the page area at ${viewport.width}x${viewport.height}` },
  );
}

// One start of a window through WebDriver: launch to first contentful paint, then the PSS of the
// whole tree of the process the driver launched, `idleMs` after launch. `ready` (given the session)
// waits for the state to be measured, such as the signed-in shell; `viewport` sizes the page area
// before `url` loads (a window that loads its own page keeps its size). The start's page area comes
// back as `viewport`.
export async function measureStart(driver, { executable, args, url, served, idleMs, ready, viewport }) {
  const before = new Set(childrenOf(driver.child.pid));
  const start = Date.now();
  const session = await driver.session(executable, args);
  const launched = childrenOf(driver.child.pid).filter((pid) => !before.has(pid));
  try {
    if (launched.length !== 1) throw new Error(`expected one window launched by the driver, found ${launched.join(', ') || 'none'}`);
    if (viewport && url) await fitViewport(session, viewport);
    served?.clear();
    if (url) await session.navigate(url);
    await session.waitForApp();
    const paint = await firstPaintSince(session, start);
    if (ready) await ready(session);
    const area = await viewportOf(session);
    await sleep(Math.max(0, start + idleMs - Date.now()));
    return { paint, viewport: area, ...treePss(launched[0]), files: served === undefined ? undefined : new Map(served) };
  } finally {
    await session.close();
    await waitFor(() => launched.every((pid) => !alive(pid)), { what: 'the window to close' }).catch(() => {});
  }
}

export const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

// The start whose total is the median.
export function medianStart(runs) {
  return [...runs].sort((a, b) => a.kib - b.kib)[Math.floor(runs.length / 2)];
}

// The split of the median start: which processes hold the memory.
export function printSplit(label, runs) {
  const median = medianStart(runs);
  const area = median.viewport ? `, page area ${median.viewport.width}x${median.viewport.height}` : '';
  console.log(`  ${label}: ${mib(median.kib)} in ${median.split.length} processes${area}`);
  for (const p of median.split) {
    console.log(
      `    ${mib(p.kib).padStart(10)}  ${p.name} (pid ${p.pid}, parent ${p.parent}; anonymous ${mib(p.anon)}, ` +
        `file ${mib(p.file)}, shared ${mib(p.shmem)})`,
    );
  }
}
