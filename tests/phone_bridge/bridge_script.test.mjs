// The bridge script as the desktop runs it (a child speaking lines on its standard streams), with
// the relay and phone stand-ins on loopback. The test plays the desktop's side of the line channel.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startRelay as startRelayServer } from '../support/fake_dadod_relay.mjs';
import { FakePhone } from '../support/fake_dadod_phone.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = join(root, 'Resources/embedded-runtime/provider-runtime/dadod-bridge.mjs');
const homes = [];
const children = [];
const relays = [];
async function startRelay(options) {
  const relay = await startRelayServer(options);
  relays.push(relay);
  return relay;
}
after(async () => {
  for (const child of children) child.kill('SIGKILL');
  for (const relay of relays) await relay.close();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

class Desktop {
  constructor({ relayUrl, identity = null, storeAnswer = { stored: true }, answer, home, nodeArgs = [], env = {} }) {
    this.home = home ?? mkdtempSync(join(tmpdir(), 'dadod-bridge-'));
    homes.push(this.home);
    this.lines = [];
    this.times = []; // when each line came
    this.storeAnswer = storeAnswer;
    this.answer = answer ?? ((request) => ({ echoed: request.method }));
    this.child = spawn(process.execPath, [...nodeArgs, script], { env: { PATH: process.env.PATH, DADOD_HOME_DIR: this.home, ...env },
      stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(this.child);
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      let feed;
      while ((feed = pending.indexOf('\n')) >= 0) {
        this.onLine(JSON.parse(pending.slice(0, feed)));
        pending = pending.slice(feed + 1);
      }
    });
    this.write({ providerRuntime: { host: '127.0.0.1', port: 1, token: 'runtime-token-secret' }, relayUrl,
      machineIdentity: identity, machineName: 'tavro-desktop' });
  }

  write(value) { this.child.stdin.write(JSON.stringify(value) + '\n'); }

  onLine(message) {
    this.lines.push(message);
    this.times.push(Date.now());
    if (message.id === undefined) return;
    if (message.method === 'identity_store') {
      this.credential = message.params.identity;
      this.write({ id: message.id, result: this.storeAnswer });
    } else if (this.holding) {
      this.held.push(message);
    } else {
      this.write({ id: message.id, result: this.answer(message) });
    }
  }

  // Requests wait unanswered until released, in the order they came.
  hold() { this.holding = true; this.held = []; }
  release() {
    this.holding = false;
    for (const message of this.held.splice(0)) this.write({ id: message.id, result: this.answer(message) });
  }

  requests() { return this.lines.filter((line) => line.id !== undefined && line.method !== 'identity_store'); }
  notifications(method) { return this.lines.filter((line) => line.id === undefined && line.method === method); }

  async waitFor(test, ms = 20_000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const found = this.lines.find(test);
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`desktop: nothing matched in ${ms} ms; lines: ${JSON.stringify(this.lines)}`);
  }

  async payload(after = 0) {
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      const offered = this.notifications('pairing_payload');
      if (offered.length > after) return offered[offered.length - 1].params.payload;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error('no pairing payload');
  }

  async stop() {
    this.write({ jsonrpc: '2.0', method: 'shutdown' });
    return this.exited;
  }

  logs() {
    const folder = join(this.home, 'logs');
    return readdirSync(folder).map((name) => readFileSync(join(folder, name), 'utf8')).join('');
  }
}

async function pairedPhone(relay, desktop) {
  const phone = new FakePhone(relay.url);
  await phone.pair(await desktop.payload());
  await phone.waitFor((message) => message.event === 'paired');
  return phone;
}

test('a fresh bridge stores its identity, connects, offers a code and carries a sealed request both ways', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url, answer: () => ({ sessions: [{ id: 'chat-1' }] }) });
  const connected = await desktop.waitFor((line) => line.method === 'status_report');
  assert.deepEqual(connected.params, { state: 'connected', pairedDevices: 0 });
  // Registered only after the identity was stored.
  const storeAt = desktop.lines.findIndex((line) => line.method === 'identity_store');
  assert.ok(storeAt >= 0 && storeAt < desktop.lines.indexOf(connected));
  const payload = JSON.parse(await desktop.payload());
  assert.equal(payload.relay, relay.url);
  assert.equal(payload.machineId, desktop.credential.machineId);
  assert.equal(Buffer.from(payload.machinePublicKey, 'base64url').length, 32);
  assert.equal(Buffer.from(payload.secret, 'base64url').length, 32);

  const phone = await pairedPhone(relay, desktop);
  // The pairing alone is reported again, with the new count.
  const recounted = await desktop.waitFor((line) => line.method === 'status_report' && line.params.pairedDevices === 1);
  assert.deepEqual(recounted.params, { state: 'connected', pairedDevices: 1 });
  const id = await phone.send('chat_list_sessions');
  const reply = await phone.reply(id);
  assert.deepEqual(reply.result, { sessions: [{ id: 'chat-1' }] });
  assert.deepEqual(desktop.requests().map((request) => [request.method, request.params]), [['chat_list_sessions', {}]]);

  // The relay carried ciphertext only; the private key and the pairing secret are in no file but
  // the credential, and the key file is the owner's alone.
  const carried = relay.carried.join('\n');
  assert.ok(!carried.includes('chat_list_sessions') && !carried.includes('chat-1'));
  assert.ok(!carried.includes(payload.secret));
  const keyFile = join(desktop.home, 'dadod-session-keys.v1.json');
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  const keyText = readFileSync(keyFile, 'utf8');
  for (const text of [keyText, desktop.logs(), desktop.stderr]) {
    assert.ok(!text.includes(desktop.credential.privateKey));
    assert.ok(!text.includes(payload.secret));
    assert.ok(!text.includes('runtime-token-secret'));
  }
  assert.equal(await desktop.stop(), 0);
  await relay.close();
});

test('a stored identity is reused and its devices survive a restart', async () => {
  const relay = await startRelay();
  const first = new Desktop({ relayUrl: relay.url });
  const phone = await pairedPhone(relay, first);
  assert.equal(await first.stop(), 0);
  const second = new Desktop({ relayUrl: relay.url, identity: first.credential, home: first.home });
  const reconnected = await second.waitFor((line) => line.method === 'status_report' && line.params.state === 'connected');
  assert.equal(reconnected.params.pairedDevices, 1, 'the stored phone is counted at the start');
  const id = await phone.send('terminal_list_sessions');
  assert.deepEqual((await phone.reply(id)).result, { echoed: 'terminal_list_sessions' });
  assert.equal(second.lines.filter((line) => line.method === 'identity_store').length, 0);
  assert.equal(await second.stop(), 0);
  await relay.close();
});

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('bad input from phones is refused in the script and nothing of it reaches the desktop', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url });
  const usedCode = await desktop.payload();
  const phone = await pairedPhone(relay, desktop);
  const offersAfterUse = desktop.notifications('pairing_payload').length;
  assert.equal(offersAfterUse, 2, 'a used code is replaced by a fresh one');

  const cases = [
    ['a device pairing with a used code', async () => {
      const late = new FakePhone(relay.url);
      await late.pair(usedCode);
      await late.send('chat_list_sessions');
      return late;
    }],
    ['a device pairing with a wrong secret', async () => {
      const guesser = new FakePhone(relay.url);
      await guesser.pair(await desktop.payload(), { secret: Buffer.alloc(32, 7).toString('base64url') });
      await guesser.send('chat_list_sessions');
      return guesser;
    }],
    ['a cancelled code', async () => {
      const cancelled = await desktop.payload();
      const before = desktop.notifications('pairing_payload').length;
      desktop.write({ jsonrpc: '2.0', method: 'cancel_pairing' });
      assert.notEqual(await desktop.payload(before), cancelled);
      const late = new FakePhone(relay.url);
      await late.pair(cancelled);
      await late.send('chat_list_sessions');
      return late;
    }],
    ['a replayed frame', async () => {
      const id = await phone.send('chat_messages', { sessionId: 'chat-1' });
      await phone.reply(id);
      await phone.replayLast();
      return null;
    }],
    ['a frame with a byte flipped', async () => { await phone.send('chat_cancel', { sessionId: 'x' }, { flip: true }); return null; }],
    ['a frame whose counter is not above the last', async () => {
      phone.counter -= 1;
      await phone.send('chat_cancel', { sessionId: 'x' });
      return null;
    }],
  ];
  for (const [name, act] of cases) {
    const before = desktop.requests().length;
    const stranger = await act();
    await wait(300);
    // The paired phone goes on; the bad input left no trace at the desktop.
    const id = await phone.send('chat_list_sessions');
    await phone.reply(id);
    const seen = desktop.requests().slice(before).map((request) => request.method);
    const expected = name === 'a replayed frame' ? ['chat_messages', 'chat_list_sessions'] : ['chat_list_sessions'];
    assert.deepEqual(seen, expected, name);
    if (stranger) {
      await stranger.poll(100);
      assert.ok(!stranger.received.some((message) => message.event === 'paired'), name);
    }
  }

  for (const method of ['identity_store', 'no_such_method']) {
    const before = desktop.requests().length;
    const id = await phone.send(method, { identity: 'forged' });
    const reply = await phone.reply(id);
    assert.equal(reply.error.code, -32601, method);
    assert.equal(desktop.requests().length, before, method);
  }
  assert.equal(desktop.lines.filter((line) => line.method === 'identity_store').length, 1);
  await desktop.stop();
  await relay.close();
});

test('a reply goes only to the device that asked; a retirement goes to every phone', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url });
  const asking = await pairedPhone(relay, desktop);
  const other = await pairedPhone(relay, desktop);
  const id = await asking.send('chat_list_sessions');
  await asking.reply(id);
  desktop.write({ jsonrpc: '2.0', method: 'provider_session_retire', params: { providerSessionId: 'ps-1' } });
  for (const phone of [asking, other]) {
    const retire = await phone.waitFor((message) => message.event === 'provider_session_retire');
    assert.deepEqual(retire.params, { providerSessionId: 'ps-1' });
  }
  assert.ok(!other.received.some((message) => message.id === id));
  await desktop.stop();
  await relay.close();
});

test('an identity reset retires the machine at the relay, forgets its devices and answers its request id', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url });
  const phone = await pairedPhone(relay, desktop);
  desktop.write({ jsonrpc: '2.0', method: 'identity_reset', params: { requestId: 'reset-7' } });
  const result = await desktop.waitFor((line) => line.method === 'identity_reset_result');
  assert.deepEqual(result.params, { requestId: 'reset-7', success: true });
  assert.equal(relay.machines.get(desktop.credential.machineId).retired, true);
  const keyFile = JSON.parse(readFileSync(join(desktop.home, 'dadod-session-keys.v1.json'), 'utf8'));
  assert.deepEqual(keyFile.devices, {});
  // Even past the relay, the old phone's frames open nothing here.
  relay.machines.get(desktop.credential.machineId).retired = false;
  const before = desktop.requests().length;
  await phone.send('chat_list_sessions');
  await wait(400);
  assert.equal(desktop.requests().length, before);
  await desktop.stop();
  await relay.close();
});

test('status lines: refused is an error, unreachable is degraded, an unstored identity never registers', async () => {
  const refusing = await startRelay({ refuse: true });
  const refused = new Desktop({ relayUrl: refusing.url });
  const error = await refused.waitFor((line) => line.method === 'status_report');
  assert.equal(error.params.state, 'error');
  assert.match(error.params.detail, /refused/);
  await refused.stop();
  await refusing.close();

  const gone = await startRelay();
  const goneUrl = gone.url;
  await gone.close();
  const unreachable = new Desktop({ relayUrl: goneUrl });
  const degraded = await unreachable.waitFor((line) => line.method === 'status_report');
  assert.equal(degraded.params.state, 'degraded');
  assert.equal(unreachable.notifications('pairing_payload').length, 0);
  await unreachable.stop();

  const relay = await startRelay();
  const unstored = new Desktop({ relayUrl: relay.url, storeAnswer: { stored: false } });
  const failed = await unstored.waitFor((line) => line.method === 'status_report');
  assert.equal('pairedDevices' in failed.params, false, 'no count before the key file is read');
  assert.equal(failed.params.state, 'error');
  assert.equal(relay.machines.size, 0);
  unstored.child.kill('SIGTERM');
  assert.equal(await unstored.exited, 0);
  await relay.close();
});

test('bad configuration and a bad stored identity are errors, not crashes', async () => {
  const relay = await startRelay();
  for (const identity of [{ machineId: 'm', privateKey: 'not-a-key' }, 'just text', [1, 2]]) {
    const desktop = new Desktop({ relayUrl: relay.url, identity });
    const line = await desktop.waitFor((message) => message.method === 'status_report');
    assert.equal(line.params.state, 'error', JSON.stringify(identity));
    await desktop.stop();
  }
  const noRelay = new Desktop({ relayUrl: 'file:///etc/passwd' });
  assert.equal((await noRelay.waitFor((message) => message.method === 'status_report')).params.state, 'error');
  await noRelay.stop();
  await relay.close();
});

test('the script ends when its input closes, as it does when the desktop is killed', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url });
  await desktop.waitFor((line) => line.method === 'status_report' && line.params.state === 'connected');
  desktop.child.stdin.end();
  const code = await Promise.race([desktop.exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 5000))]);
  assert.equal(code, 0);
});

test('without a relay address the bridge reports why and contacts nothing', async () => {
  const relay = await startRelay();
  for (const relayUrl of [null, '']) {
    const desktop = new Desktop({ relayUrl });
    const line = await desktop.waitFor((message) => message.method === 'status_report');
    assert.deepEqual(line.params, { state: 'degraded', detail: 'no relay address set', pairedDevices: 0 });
    assert.equal(desktop.notifications('pairing_payload').length, 0);
    await desktop.stop();
  }
  assert.deepEqual(relay.seen, []);
});

// Each answer is planned for one request; the link goes degraded, then connected once the relay answers
// again. A Retry-After within the back-off is waited out.
test('a "later" anywhere and a refused poll after the registration are degraded, not the end', async () => {
  const cases = [
    { name: '408 to a poll', route: 'inbox', status: 408 },
    { name: '429 with Retry-After to a poll', route: 'inbox', status: 429, headers: { 'retry-after': '2' }, waited: 1900 },
    { name: 'a proxy\'s 403 to a poll', route: 'inbox', status: 403 },
    { name: '404 to a poll', route: 'inbox', status: 404 },
    { name: '429 to the registration', route: 'register', status: 429, before: true },
    { name: '408 to the registration', route: 'register', status: 408, before: true },
  ];
  for (const c of cases) {
    const relay = await startRelay({ maxWaitMs: 100 });
    if (c.before) relay.plan(c.route, { status: c.status, headers: c.headers });
    const desktop = new Desktop({ relayUrl: relay.url });
    if (!c.before) {
      await desktop.waitFor((line) => line.method === 'status_report' && line.params.state === 'connected');
      relay.plan(c.route, { status: c.status, headers: c.headers });
    }
    const degraded = await desktop.waitFor((line) => line.method === 'status_report' && line.params.state === 'degraded');
    const at = desktop.lines.indexOf(degraded);
    const back = await desktop.waitFor((line, index) =>
      line.method === 'status_report' && line.params.state === 'connected' && desktop.lines.indexOf(line) > at);
    assert.ok(!desktop.notifications('status_report').some((line) => line.params.state === 'error'), c.name);
    if (c.waited) assert.ok(desktop.times[desktop.lines.indexOf(back)] - desktop.times[at] >= c.waited, c.name);
    const phone = await pairedPhone(relay, desktop);
    const id = await phone.send('chat_list_sessions');
    assert.ok((await phone.reply(id)).result, c.name);
    await desktop.stop();
    await relay.close();
  }
  // The registration's own refusal stays final.
  const relay = await startRelay();
  relay.plan('register', { status: 403 });
  const refused = new Desktop({ relayUrl: relay.url });
  const line = await refused.waitFor((message) => message.method === 'status_report');
  assert.equal(line.params.state, 'error');
  await refused.stop();
  await relay.close();
});

// A preload records every flush, rename and what the script acts on (a request to the desktop) or sends
// (a frame to the relay): each of those comes after a key file flushed, renamed and its folder flushed.
test('the key file and its folder are flushed before a frame is acted on or sent', async () => {
  const relay = await startRelay();
  const home = mkdtempSync(join(tmpdir(), 'dadod-bridge-'));
  const record = join(home, '..', `${home.split('/').pop()}-record.log`);
  homes.push(record);
  const preload = join(root, 'tests/support/fake_dadod_fsync_recorder.cjs');
  const desktop = new Desktop({ relayUrl: relay.url, home, nodeArgs: ['--require', preload], env: { DADOD_FSYNC_RECORD: record } });
  const phone = await pairedPhone(relay, desktop);
  for (const method of ['chat_list_sessions', 'terminal_list_sessions']) {
    const id = await phone.send(method);
    await phone.reply(id);
  }
  await desktop.stop();
  const events = readFileSync(record, 'utf8').trim().split('\n');
  const keyFile = join(home, 'dadod-session-keys.v1.json');
  const acts = events.map((event, index) => [event, index]).filter(([event]) => event.startsWith('act '));
  assert.ok(acts.filter(([event]) => event === 'act desktop').length >= 2, events.join('\n'));
  assert.ok(acts.filter(([event]) => event === 'act outbox').length >= 3, events.join('\n'));
  for (const [event, index] of acts) {
    const durable = events.slice(0, index).filter((line) => !line.startsWith('act '));
    assert.deepEqual(durable.slice(-3).map((line) => line.replace(/\.\d+\.tmp$/, '.tmp')),
      [`fsync ${keyFile}.tmp`, `rename ${keyFile}`, `fsync ${home}`], `${event} at ${index}:\n${events.join('\n')}`);
  }
  await relay.close();
});

test('across a restart a replayed old frame is dropped and the counters to the phone go on above', async () => {
  const relay = await startRelay();
  const first = new Desktop({ relayUrl: relay.url });
  const phone = await pairedPhone(relay, first);
  for (const method of ['chat_list_sessions', 'chat_messages']) {
    const id = await phone.send(method);
    await phone.reply(id);
  }
  const oldFrame = phone.sent[phone.sent.length - 1];
  const usedBefore = Math.max(...phone.counters);
  assert.equal(await first.stop(), 0);
  const second = new Desktop({ relayUrl: relay.url, identity: first.credential, home: first.home });
  await second.waitFor((line) => line.method === 'status_report' && line.params.state === 'connected');
  await phone.sendBody(oldFrame);
  const id = await phone.send('terminal_list_sessions');
  assert.deepEqual((await phone.reply(id)).result, { echoed: 'terminal_list_sessions' });
  assert.deepEqual(second.requests().map((request) => request.method), ['terminal_list_sessions']);
  const after = phone.counters.slice(phone.counters.indexOf(usedBefore) + 1);
  assert.ok(after.length > 0 && after.every((counter) => counter > usedBefore), JSON.stringify(phone.counters));
  await second.stop();
  await relay.close();
});

test('device ids that name object members are unknown devices', async () => {
  const relay = await startRelay();
  const desktop = new Desktop({ relayUrl: relay.url });
  const phone = await pairedPhone(relay, desktop);
  for (const deviceId of ['__proto__', 'constructor', 'toString', 'hasOwnProperty']) {
    const stranger = new FakePhone(relay.url, deviceId);
    stranger.machineId = phone.machineId;
    await stranger.sendBody(JSON.stringify({ t: 'frame', c: 1, d: 'AAAA' }));
  }
  const id = await phone.send('chat_list_sessions');
  await phone.reply(id);
  assert.equal(desktop.logs().split('frame dropped: unknown device').length - 1, 4, desktop.logs());
  assert.ok(!desktop.notifications('status_report').some((line) => line.params.state !== 'connected'));
  assert.deepEqual(desktop.requests().map((request) => request.method), ['chat_list_sessions']);
  // A key file that holds such an id loads unchanged and is written back with it.
  await desktop.stop();
  const keyFile = join(desktop.home, 'dadod-session-keys.v1.json');
  const stored = JSON.parse(readFileSync(keyFile, 'utf8'));
  assert.deepEqual(Object.keys(stored.devices), [phone.deviceId]);
  await relay.close();
});

// The poll loop hands frames on without waiting for their answers: 64 held requests from several
// phones are in flight at once, the 65th is "desktop is busy" at once, the relay poll goes on, and each
// answer goes to the phone that asked once the desktop answers.
test('64 requests wait on the desktop at once, the 65th is busy, and each answer finds its phone', async () => {
  const relay = await startRelay({ maxWaitMs: 200 });
  const desktop = new Desktop({ relayUrl: relay.url, answer: (request) => ({ asked: request.params.n }) });
  const phones = [];
  for (let n = 0; n < 4; n++) phones.push(await pairedPhone(relay, desktop));
  desktop.hold();
  const asked = [];
  for (let n = 0; n < 64; n++) {
    const phone = phones[n % phones.length];
    asked.push({ phone, n, id: await phone.send('chat_list_sessions', { n }) });
  }
  await desktop.waitFor(() => desktop.held.length === 64);
  const polls = relay.seen.filter((line) => line === 'GET inbox').length;
  const extra = await phones[0].send('chat_list_sessions', { n: 64 });
  const busy = await phones[0].reply(extra);
  assert.deepEqual(busy.error, { code: -32000, message: 'desktop is busy' });
  assert.ok(relay.seen.filter((line) => line === 'GET inbox').length > polls, 'the relay poll goes on');
  desktop.release();
  for (const { phone, n, id } of asked) assert.deepEqual((await phone.reply(id)).result, { asked: n });
  for (const phone of phones) {
    const mine = asked.filter((entry) => entry.phone === phone).map((entry) => entry.id);
    const answered = phone.received.filter((message) => message.id !== undefined).map((message) => message.id);
    assert.ok(answered.every((id) => mine.includes(id) || id === extra), 'an answer reached another phone');
  }
  // With the requests answered the limit is free again.
  const after = await phones[1].send('chat_list_sessions', { n: 65 });
  assert.deepEqual((await phones[1].reply(after)).result, { asked: 65 });
  await desktop.stop();
  await relay.close();
});
