// The bridge script as the desktop runs it (a child speaking lines on its standard streams), with
// the relay and phone stand-ins on loopback. The test plays the desktop's side of the line channel.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startRelay } from '../support/fake_dadod_relay.mjs';
import { FakePhone } from '../support/fake_dadod_phone.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = join(root, 'Resources/embedded-runtime/provider-runtime/dadod-bridge.mjs');
const homes = [];
after(() => { for (const home of homes) rmSync(home, { recursive: true, force: true }); });

class Desktop {
  constructor({ relayUrl, identity = null, storeAnswer = { stored: true }, answer, home }) {
    this.home = home ?? mkdtempSync(join(tmpdir(), 'dadod-bridge-'));
    homes.push(this.home);
    this.lines = [];
    this.storeAnswer = storeAnswer;
    this.answer = answer ?? ((request) => ({ echoed: request.method }));
    this.child = spawn(process.execPath, [script], { env: { PATH: process.env.PATH, DADOD_HOME_DIR: this.home },
      stdio: ['pipe', 'pipe', 'pipe'] });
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
    if (message.id === undefined) return;
    if (message.method === 'identity_store') {
      this.credential = message.params.identity;
      this.write({ id: message.id, result: this.storeAnswer });
    } else {
      this.write({ id: message.id, result: this.answer(message) });
    }
  }

  requests() { return this.lines.filter((line) => line.id !== undefined && line.method !== 'identity_store'); }
  notifications(method) { return this.lines.filter((line) => line.id === undefined && line.method === method); }

  async waitFor(test, ms = 5000) {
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
  assert.deepEqual(connected.params, { state: 'connected' });
  // Registered only after the identity was stored.
  const storeAt = desktop.lines.findIndex((line) => line.method === 'identity_store');
  assert.ok(storeAt >= 0 && storeAt < desktop.lines.indexOf(connected));
  const payload = JSON.parse(await desktop.payload());
  assert.equal(payload.relay, relay.url);
  assert.equal(payload.machineId, desktop.credential.machineId);
  assert.equal(Buffer.from(payload.machinePublicKey, 'base64url').length, 32);
  assert.equal(Buffer.from(payload.secret, 'base64url').length, 32);

  const phone = await pairedPhone(relay, desktop);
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
  await second.waitFor((line) => line.method === 'status_report' && line.params.state === 'connected');
  const id = await phone.send('terminal_list_sessions');
  assert.deepEqual((await phone.reply(id)).result, { echoed: 'terminal_list_sessions' });
  assert.equal(second.lines.filter((line) => line.method === 'identity_store').length, 0);
  assert.equal(await second.stop(), 0);
  await relay.close();
});
