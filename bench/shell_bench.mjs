// Shell benchmarks, on the real tavro-desktop under Xvfb (run through bench/shell_run):
//   1. a command round trip from the page (page bridge → dispatcher → answer) against a bare echo
//      through the same script-message handler, without the dispatcher;
//   2. cold start to first contentful paint and idle memory against a bare WebKitGTK window
//      (MiniBrowser) loading the same page over loopback HTTP, and the idle memory against a
//      Chromium app window (`chromium --app=`) on the same page. Memory is the PSS of the whole
//      tree of the process launched (the web and network processes, the provider runtime, any
//      server started at launch), found from the launched pid, with the split by process printed;
//   3. the first screen's page files: what the app's page has loaded once idle.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { Driver, sleep, waitFor } from '../tests/e2e/webdriver.mjs';
import { alive, treePss } from './process_tree.mjs';
import { measureStart, mib, miniBrowser, printSplit, servePage } from './window_memory.mjs';

const binary = path.resolve(process.env.TAVRO_E2E_BINARY);
const dist = process.env.TAVRO_BENCH_PAGE;
const chromium = '/usr/bin/chromium';
// Idle memory is read this long after each window's launch, nobody signed in.
const idleMs = Number(process.env.TAVRO_BENCH_IDLE_MS ?? 12000);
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

// One start of a Chromium app window on `url`, launched by the bench itself, its profile in a new
// folder; its tree's PSS `idleMs` after launch.
async function measureChromium(url) {
  const profile = mkdtempSync(path.join(process.env.HOME, 'chromium-'));
  const child = spawn(chromium, [`--app=${url}`, `--user-data-dir=${profile}`, '--no-first-run',
    '--no-default-browser-check', '--password-store=basic', '--window-size=1280,800',
    // Chromium refuses to run its sandbox as root (a container's bench run); its zygote still forks
    // every renderer, so the tree keeps its shape.
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])], { stdio: 'ignore' });
  let tree = [String(child.pid)];
  try {
    await sleep(idleMs);
    if (!alive(child.pid)) throw new Error(`chromium ended early (status ${child.exitCode})`);
    const found = treePss(child.pid);
    tree = found.split.map((p) => p.pid);
    return found;
  } finally {
    child.kill('SIGTERM');
    await waitFor(() => tree.every((pid) => !alive(pid)), { what: 'chromium to close' }).catch(() => child.kill('SIGKILL'));
    rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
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

  const server = await servePage(dist);
  const url = `http://127.0.0.1:${server.address().port}/`;
  const bare = { executable: miniBrowser, args: ['--automation'], url, served: server.served, idleMs };
  const app = { executable: binary, args: [], idleMs };
  const started = { app: [], bare: [], chromium: [] };
  for (let i = 0; i < starts; i++) {
    started.app.push(await measureStart(driver, app));
    if (existsSync(miniBrowser)) started.bare.push(await measureStart(driver, bare));
    if (existsSync(chromium)) started.chromium.push(await measureChromium(url));
  }
  server.close();

  console.log(`cold start, ${starts} starts each (launch → first contentful paint; PSS of the launched process's whole tree ${idleMs / 1000} s after launch)`);
  const median = (runs, key) => stats(runs.map((r) => r[key])).median;
  for (const [label, runs] of [['tavro-desktop', started.app], ['bare WebKitGTK window', started.bare], ['Chromium app window', started.chromium]]) {
    if (runs.length === 0) {
      console.log(`  ${label}: not measured`);
      continue;
    }
    const paint = runs[0].paint === undefined ? '' : `first paint median ${median(runs, 'paint').toFixed(0)} ms   `;
    console.log(`  ${label.padEnd(22)} ${paint}idle PSS median ${mib(median(runs, 'kib'))}`);
  }
  console.log('idle PSS by process (the median start of each)');
  for (const [label, runs] of [['tavro-desktop', started.app], ['bare WebKitGTK window', started.bare], ['Chromium app window', started.chromium]]) {
    if (runs.length > 0) printSplit(label, runs);
  }

  const appPss = median(started.app, 'kib') * 1024;
  if (started.bare.length > 0) {
    tableRow({ path: 'idle PSS of the whole tree vs a bare WebKitGTK window', kind: 'size',
      measured: appPss, baseline: median(started.bare, 'kib') * 1024, goal: ['<=', 1.2] });
    tableRow({ path: 'start to first contentful paint vs a bare WebKitGTK window', kind: 'time',
      measured: median(started.app, 'paint') / 1000, baseline: median(started.bare, 'paint') / 1000, goal: ['<=', 1.0] });
  }
  if (started.chromium.length > 0) {
    tableRow({ path: 'idle PSS of the whole tree vs a Chromium app window', kind: 'size',
      measured: appPss, baseline: median(started.chromium, 'kib') * 1024, goal: ['<', 1.0] });
  }

  // The first screen's page files: what the bare window asked the server for by the time it idled
  // (the same built page the app embeds; its static graph is the same in both windows, and nothing
  // there opens a panel), against React and ReactDOM alone, the least a page of this kind loads.
  if (started.bare.length > 0) {
    const firstScreen = [...started.bare[0].files].filter(([name]) => /\.(m?js|css)$/.test(name)).sort((a, b) => b[1] - a[1]);
    const loaded = firstScreen.reduce((sum, [, size]) => sum + size, 0);
    const whole = readdirSync(path.join(dist, 'assets')).filter((name) => /\.(m?js|css)$/.test(name))
      .reduce((sum, name) => sum + statSync(path.join(dist, 'assets', name)).size, 0);
    const framework = ['react/cjs/react.production.js', 'react-dom/cjs/react-dom.production.js', 'react-dom/cjs/react-dom-client.production.js']
      .map((file) => path.resolve('frontend/node_modules', file)).filter((file) => existsSync(file))
      .reduce((sum, file) => sum + statSync(file).size, 0);
    const ofKind = (pattern) => firstScreen.filter(([name]) => pattern.test(name)).reduce((sum, [, size]) => sum + size, 0);
    console.log(`first screen: ${(loaded / 1024).toFixed(0)} KiB of JavaScript and CSS in ${firstScreen.length} files, of ${(whole / 1024).toFixed(0)} KiB built (React and ReactDOM alone: ${(framework / 1024).toFixed(0)} KiB)`);
    console.log(`    script ${(ofKind(/\.m?js$/) / 1024).toFixed(0)} KiB, CSS ${(ofKind(/\.css$/) / 1024).toFixed(0)} KiB, ${(loaded / framework).toFixed(2)}x React and ReactDOM`);
    for (const [name, size] of firstScreen) console.log(`    ${`${(size / 1024).toFixed(0)} KiB`.padStart(10)}  ${name}`);
    tableRow({ path: "first screen's JavaScript and CSS vs React and ReactDOM alone", kind: 'size',
      measured: loaded, baseline: framework, goal: ['<=', 2] });
  }
} finally {
  driver.stop();
}
