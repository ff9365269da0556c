// Shell benchmarks, on the real tavro-desktop under Xvfb (run through bench/shell_run):
//   1. a command round trip from the page (page bridge → dispatcher → answer) against a bare echo
//      through the same script-message handler, without the dispatcher;
//   2. cold start to first contentful paint and idle memory (PSS of the app and its WebKit
//      processes) against a bare WebKitGTK window (MiniBrowser) loading the same page over
//      loopback HTTP.
import { appendFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Driver, sleep, waitFor } from '../tests/e2e/webdriver.mjs';

const binary = path.resolve(process.env.TAVRO_E2E_BINARY);
const dist = process.env.TAVRO_BENCH_PAGE;
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const roundTrips = Number(process.env.TAVRO_BENCH_ROUND_TRIPS ?? 2000);
const starts = Number(process.env.TAVRO_BENCH_STARTS ?? 5);
const results = process.env.TAVRO_BENCH_RESULTS ?? 'build/bench/results';
function tableRow(row) {
  mkdirSync(results, { recursive: true });
  appendFileSync(path.join(results, 'shell.jsonl'), `${JSON.stringify(row)}\n`);
}

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), p99: at(0.99) };
}
const fmt = (ms) => `${ms.toFixed(3)} ms`;

// Runs `count` sequential calls of each of two commands over the page bridge's wire and times
// them in the page, in batches that take turns, so both meet the same load on the machine.
const roundTripScript = `
  const [first, second, count] = arguments;
  const separator = '\\u0000';
  let next = 1;
  const call = ([command, args]) => new Promise((resolve) => {
    const id = String(next++);
    const onReply = (event) => {
      if (!event.detail.startsWith(id + separator)) return;
      document.removeEventListener('tavro:ipc-reply', onReply);
      resolve(event.detail);
    };
    document.addEventListener('tavro:ipc-reply', onReply);
    document.dispatchEvent(new CustomEvent('tavro:ipc', {
      detail: id + separator + command + separator + JSON.stringify(args), cancelable: true }));
  });
  (async () => {
    for (const which of [first, second]) {
      const answer = await call(which);
      if (!answer.includes(separator + 'R')) { done({ error: answer }); return; }
      for (let i = 0; i < 50; i++) await call(which);
    }
    // The page's clock is coarse (1 ms), so each sample is the mean of a batch of calls.
    const batch = 100;
    const samples = [[], []];
    for (let done_ = 0; done_ < count; done_ += batch) {
      for (const [index, which] of [first, second].entries()) {
        const start = performance.now();
        for (let i = 0; i < batch; i++) await call(which);
        samples[index].push((performance.now() - start) / batch);
      }
    }
    done({ samples });
  })();`;

function descendants(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(entry, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      // gone meanwhile
    }
  }
  const found = [String(root)];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  }
  return found;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const match = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (match) total += Number(match[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

function processOf(executable) {
  const newest = readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((entry) => {
      try {
        return readlinkSync(`/proc/${entry}/exe`) === executable;
      } catch {
        return false;
      }
    })
    .sort((a, b) => statSync(`/proc/${b}`).ctimeMs - statSync(`/proc/${a}`).ctimeMs);
  return newest[0];
}

async function firstPaintSince(session, startEpoch) {
  const paint = await waitFor(
    () =>
      session.run(`const entry = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
                   return entry ? performance.timeOrigin + entry.startTime : null;`),
    { what: 'the first contentful paint' },
  );
  return paint - startEpoch;
}

function servePage() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
    '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.wasm': 'application/wasm', '.mjs': 'text/javascript' };
  const server = http.createServer((request, response) => {
    let file = path.join(dist, decodeURIComponent(new URL(request.url, 'http://x').pathname));
    if (!existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, 'index.html');
    response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function measureStart(driver, { executable, args, url }) {
  const start = Date.now();
  const session = await driver.session(executable, args);
  try {
    if (url) await session.navigate(url);
    await session.waitForApp();
    const paint = await firstPaintSince(session, start);
    await sleep(3000);
    const pid = processOf(executable);
    const pss = pid ? pssKiB(descendants(pid)) : NaN;
    return { paint, pss };
  } finally {
    await session.close();
    await waitFor(() => !processOf(executable), { what: 'the window to close' }).catch(() => {});
  }
}

const driver = await Driver.start(process.env);
try {
  const session = await driver.session(binary);
  await session.waitForApp();
  const measured = await session.runAsync(roundTripScript, ['greet', { name: 'bench' }],
    ['plugin:bridge|echo', { value: 'bench' }], roundTrips);
  await session.close();
  if (measured.error) throw new Error(`round trip failed: ${measured.error}`);
  const c = stats(measured.samples[0]);
  const e = stats(measured.samples[1]);
  console.log(`round trip, ${roundTrips} sequential calls from the page (per call, over batches of 100)`);
  console.log(`  greet (dispatcher)   median ${fmt(c.median)}  slowest batch ${fmt(c.p99)}`);
  console.log(`  bare echo (handler)  median ${fmt(e.median)}  slowest batch ${fmt(e.p99)}`);
  console.log(`  command / echo       ${(c.median / e.median).toFixed(2)}x`);
  tableRow({ path: 'page -> native -> page round trip (greet) vs bare echo', kind: 'time',
    measured: c.median / 1000, baseline: e.median / 1000, goal: ['<=', 1.2] });

  const server = await servePage();
  const bare = { executable: miniBrowser, args: ['--automation'], url: `http://127.0.0.1:${server.address().port}/` };
  const app = { executable: binary, args: [] };
  const started = { app: [], bare: [] };
  for (let i = 0; i < starts; i++) {
    started.app.push(await measureStart(driver, app));
    if (existsSync(miniBrowser)) started.bare.push(await measureStart(driver, bare));
  }
  server.close();
  const report = (label, runs) => {
    if (runs.length === 0) return console.log(`  ${label}: not measured`);
    const paint = stats(runs.map((r) => r.paint));
    const pss = stats(runs.map((r) => r.pss));
    console.log(`  ${label.padEnd(22)} first paint median ${paint.median.toFixed(0)} ms   idle PSS median ${(pss.median / 1024).toFixed(1)} MiB`);
  };
  console.log(`cold start, ${starts} starts each (process launch → first contentful paint; PSS after 3 s idle)`);
  report('tavro-desktop', started.app);
  report('bare WebKitGTK window', started.bare);
} finally {
  driver.stop();
}
