// The phone bridge's frames: the script's seal and open (dadod-frames.mjs, as dadod-bridge.mjs uses them)
// of 10,000 frames of 4 KiB, against node's bare ChaCha20-Poly1305 sealing and opening the same bytes
// with one fixed nonce and associated data. Run on the embedded node the bridge runs on; its row goes
// to dadod_frames.jsonl in TAVRO_BENCH_RESULTS (scripts/bench-table).
//   node bench/dadod_frames_bench.mjs
import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { open, seal } = await import(path.join(root, 'Resources/embedded-runtime/provider-runtime/dadod-frames.mjs'));
const results = process.env.TAVRO_BENCH_RESULTS ?? path.join(root, 'build/bench/results');

const kFrames = Number(process.env.TAVRO_BENCH_FRAMES ?? 10_000);
const kFrameBytes = 4096;
const kRounds = Number(process.env.TAVRO_BENCH_ROUNDS ?? 5);
const key = randomBytes(32);
const frames = Array.from({ length: kFrames }, () => randomBytes(kFrameBytes));
const machineId = '7d7f1c1e-4b7a-4c55-9a4e-0f9a3c1b2d11';
const deviceId = 'c2b0e7f4-58a1-4f0e-8d52-2f63a7e1b9a0';

function scriptRound() {
  for (let i = 0; i < kFrames; i += 1) {
    const sealed = seal(key, 2, i + 1, machineId, deviceId, frames[i]);
    if (open(key, 2, i + 1, machineId, deviceId, sealed) === null) throw new Error('a sealed frame did not open');
  }
}

const bareNonce = Buffer.alloc(12, 7);
const bareAad = Buffer.from('associated data of the same length....................................');
function bareRound() {
  for (let i = 0; i < kFrames; i += 1) {
    const cipher = createCipheriv('chacha20-poly1305', key, bareNonce, { authTagLength: 16 });
    cipher.setAAD(bareAad, { plaintextLength: kFrameBytes });
    const body = Buffer.concat([cipher.update(frames[i]), cipher.final()]);
    const tag = cipher.getAuthTag();
    const decipher = createDecipheriv('chacha20-poly1305', key, bareNonce, { authTagLength: 16 });
    decipher.setAAD(bareAad, { plaintextLength: kFrameBytes });
    decipher.setAuthTag(tag);
    Buffer.concat([decipher.update(body), decipher.final()]);
  }
}

// The median of the rounds, after one warm-up round each.
function median(round) {
  round();
  const times = [];
  for (let r = 0; r < kRounds; r += 1) {
    const started = process.hrtime.bigint();
    round();
    times.push(Number(process.hrtime.bigint() - started) / 1e9);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const measured = median(scriptRound);
const baseline = median(bareRound);
const row = {
  path: "the phone bridge's seal and open of 10,000 4 KiB frames vs node's bare ChaCha20-Poly1305 of the same bytes",
  kind: 'time',
  measured,
  baseline,
  goal: ['<=', 1.25],
};
mkdirSync(results, { recursive: true });
writeFileSync(path.join(results, 'dadod_frames.jsonl'), `${JSON.stringify(row)}\n`);
console.log(`dadod frames: script ${(measured * 1e3).toFixed(1)} ms, bare ${(baseline * 1e3).toFixed(1)} ms, ratio ${(measured / baseline).toFixed(2)}`);
