// The end-to-end vendor's speech-to-text control: replies queued per mode are played in order, the
// default reply names the audio received, and the requests it took are listed. Talks to the vendor
// over loopback only; the window is not needed.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
const route = `${vendor}/publishers/tavro-whisper/audio/transcriptions`;

// A 16 kHz mono 16-bit WAV of `samples` zero samples.
function wav(samples) {
  const bytes = Buffer.alloc(44 + samples * 2);
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(36 + samples * 2, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(16000, 24);
  bytes.writeUInt32LE(32000, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(samples * 2, 40);
  return bytes;
}

// The text envelope as the app sends it: compact, keys sorted.
function textEnvelope(samples) {
  const file = {
    content_type: 'audio/wav',
    data: wav(samples).toString('base64'),
    filename: 'audio.wav',
    name: 'file',
  };
  return JSON.stringify({ parts: [{ name: 'model', value: 'gpt-transcribe' }, file] });
}

async function control(method, path, body) {
  const answer = await fetch(`${vendor}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return answer;
}

describe('speech-to-text control of the vendor', () => {
  let token;
  before(async () => {
    const account = {
      email: 'whisper@example.test',
      password: 'pw-1',
      user_id: 'u-w',
      name: 'W',
      org_id: 'o-w',
      org_name: 'O',
    };
    assert.equal((await control('POST', '/test/accounts', account)).status, 204);
    const login = await control('POST', '/auth/login', { email: account.email, password: account.password });
    assert.equal(login.status, 200);
    token = (await (await control('GET', '/test/session')).json()).access_token;
    assert.ok(token);
  });

  const post = (samples, bearer = token) =>
    fetch(route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(bearer ? { Authorization: `Bearer ${bearer}` } : {}) },
      body: textEnvelope(samples),
    });

  it('refuses a mode it does not know', async () => {
    const answer = await control('POST', '/test/whisper-replies', { mode: 'loud' });
    assert.equal(answer.status, 400);
  });

  it('plays queued replies in order, then names the audio it heard', async () => {
    const before = (await (await control('GET', '/test/whisper-requests')).json()).length;
    const queue = (reply) => control('POST', '/test/whisper-replies', { mode: 'text', ...reply });
    assert.equal((await queue({ status: 503, body: { message: 'busy' } })).status, 204);
    assert.equal((await queue({ body: { text: 'hello there' } })).status, 204);

    assert.equal((await post(800, null)).status, 401);
    const busy = await post(800);
    assert.equal(busy.status, 503);
    assert.deepEqual(await busy.json(), { message: 'busy' });
    assert.deepEqual(await (await post(800)).json(), { text: 'hello there' });
    assert.deepEqual(await (await post(1600)).json(), { text: 'heard 1600 samples' });

    const taken = (await (await control('GET', '/test/whisper-requests')).json()).slice(before);
    assert.deepEqual(taken, [
      { mode: 'text', wav_bytes: 44 + 1600 },
      { mode: 'text', wav_bytes: 44 + 1600 },
      { mode: 'text', wav_bytes: 44 + 3200 },
    ]);
  });
});
