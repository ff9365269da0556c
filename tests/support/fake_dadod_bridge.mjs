// A stand-in for the phone bridge script, run by the supervisor under test. It speaks the line
// channel on its standard streams and takes its orders from the test over a Unix socket,
// "$DADOD_HOME_DIR/control.sock": one JSON object per line, answered with one JSON line.
//   {"op":"received"}                       -> {"lines":[every stdin line so far]}
//   {"op":"send","line":"..."}              writes the line and a line feed to stdout
//   {"op":"sendRaw","hex":"...","end":b}    writes the bytes as given (then closes stdout)
//   {"op":"sendPadded","bytes":N,"pieces":P,"id":I}
//                                           a "chat_cancel" request of exactly N bytes (line feed
//                                           not counted), written in P pieces
//   {"op":"stderr","line":"..."}            writes the line to stderr
//   {"op":"spawn"}                          starts a grandchild (sleep) in our group -> {"pid":n}
//   {"op":"exit","code":n}                  exits
// FAKE_DADOD_RESET: how an "identity_reset" is answered: "true" or "false" (its success), "other-id"
// (success for another request id); unset: never.
// FAKE_DADOD_MODE: "crash" exits with 3 once the configuration line came; "ignore-term" shrugs
// off SIGTERM; "no-read" never reads its standard input. Otherwise SIGTERM ends it once the input
// already sent is read, as a bridge that shuts down cleanly would.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { closeSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const mode = process.env.FAKE_DADOD_MODE ?? 'normal';
const home = process.env.DADOD_HOME_DIR;
const received = [];

if (mode === 'ignore-term') process.on('SIGTERM', () => {});
else process.on('SIGTERM', () => setTimeout(() => process.exit(0), 100));

function onLine(line) {
  received.push(line);
  if (received.length === 1 && mode === 'crash') process.exit(3);
  try {
    const message = JSON.parse(line);
    if (message.method === 'shutdown') writeFileSync(join(home, 'shutdown-seen'), 'yes');
    const reset = process.env.FAKE_DADOD_RESET;
    if (message.method === 'identity_reset' && reset !== undefined) {
      const requestId = reset === 'other-id' ? 'someone-else' : message.params.requestId;
      const result = { jsonrpc: '2.0', method: 'identity_reset_result', params: { requestId, success: reset !== 'false' } };
      process.stdout.write(JSON.stringify(result) + '\n');
    }
  } catch {}
}

if (mode !== 'no-read') {
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let feed;
    while ((feed = pending.indexOf('\n')) >= 0) {
      onLine(pending.slice(0, feed));
      pending = pending.slice(feed + 1);
    }
  });
  process.stdin.on('end', () => {});
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function writePieces(text, pieces) {
  const size = Math.ceil(text.length / pieces);
  for (let at = 0; at < text.length; at += size) {
    await new Promise((resolve) => process.stdout.write(text.slice(at, at + size), resolve));
    await wait(5);
  }
}

async function handle(order) {
  switch (order.op) {
    case 'received': return { lines: received };
    case 'send': process.stdout.write(order.line + '\n'); return { ok: true };
    case 'sendRaw':
      // Closing the descriptor itself: process.stdout.end() leaves fd 1 open.
      process.stdout.write(Buffer.from(order.hex, 'hex'), () => { if (order.end) closeSync(1); });
      return { ok: true };
    case 'sendPadded': {
      const head = `{"id":${JSON.stringify(order.id)},"method":"chat_cancel","params":{"pad":"`;
      const tail = '"}}';
      const line = head + 'x'.repeat(order.bytes - head.length - tail.length) + tail + '\n';
      await writePieces(line, order.pieces ?? 1);
      return { ok: true };
    }
    case 'stderr': process.stderr.write(order.line + '\n'); return { ok: true };
    case 'stderrRaw':
      await new Promise((resolve) => process.stderr.write(Buffer.from(order.hex, 'hex'), resolve));
      return { ok: true };
    case 'spawn': {
      const child = spawn('sleep', ['600'], { stdio: 'ignore' });
      return { pid: child.pid };
    }
    case 'exit': setTimeout(() => process.exit(order.code ?? 0), 10); return { ok: true };
    default: return { error: `unknown op ${order.op}` };
  }
}

if (home) {
  const socketPath = join(home, 'control.sock');
  rmSync(socketPath, { force: true });
  const server = createServer((socket) => {
    let pending = '';
    socket.setEncoding('utf8');
    socket.on('data', async (chunk) => {
      pending += chunk;
      let feed;
      while ((feed = pending.indexOf('\n')) >= 0) {
        const text = pending.slice(0, feed);
        pending = pending.slice(feed + 1);
        const answer = await handle(JSON.parse(text));
        socket.write(JSON.stringify(answer) + '\n');
      }
    });
    socket.on('error', () => {});
  });
  server.listen(socketPath);
  server.unref();
}

// Stay up until told otherwise (or killed).
setInterval(() => {}, 1 << 30);
