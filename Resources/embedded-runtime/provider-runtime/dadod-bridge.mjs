// The phone bridge: links this desktop to the Dadod relay so that paired phones can reach the
// desktop's phone methods. The desktop supervises us over our standard streams (one JSON value per
// line); the relay only ever carries sealed frames, whose keys never leave this machine and the
// phone. The wire formats are written down in dadod-bridge.md beside this file.
import { createPrivateKey, createPublicKey, diffieHellman, generateKeyPairSync, randomBytes, randomUUID,
  timingSafeEqual } from 'node:crypto';
import { appendFileSync, closeSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, statSync, writeSync }
  from 'node:fs';
import { join } from 'node:path';
import { confirmationMac, open, seal, sessionKeys } from './dadod-frames.mjs';

const LINE_LIMIT = 1024 * 1024;
const BODY_LIMIT = 1024 * 1024;
const DEPTH_LIMIT = 64;
const KEY_FILE_LIMIT = 4 * 1024 * 1024;
const DEVICE_LIMIT = 64;
const IN_FLIGHT_LIMIT = 64;
const DESKTOP_ANSWER_MS = 60_000;
const POLL_MS = 25_000;
const RELAY_CALL_MS = 10_000;
const BACKOFF_MAX_MS = 30_000;
const KEY_FILE = 'dadod-session-keys.v1.json';
const TO_MACHINE = 1;
const TO_PHONE = 2;

// The only methods a phone may ask of the desktop.
const PHONE_METHODS = new Set([
  'chat_list_sessions', 'chat_messages', 'chat_submit_prompt', 'chat_cancel', 'chat_pending_approval',
  'chat_respond_to_approval', 'terminal_list_sessions', 'terminal_submit_prompt', 'terminal_transcript_path',
  'terminal_pending_approval', 'terminal_respond_to_approval', 'external_list_sessions',
  'external_transcript_path', 'conversation_create', 'conversation_owner_lookup', 'conversation_archive',
  'conversation_delete', 'provider_session_archive', 'provider_session_archive_lookup', 'conversation_lookup',
  'conversation_claim', 'conversation_restore_candidates', 'conversation_dadod_session_lookup',
  'conversation_migrate_dadod_session',
]);

const home = process.env.DADOD_HOME_DIR;
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => Buffer.from(String(text), 'base64url');

// ---- log: events only, never a key, secret, token or frame content
let logPath = null;
if (home) {
  try {
    mkdirSync(join(home, 'logs'), { recursive: true });
    logPath = join(home, 'logs', `dadod-bridge-pid-${process.pid}.log`);
  } catch { logPath = null; }
}
function log(text) {
  if (!logPath) return;
  try { appendFileSync(logPath, `${new Date().toISOString()} ${text}\n`); } catch { /* a log must not end us */ }
}

// ---- the desktop channel
function send(value) { process.stdout.write(JSON.stringify(value) + '\n'); }
function notify(method, params) { send({ jsonrpc: '2.0', method, params }); }

// Each report carries how many phones are paired, so the desktop can tell "already paired" from
// "nothing paired yet"; a change of that count alone is reported again.
let lastState = null;
let lastDetail;
let lastPaired = null;
function status(state, detail) {
  // Before the key file is read the count is unknown, and left out.
  const pairedDevices = keysLoaded ? keys.devices.size : null;
  if (state === lastState && pairedDevices === lastPaired && state !== 'error') return;
  lastState = state;
  lastDetail = detail;
  lastPaired = pairedDevices;
  const params = detail === undefined ? { state } : { state, detail };
  if (pairedDevices !== null) params.pairedDevices = pairedDevices;
  notify('status_report', params);
  log(`status ${state}${detail ? `: ${detail}` : ''}`);
}
function recount() { if (lastState !== null) status(lastState, lastDetail); }

// Nesting depth of a JSON text, counted outside strings, so that a deep value is refused before
// it is parsed.
function jsonDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x7b || c === 0x5b) { depth++; if (depth > deepest) deepest = depth; }
    else if (c === 0x7d || c === 0x5d) depth--;
  }
  return deepest;
}
function parseBounded(text, limit) {
  if (typeof text !== 'string' || Buffer.byteLength(text) > limit || jsonDepth(text) > DEPTH_LIMIT) return undefined;
  try { return JSON.parse(text); } catch { return undefined; }
}

let nextDesktopId = 1;
const desktopWaits = new Map(); // our request id -> { resolve, timer }
function askDesktop(method, params) {
  const id = `bridge-${nextDesktopId++}`;
  return new Promise((resolve) => {
    const timer = setTimeout(() => { desktopWaits.delete(id); resolve({ error: { message: 'desktop did not answer' } }); },
      DESKTOP_ANSWER_MS);
    desktopWaits.set(id, { resolve, timer });
    send({ id, method, params });
  });
}

// ---- identity and the key file
let identity = null; // { machineId, privateKey: KeyObject, publicKey: base64url raw }
let keys = { devices: new Map() }; // device id -> its keys and counters; a Map, so no id names a prototype member

function rawPublicKey(keyObject) { return keyObject.export({ format: 'jwk' }).x; }

function identityFrom(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  if (typeof value.machineId !== 'string' || typeof value.privateKey !== 'string') return null;
  if (value.machineId.length > 100 || value.privateKey.length > 200) return null;
  try {
    const privateKey = createPrivateKey({ key: unb64(value.privateKey), format: 'der', type: 'pkcs8' });
    if (privateKey.asymmetricKeyType !== 'x25519') return null;
    return { machineId: value.machineId, privateKey, publicKey: rawPublicKey(createPublicKey(privateKey)) };
  } catch { return null; }
}

function newIdentity() {
  const { privateKey } = generateKeyPairSync('x25519');
  const credential = { v: 1, machineId: randomUUID(), privateKey: b64(privateKey.export({ format: 'der', type: 'pkcs8' })) };
  return { credential, identity: identityFrom(credential) };
}

let keysLoaded = false;
function loadKeys() {
  keysLoaded = true;
  keys = { devices: new Map() };
  if (!home) return;
  try {
    const path = join(home, KEY_FILE);
    if (statSync(path).size > KEY_FILE_LIMIT) { log('session-key file too large; starting without devices'); return; }
    const stored = parseBounded(readFileSync(path, 'utf8'), KEY_FILE_LIMIT);
    // Keys of another identity never carry over to this one.
    if (stored?.v === 1 && stored.machineId === identity.machineId && stored.devices && typeof stored.devices === 'object') {
      for (const [deviceId, device] of Object.entries(stored.devices)) {
        if (device && typeof device === 'object' && !Array.isArray(device)) keys.devices.set(deviceId, device);
      }
    }
  } catch { /* no file yet */ }
}

// Written whole, flushed, renamed into place and the folder flushed, before the frame it records is
// acted on or sent: after a power loss a counter never rolls back (no replayed request, no reused nonce).
function saveKeys() {
  if (!home) return;
  const path = join(home, KEY_FILE);
  const staged = `${path}.${process.pid}.tmp`;
  const text = JSON.stringify({ v: 1, machineId: identity.machineId, devices: Object.fromEntries(keys.devices) });
  const fd = openSync(staged, 'w', 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally { closeSync(fd); }
  renameSync(staged, path);
  const folder = openSync(home, 'r');
  try { fsyncSync(folder); } finally { closeSync(folder); }
}

// ---- the relay
let relayUrl = null;
let stopped = false;

async function readCapped(response, limit) {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) { await reader.cancel(); throw new Error('relay answer too large'); }
    chunks.push(value);
  }
  return Buffer.concat(chunks).toString('utf8');
}

// A 4xx answer. 408 and 429 say "later"; any other is final only for the registration.
class Refused extends Error {
  constructor(status, retryAfterMs) {
    super(`relay refused the machine (HTTP ${status})`);
    this.status = status;
    this.retryAfterMs = retryAfterMs;
  }
  get transient() { return this.status === 408 || this.status === 429; }
}

// Retry-After in seconds or as a date; anything else is ignored.
function retryAfterMs(header) {
  if (typeof header !== 'string' || header.length > 64) return null;
  if (/^\d+$/.test(header.trim())) return Number(header.trim()) * 1000;
  const when = Date.parse(header);
  return Number.isFinite(when) ? Math.max(0, when - Date.now()) : null;
}

async function relay(method, path, body, timeoutMs = RELAY_CALL_MS) {
  const response = await fetch(relayUrl + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
    redirect: 'error',
  });
  const text = await readCapped(response, BODY_LIMIT + 64 * 1024);
  if (response.status >= 400 && response.status < 500) {
    throw new Refused(response.status, retryAfterMs(response.headers.get('retry-after')));
  }
  if (!response.ok) throw new Error(`relay answered HTTP ${response.status}`);
  return text ? parseBounded(text, BODY_LIMIT + 64 * 1024) : {};
}

const sendChains = new Map(); // device id -> the last frame on its way
async function toDevice(deviceId, value) {
  const device = keys.devices.get(deviceId);
  if (!device) return;
  const counter = device.nextOut;
  device.nextOut = counter + 1;
  saveKeys();
  const sealed = seal(unb64(device.toPhone), TO_PHONE, counter, identity.machineId, deviceId,
    Buffer.from(JSON.stringify(value)));
  // One device's frames leave in counter order: the phone drops a counter below one it has taken.
  const previous = sendChains.get(deviceId) ?? Promise.resolve();
  const sending = previous.then(() => relay('POST', `/v1/machines/${encodeURIComponent(identity.machineId)}/outbox`,
    { to: deviceId, body: JSON.stringify({ t: 'frame', c: counter, d: b64(sealed) }) }))
    .catch((error) => log(`a frame to a device was not delivered: ${error.message}`));
  sendChains.set(deviceId, sending);
  await sending;
  if (sendChains.get(deviceId) === sending) sendChains.delete(deviceId);
}

// ---- pairing
let pairingSecret = null;
function offerPairing() {
  pairingSecret = randomBytes(32);
  const payload = JSON.stringify({ v: 1, relay: relayUrl, machineId: identity.machineId,
    machinePublicKey: identity.publicKey, secret: b64(pairingSecret) });
  notify('pairing_payload', { payload });
  log('pairing offered');
}

function devicePublicKeyObject(raw) {
  const bytes = unb64(raw);
  if (bytes.length !== 32) return null;
  try { return createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: b64(bytes) }, format: 'jwk' }); } catch { return null; }
}

async function onPair(deviceId, message) {
  if (!pairingSecret) { log('pairing refused: no code is offered'); return; }
  if (typeof message.devicePublicKey !== 'string' || typeof message.confirm !== 'string') return;
  if (keys.devices.size >= DEVICE_LIMIT && !keys.devices.has(deviceId)) { log('pairing refused: too many devices'); return; }
  const devicePublicKey = devicePublicKeyObject(message.devicePublicKey);
  if (!devicePublicKey) { log('pairing refused: bad device key'); return; }
  const shared = diffieHellman({ privateKey: identity.privateKey, publicKey: devicePublicKey });
  const derived = sessionKeys(shared, pairingSecret, identity.machineId, deviceId);
  const expected = confirmationMac(derived.confirm, identity.machineId, deviceId, message.devicePublicKey);
  const given = unb64(message.confirm);
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) { log('pairing refused: confirmation did not match'); return; }
  keys.devices.set(deviceId, { publicKey: message.devicePublicKey, toMachine: b64(derived.toMachine),
    toPhone: b64(derived.toPhone), lastIn: 0, nextOut: 1, pairedAt: Date.now() });
  saveKeys();
  log('a device paired');
  recount();
  // The code is spent; the next pairing gets a fresh one.
  offerPairing();
  await toDevice(deviceId, { event: 'paired', machineName });
}

let inFlight = 0;
async function onFrame(deviceId, message) {
  const device = keys.devices.get(deviceId);
  if (!device) { log('frame dropped: unknown device'); return; }
  if (!Number.isSafeInteger(message.c) || message.c <= device.lastIn || typeof message.d !== 'string') {
    log('frame dropped: counter not above the last taken');
    return;
  }
  const plain = open(unb64(device.toMachine), TO_MACHINE, message.c, identity.machineId, deviceId, unb64(message.d));
  if (!plain) { log('frame dropped: it did not open'); return; }
  device.lastIn = message.c;
  saveKeys();
  const request = parseBounded(plain.toString('utf8'), BODY_LIMIT);
  if (!request || typeof request !== 'object' || Array.isArray(request)) return;
  const phoneId = request.id;
  if (typeof request.method !== 'string' || !PHONE_METHODS.has(request.method)) {
    log('request refused: method not open to phones');
    await toDevice(deviceId, { id: phoneId, error: { code: -32601, message: 'method not available to paired devices' } });
    return;
  }
  if (inFlight >= IN_FLIGHT_LIMIT) {
    await toDevice(deviceId, { id: phoneId, error: { code: -32000, message: 'desktop is busy' } });
    return;
  }
  inFlight++;
  const params = request.params && typeof request.params === 'object' && !Array.isArray(request.params) ? request.params : {};
  let answer;
  try { answer = await askDesktop(request.method, params); } finally { inFlight--; }
  // The answer goes to the device that asked, and only to it.
  await toDevice(deviceId, answer.error !== undefined ? { id: phoneId, error: answer.error } : { id: phoneId, result: answer.result });
}

async function onRelayMessage(entry) {
  if (!entry || typeof entry.from !== 'string' || entry.from.length > 100 || typeof entry.body !== 'string') return;
  const message = parseBounded(entry.body, BODY_LIMIT);
  if (!message || typeof message !== 'object') return;
  if (message.t === 'pair') await onPair(entry.from, message);
  else if (message.t === 'frame') await onFrame(entry.from, message);
}

async function relayLoop() {
  let backoff = 500;
  let registered = false;
  while (!stopped) {
    try {
      if (!registered) {
        await relay('POST', '/v1/machines/register', { machineId: identity.machineId, publicKey: identity.publicKey });
        registered = true;
        log('registered at the relay');
        if (!pairingSecret) offerPairing();
      }
      status('connected');
      const answer = await relay('GET', `/v1/machines/${encodeURIComponent(identity.machineId)}/inbox?wait=${POLL_MS}`,
        undefined, POLL_MS + RELAY_CALL_MS);
      backoff = 500;
      const messages = Array.isArray(answer?.messages) ? answer.messages.slice(0, 256) : [];
      // Handed on in order, not awaited: a slow request holds back neither the others nor the next poll.
      // Each frame's counter is checked and recorded before its first await.
      for (const entry of messages) onRelayMessage(entry).catch((error) => log(`relay message failed: ${error.message}`));
    } catch (error) {
      if (stopped) return;
      // Only the registration's own refusal is final; a poll refused after it (a proxy, a restart of
      // the relay) and a "later" anywhere are retried.
      if (error instanceof Refused && !error.transient && !registered) { status('error', error.message); return; }
      status('degraded', 'relay unreachable, retrying');
      log(`relay link down: ${error.message}`);
      let delay = backoff;
      if (error instanceof Refused && error.retryAfterMs !== null && error.retryAfterMs !== undefined) {
        delay = Math.min(Math.max(delay, error.retryAfterMs), BACKOFF_MAX_MS);
      }
      await new Promise((resolve) => setTimeout(resolve, delay));
      backoff = Math.min(backoff * 2, BACKOFF_MAX_MS);
    }
  }
}

// ---- desktop notifications and replies
async function identityReset(requestId) {
  let success = true;
  try {
    await relay('POST', `/v1/machines/${encodeURIComponent(identity.machineId)}/retire`, {});
  } catch (error) { success = false; log(`relay did not retire the machine: ${error.message}`); }
  keys.devices = new Map();
  pairingSecret = null;
  try { saveKeys(); } catch { success = false; }
  recount();
  notify('identity_reset_result', { requestId, success });
  log('identity reset');
}

async function onDesktopLine(value) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return;
  if (value.id !== undefined && typeof value.method !== 'string') {
    const wait = desktopWaits.get(value.id);
    if (!wait) return;
    desktopWaits.delete(value.id);
    clearTimeout(wait.timer);
    wait.resolve(value);
    return;
  }
  const params = value.params && typeof value.params === 'object' ? value.params : {};
  switch (value.method) {
    case 'shutdown': shutdown(); break;
    case 'cancel_pairing': if (identity && pairingSecret) offerPairing(); break;
    case 'roots_update': break; // the desktop checks every path itself
    case 'identity_reset':
      if (typeof params.requestId === 'string' && identity) await identityReset(params.requestId);
      break;
    case 'provider_session_retire':
      if (typeof params.providerSessionId === 'string' && identity) {
        for (const deviceId of [...keys.devices.keys()]) {
          await toDevice(deviceId, { event: 'provider_session_retire', params: { providerSessionId: params.providerSessionId } });
        }
      }
      break;
    default: break;
  }
}

let machineName = 'tavro-desktop';
async function onConfig(config) {
  if (!config || typeof config !== 'object' || Array.isArray(config)) {
    status('error', 'bridge configuration is unusable');
    return;
  }
  // No address: nothing is contacted until the user sets one (the desktop restarts us then).
  const noRelay = config.relayUrl === null || config.relayUrl === undefined || config.relayUrl === '';
  if (!noRelay && (typeof config.relayUrl !== 'string' || !/^https?:\/\//.test(config.relayUrl))) {
    status('error', 'bridge configuration is unusable');
    return;
  }
  relayUrl = noRelay ? null : config.relayUrl.replace(/\/+$/, '');
  if (typeof config.machineName === 'string') machineName = config.machineName.slice(0, 100);
  // The agent runtime's connection ("providerRuntime") is not used: phone-started agent sessions are
  // not driven from here.
  if (config.machineIdentity === null || config.machineIdentity === undefined) {
    const made = newIdentity();
    const answer = await askDesktop('identity_store', { identity: made.credential });
    if (answer?.result?.stored !== true) {
      status('error', 'the desktop did not store the machine identity');
      return;
    }
    identity = made.identity;
    log('machine identity created and stored');
  } else {
    identity = identityFrom(config.machineIdentity);
    if (!identity) { status('error', 'the stored machine identity is unusable'); return; }
  }
  loadKeys();
  if (relayUrl === null) { status('degraded', 'no relay address set'); return; }
  relayLoop();
}

function shutdown() {
  stopped = true;
  log('shutting down');
  process.exit(0);
}
process.on('SIGTERM', shutdown);

// ---- line reading from the desktop, bounded
let pending = '';
let skipping = false;
let configured = false;
const queue = [];
let draining = false;
async function drain() {
  if (draining) return;
  draining = true;
  while (queue.length) {
    const line = queue.shift();
    const value = parseBounded(line, LINE_LIMIT);
    if (!configured) {
      configured = true;
      // Not awaited: the identity's stored answer arrives on this same channel.
      onConfig(value).catch((error) => status('error', `bridge failed to start: ${error.message}`));
      continue;
    }
    // Replies must not wait behind a request we are still serving.
    onDesktopLine(value).catch((error) => log(`desktop line failed: ${error.message}`));
  }
  draining = false;
}
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let feed;
  while ((feed = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, feed);
    pending = pending.slice(feed + 1);
    if (skipping) { skipping = false; continue; }
    queue.push(line);
  }
  if (pending.length > LINE_LIMIT) { pending = ''; skipping = true; }
  drain();
});
process.stdin.on('end', () => shutdown());
