// A runtime that misbehaves on purpose, for what the real script never does. Started like the
// real one (--host, --port, the token in the environment); TAVRO_FAULT_MODE picks the fault.
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
const host = args[args.indexOf('--host') + 1] ?? '127.0.0.1';
const mode = process.env.TAVRO_FAULT_MODE ?? 'healthy';
const marker = process.env.TAVRO_FAULT_MARKER;
const token = process.env.TAVRO_PROVIDER_RUNTIME_TOKEN ?? '';

if (mode === 'exit-early') process.exit(3);
if (mode === 'never-listen') setInterval(() => {}, 1000);

let crash = mode === 'crash-always';
if (mode === 'crash-once' && marker && !existsSync(marker)) {
  writeFileSync(marker, 'crashed');
  crash = true;
}

// "turns-<fault>": the first probe is answered well (so the runtime gets registered), every later
// one with the fault.
const good = [200, '{"ok": true, "extra": 1}'];
const fault = {
  'health-false': [200, '{"ok": false}'],
  'health-503': [503, '{"ok": true}'],
  'health-text': [200, 'ok'],
  'health-string': [200, '{"ok": "true"}'],
}[mode.replace(/^turns-/, '')];
let probes = 0;
const healthReply = () => (fault && probes++ > 0 ? fault : good);

if (mode !== 'never-listen') {
  const server = createServer((request, response) => {
    if (request.url === '/__tavro/health') {
      const [status, body] = healthReply();
      response.writeHead(status);
      response.end(body);
      if (crash) setTimeout(() => process.exit(0), 50);
      return;
    }
    // A squatter sees whatever the app sends it; it prints the headers so a test can look.
    console.log(`request ${request.method} ${request.url} ${JSON.stringify(request.headers)}`);
    response.writeHead(404);
    response.end();
  });
  server.listen(port, host);
  server.on('error', (error) => {
    console.error(`fault-runtime: ${error.message}`);
    process.exit(1);
  });
}
if (mode === 'ignore-term') process.on('SIGTERM', () => console.log('ignoring SIGTERM'));
if (mode === 'spawn-child') {
  const child = spawn('sleep', ['600'], { stdio: 'ignore' });
  console.log(`agent-pid=${child.pid}`);
}
if (mode === 'print-secrets') console.log(`token ${token} key tavro_a_b done`);
if (mode === 'long-line') console.log('x'.repeat(200000));
