// A stand-in for a paired phone, written from the bridge's protocol notes (not from the bridge's
// code): it pairs from a payload, sends sealed requests and can misbehave on purpose (replay a
// frame, flip a byte, ask for a refused method, pose as a device that never paired).
import { createCipheriv, createDecipheriv, createHmac, createPublicKey, diffieHellman, generateKeyPairSync,
  hkdfSync, randomUUID } from 'node:crypto';

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => Buffer.from(text, 'base64url');
const TO_MACHINE = 1;
const TO_PHONE = 2;

function nonce(direction, counter) {
  const bytes = Buffer.alloc(12);
  bytes.writeUInt32BE(direction, 0);
  bytes.writeBigUInt64BE(BigInt(counter), 4);
  return bytes;
}
const aad = (machineId, deviceId, direction) => Buffer.from(`dadod-frame-v1|${machineId}|${deviceId}|${direction}`);

export class FakePhone {
  constructor(relayUrl, deviceId = randomUUID()) {
    this.relayUrl = relayUrl;
    this.deviceId = deviceId;
    this.counter = 0;
    this.received = [];
    this.counters = []; // the counter of every frame that came, opened or not
    this.sent = [];
  }

  async post(path, value) {
    const response = await fetch(this.relayUrl + path, { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify(value), signal: AbortSignal.timeout(5000) });
    return response.status;
  }

  async sendBody(body) {
    this.sent.push(body);
    return this.post(`/v1/devices/${encodeURIComponent(this.deviceId)}/send`, { machineId: this.machineId, body });
  }

  // Pairs from the payload text; `spoil` changes what is sent (a wrong secret, a wrong MAC).
  async pair(payloadText, { secret } = {}) {
    const payload = JSON.parse(payloadText);
    this.machineId = payload.machineId;
    const { privateKey, publicKey } = generateKeyPairSync('x25519');
    const devicePublicKey = publicKey.export({ format: 'jwk' }).x;
    const machineKey = createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: payload.machinePublicKey }, format: 'jwk' });
    const shared = diffieHellman({ privateKey, publicKey: machineKey });
    const okm = Buffer.from(hkdfSync('sha256', shared, unb64(secret ?? payload.secret),
      `dadod-session-v1|${payload.machineId}|${this.deviceId}`, 96));
    this.toMachine = okm.subarray(32, 64);
    this.toPhone = okm.subarray(64, 96);
    this.lastIn = 0;
    const confirm = createHmac('sha256', okm.subarray(0, 32))
      .update(`dadod-pair-confirm|${payload.machineId}|${this.deviceId}|${devicePublicKey}`).digest();
    return this.sendBody(JSON.stringify({ t: 'pair', devicePublicKey, confirm: b64(confirm) }));
  }

  seal(value, counter) {
    const plaintext = Buffer.from(JSON.stringify(value));
    const cipher = createCipheriv('chacha20-poly1305', this.toMachine, nonce(TO_MACHINE, counter), { authTagLength: 16 });
    cipher.setAAD(aad(this.machineId, this.deviceId, TO_MACHINE), { plaintextLength: plaintext.length });
    return b64(Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]));
  }

  // Sends one sealed request and returns its id.
  async send(method, params = {}, { flip = false } = {}) {
    const id = randomUUID();
    this.counter += 1;
    let sealed = this.seal({ id, method, params }, this.counter);
    if (flip) {
      const bytes = unb64(sealed);
      bytes[3] ^= 0x01;
      sealed = b64(bytes);
    }
    await this.sendBody(JSON.stringify({ t: 'frame', c: this.counter, d: sealed }));
    return id;
  }

  replayLast() { return this.sendBody(this.sent[this.sent.length - 1]); }

  // Reads what the relay holds for us for up to `ms`, opening each sealed frame; frames that do not
  // open or come out of order are kept as { unopened: true }.
  async poll(ms) {
    const response = await fetch(`${this.relayUrl}/v1/devices/${encodeURIComponent(this.deviceId)}/inbox?wait=${ms}`,
      { signal: AbortSignal.timeout(ms + 5000) });
    const { messages } = await response.json();
    for (const { body } of messages) {
      const frame = JSON.parse(body);
      this.counters.push(frame.c);
      const opened = this.open(frame);
      this.received.push(opened ?? { unopened: true });
    }
    return messages.length;
  }

  open(frame) {
    if (!this.toPhone || frame.t !== 'frame' || !(frame.c > this.lastIn)) return null;
    const sealed = unb64(frame.d);
    try {
      const decipher = createDecipheriv('chacha20-poly1305', this.toPhone, nonce(TO_PHONE, frame.c), { authTagLength: 16 });
      decipher.setAAD(aad(this.machineId, this.deviceId, TO_PHONE), { plaintextLength: sealed.length - 16 });
      decipher.setAuthTag(sealed.subarray(sealed.length - 16));
      const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
      this.lastIn = frame.c;
      return JSON.parse(plain.toString('utf8'));
    } catch { return null; }
  }

  // Waits until a received message satisfies `test`, or fails after `ms` (a loaded machine can take
  // seconds to pass one frame through the relay and the script).
  async waitFor(test, ms = 20_000) {
    const end = Date.now() + ms;
    for (;;) {
      const found = this.received.find(test);
      if (found) return found;
      const left = end - Date.now();
      if (left <= 0) throw new Error(`phone ${this.deviceId}: nothing matched in ${ms} ms`);
      await this.poll(Math.min(left, 500));
    }
  }

  async reply(id, ms) { return this.waitFor((message) => message.id === id, ms); }
}

// Run directly: `node fake_dadod_phone.mjs RELAY PAYLOAD METHOD...` pairs from the payload, asks each
// method in turn and prints each reply as one JSON line ({"paired": false} when pairing failed).
if (process.argv[1] && import.meta.url === (await import('node:url')).pathToFileURL(process.argv[1]).href) {
  const [relayUrl, payload, ...methods] = process.argv.slice(2);
  const phone = new FakePhone(relayUrl);
  await phone.pair(payload);
  try {
    await phone.waitFor((message) => message.event === 'paired', 10_000);
  } catch {
    process.stdout.write(JSON.stringify({ paired: false }) + '\n');
    process.exit(0);
  }
  // "name" asks with no parameters, "name=JSON" with those.
  for (const asked of methods) {
    const cut = asked.indexOf('=');
    const method = cut < 0 ? asked : asked.slice(0, cut);
    const id = await phone.send(method, cut < 0 ? {} : JSON.parse(asked.slice(cut + 1)));
    process.stdout.write(JSON.stringify(await phone.reply(id, 20_000)) + '\n');
  }
  process.exit(0);
}
