// The shipped browser-automation server's first tool call after connect (the browser's start and a
// navigation to a loopback page) against the bare npm server started by hand on the same node and
// chromium, each with a profile folder kept on disk (the npm server's default). Its row goes to browser_server.jsonl in TAVRO_BENCH_RESULTS (scripts/bench-table).
//   node bench/browser_server_bench.mjs [path/to/tavro-desktop]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
// The app confines the server's browser with the sandbox launcher installed beside it; so does the bench.
const desktop = path.resolve(process.argv[2] ?? path.join(root, 'build/bench/tavro-desktop'));
const launcher = path.join(path.dirname(desktop), 'tavro-launcher');
if (!existsSync(launcher)) throw new Error(`no sandbox launcher beside ${desktop} (build the tavro-launcher target)`);
const results = process.env.TAVRO_BENCH_RESULTS ?? path.join(root, 'build/bench/results');
const serverDir = path.join(root, 'Resources/mcp-servers/playwright-stealth');
const kRounds = Number(process.env.TAVRO_BENCH_ROUNDS ?? 5);
// The bare server gets the chromium our script finds first on PATH.
const chromium = (process.env.PATH ?? '').split(':').map((dir) => path.join(dir, 'chromium')).find((file) => existsSync(file));
if (!chromium) throw new Error('no chromium on PATH (scripts/bootstrap installs it)');

const page = http.createServer((_, response) => {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end('<html><body><h1>bench</h1></body></html>');
});
await new Promise((resolve) => page.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${page.address().port}/`;

// One server run, in the bench's own home (the npm server writes its output under its working folder):
// the seconds from the initialize answer to the navigation's answer.
// A server that ends before the answer fails the run at once, named with how it ended.
function firstCall(name, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, cwd: env.HOME, stdio: ['pipe', 'pipe', 'inherit'], detached: true });
    let buffer = '';
    let started = 0;
    let done = false;
    const timer = setTimeout(() => finish(new Error(`${name} did not answer in 120 s`)), 120000);
    const send = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);
    child.on('error', (error) => finish(new Error(`${name} could not be started: ${error.message}`)));
    child.on('exit', (code, signal) =>
      finish(new Error(`${name} exited before its first tool call answered (${signal ? `signal ${signal}` : `status ${code}`})`)));
    // A write to a server that is gone fails here; its exit names it.
    child.stdin.on('error', () => {});
    const finish = (error, value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // gone
      }
      if (error) reject(error);
      else resolve(value);
    };
    child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          continue;
        }
        if (message.id === 1) {
          send({ jsonrpc: '2.0', method: 'notifications/initialized' });
          started = performance.now();
          send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'browser_navigate', arguments: { url } } });
        } else if (message.id === 2) {
          if (message.error || message.result?.isError) finish(new Error(`${name}: ${JSON.stringify(message)}`));
          else finish(null, (performance.now() - started) / 1000);
        }
      }
    });
    send({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    });
  });
}

const work = mkdtempSync(path.join(os.tmpdir(), 'tavro-browser-bench-'));
try {
  const env = { ...process.env, HOME: path.join(work, 'home'), XDG_CACHE_HOME: path.join(work, 'cache') };
  mkdirSync(env.HOME, { recursive: true });
  const ours = [];
  const bare = [];
  for (let round = 0; round < kRounds; round += 1) {
    // Alternated, so a change in the machine's load moves both sides alike.
    ours.push(await firstCall('the shipped server', [path.join(serverDir, 'dist/index.js')], { ...env, TAVRO_BROWSER_LAUNCHER: launcher }));
    bare.push(
      await firstCall(
        'the bare npm server',
        [path.join(serverDir, 'node_modules/@playwright/mcp/cli.js'), '--headless', '--no-sandbox',
          '--executable-path', chromium, '--user-data-dir', path.join(work, 'bare-profile')],
        env,
      ),
    );
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const row = {
    path: 'browser-automation server: first tool call after connect vs the bare npm server',
    kind: 'time',
    measured: median(ours),
    baseline: median(bare),
    goal: ['<=', 1.2],
  };
  mkdirSync(results, { recursive: true });
  writeFileSync(path.join(results, 'browser_server.jsonl'), `${JSON.stringify(row)}\n`);
  console.log(`browser server bench: ours ${row.measured.toFixed(3)} s, bare ${row.baseline.toFixed(3)} s`);
} finally {
  page.close();
  // A dying browser's helpers may still write into its profile: what they leave is only a temporary folder.
  try {
    rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (error) {
    console.warn(`browser server bench: left ${work}: ${error.message}`);
  }
}
