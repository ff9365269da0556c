// e2e-shares: lmstudio-port
// Dictation in the real window: a private PulseAudio gives WebKit its default microphone (a remap
// source over a null sink's monitor), espeak-ng speaks a sentence into the sink, and the chat's voice
// button records it, has the stand-in transcribe it and clean it up, and sends it (auto-send on) or
// leaves it in the focused composer (off). The clean-up goes to the first usable model route: a local
// model stand-in on LM Studio's address here, which keeps the route the same whatever else runs. A
// screen or camera request of the page gets nothing, and the record button is there with its name.
// Under WebDriver, WebKit's automation session allows getUserMedia itself, so the shell's own grant
// rule is held by its unit table, not here. Everything is loopback or a private socket.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, sleep, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'dee@dictation.test',
  password: 'say it out loud',
  user_id: 'user-dee',
  name: 'Dee Dictation',
  org_id: 'org-dictation',
  org_name: 'Dictation',
};
const kConversation = '13713713-7137-4137-8137-137137137137';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const env = freshEnv('dictation');
const sound = path.join(env.HOME, 'sound');
const socket = path.join(sound, 'native');
const pulseEnv = { ...env, PULSE_SERVER: `unix:${socket}`, PULSE_RUNTIME_PATH: path.join(sound, 'runtime') };

// The sound server of this file alone: a sink to speak into, its monitor remapped as the default source.
function startSoundServer() {
  mkdirSync(pulseEnv.PULSE_RUNTIME_PATH, { recursive: true, mode: 0o700 });
  const script = path.join(sound, 'default.pa');
  writeFileSync(
    script,
    [
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      'load-module module-null-sink sink_name=dictation_sink',
      'load-module module-remap-source master=dictation_sink.monitor source_name=dictation_mic',
      'set-default-sink dictation_sink',
      'set-default-source dictation_mic',
      '',
    ].join('\n'),
  );
  const child = spawn('pulseaudio', ['--daemonize=no', '-n', '-F', script, '--exit-idle-time=-1', '--disable-shm=yes', '--log-target=stderr'], {
    env: pulseEnv,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  child.stderr.on('data', (chunk) => log.push(chunk.toString()));
  return { child, log };
}

function speak(text) {
  const file = path.join(sound, `say-${Date.now()}.wav`);
  const made = spawnSync('espeak-ng', ['-w', file, text], { env: pulseEnv, timeout: 30000 });
  assert.equal(made.status, 0, `espeak-ng failed: ${made.stderr}`);
  const played = spawnSync('paplay', ['--device=dictation_sink', file], { env: pulseEnv, timeout: 30000 });
  assert.equal(played.status, 0, `paplay failed: ${played.stderr}`);
}

const voiceButton = `${kScreen} .voice-button`;
const buttonTitle = (session) => session.run('return document.querySelector(arguments[0])?.getAttribute("title") ?? null', voiceButton);

async function dictate(session, sentence) {
  await session.click(voiceButton);
  await waitFor(async () => (await buttonTitle(session)) === 'Stop recording', { what: 'the voice button listening', timeoutMs: 30000 });
  await sleep(500);
  speak(sentence);
  // The trailing silence ends the last piece.
  await sleep(1200);
  await session.click(voiceButton);
  await waitFor(async () => (await buttonTitle(session)) === 'Voice input', { what: 'the voice button idle again', timeoutMs: 60000 });
}

// The local model the clean-up reaches: each answer queued in order, every prompt kept.
async function startLocalModel() {
  const answers = [];
  const prompts = [];
  const handler = (request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      if (request.method === 'GET' && request.url === '/v1/models') {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ data: [{ id: 'stand-in-model' }] }));
      } else if (request.method === 'POST' && request.url === '/v1/chat/completions') {
        prompts.push(body);
        const text = answers.shift() ?? '';
        response.writeHead(200, { 'content-type': 'text/event-stream' });
        response.end(`data: ${JSON.stringify({ choices: [{ delta: { content: text }, finish_reason: 'stop' }] })}\n\ndata: [DONE]\n\n`);
      } else {
        response.writeHead(404).end();
      }
    });
  };
  const servers = [];
  for (const host of ['127.0.0.1', '::1']) {
    const server = createServer(handler);
    const listening = await new Promise((resolve, reject) => {
      server.once('error', (error) => (host === '::1' && error.code === 'EADDRNOTAVAIL' ? resolve(false) : reject(error)));
      server.listen(1234, host, () => resolve(true));
    });
    if (listening) servers.push(server);
  }
  return { answers, prompts, close: () => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve)))) };
}

describe('dictation in the chat composer', () => {
  let driver;
  let session;
  let server;
  let model;

  before(async () => {
    model = await startLocalModel();
    server = startSoundServer();
    await waitFor(() => existsSync(socket), { what: 'the sound server socket', timeoutMs: 20000 });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(pulseEnv);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Dictated', projectRoot: env.HOME });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(voiceButton), { what: 'the voice button in the chat composer', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'dictation.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    server?.child.kill();
    await model?.close();
  });

  it('refuses a screen and a camera request of the page', async () => {
    // A screen share needs a user's gesture: the request runs from a click the driver makes.
    await session.run(
      `const probe = document.createElement('button');
       probe.id = 'media-probe';
       probe.textContent = 'probe';
       probe.style.cssText = 'position:fixed;left:0;top:0;z-index:99999';
       probe.onclick = () => {
         const call = probe.dataset.ask === 'camera' ? navigator.mediaDevices.getUserMedia({ video: true }) : navigator.mediaDevices.getDisplayMedia({ video: true });
         call.then(
           (stream) => { stream.getTracks().forEach((track) => track.stop()); probe.dataset.answer = 'granted'; },
           (error) => { probe.dataset.answer = error.name; });
       };
       document.body.append(probe);`,
    );
    const ask = async (what) => {
      await session.run(`const probe = document.getElementById('media-probe'); probe.dataset.ask = arguments[0]; delete probe.dataset.answer;`, what);
      await session.click('#media-probe');
      return waitFor(() => session.run(`return document.getElementById('media-probe').dataset.answer ?? null`), { what: `the ${what} answer` });
    };
    // Without a camera or a screen-capture source WebKit answers before it asks the shell (whose
    // refusal of both the unit table holds); either way nothing is granted.
    for (const what of ['screen', 'camera']) assert.ok(['NotAllowedError', 'OverconstrainedError', 'NotFoundError'].includes(await ask(what)), what);
    await session.run(`document.getElementById('media-probe').remove()`);
  });

  it('sends the cleaned-up dictation with auto-send on', async () => {
    const heard = (await control('GET', '/test/whisper-requests')).length;
    const asked = model.prompts.length;
    model.answers.push('Book the meeting room for Tuesday.');
    await control('POST', '/test/chat-answers', { chunks: ['data: {"choices":[{"delta":{"content":"Booked."},"finish_reason":"stop"}]}\n\n', 'data: [DONE]\n\n'] });
    await dictate(session, 'Please book the meeting room for Tuesday');
    const pieces = (await control('GET', '/test/whisper-requests')).slice(heard);
    assert.ok(pieces.length > 0, 'no piece reached the speech-to-text stand-in');
    assert.ok(pieces.every((piece) => piece.mode === 'text' && piece.wav_bytes > 44 && (piece.wav_bytes - 44) % 2 === 0), JSON.stringify(pieces));
    const prompts = model.prompts.slice(asked);
    assert.ok(prompts.some((body) => body.includes('heard') && body.includes('samples')), `the clean-up did not get the raw transcript: ${prompts}`);
    await waitFor(
      async () => (await session.call('get_messages', { conversationId: kConversation, limit: 100 })).some((row) => row.role === 'user' && row.content === 'Book the meeting room for Tuesday.'),
      { what: 'the dictated message sent', timeoutMs: 60000 },
    );
  });

  it('leaves the dictation in the focused composer with auto-send off', async () => {
    await session.click(`${kScreen} button[aria-label="Auto-send toggle"]`);
    await waitFor(
      () => session.run('return document.querySelector(arguments[0])?.getAttribute("title")', `${kScreen} button[aria-label="Auto-send toggle"]`).then((title) => title === 'Auto-send voice to chat off'),
      { what: 'auto-send off' },
    );
    model.answers.push('Also invite Sam.');
    const userRows = async () => (await session.call('get_messages', { conversationId: kConversation, limit: 100 })).filter((row) => row.role === 'user').length;
    const sent = await userRows();
    await dictate(session, 'Also invite Sam');
    const field = await waitFor(
      () =>
        session.run(
          `const area = document.querySelector(arguments[0] + ' textarea.composer-input');
           return area && area.value !== '' ? { value: area.value, focused: document.activeElement === area } : null;`,
          kScreen,
        ),
      { what: 'the dictated text in the composer', timeoutMs: 30000 },
    );
    assert.deepEqual(field, { value: 'Also invite Sam.', focused: true });
    assert.equal(await userRows(), sent);
  });

  it('says so when every piece fails at the speech-to-text service, inserting nothing', async () => {
    const composer = () => session.run(`return document.querySelector(arguments[0] + ' textarea.composer-input')?.value ?? null`, kScreen);
    const before = await composer();
    const heard = (await control('GET', '/test/whisper-requests')).length;
    // One phrase without a pause is one piece: its three attempts take the three queued failures. A
    // single short word could end before the capture's first block on a loaded machine, and then no
    // piece would go at all.
    for (let i = 0; i < 3; i += 1) await control('POST', '/test/whisper-replies', { mode: 'text', status: 503, body: 'try later' });
    await session.click(voiceButton);
    await waitFor(async () => (await buttonTitle(session)) === 'Stop recording', { what: 'the voice button listening', timeoutMs: 30000 });
    await sleep(500);
    speak('Yes that works');
    await sleep(1200);
    await session.click(voiceButton);
    const shown = 'Voice input could not be transcribed. Try again.';
    await waitFor(async () => ((await buttonTitle(session)) === shown ? true : null), { what: 'the failure on the voice button', timeoutMs: 60000 });
    const alerts = await session.run('return [...document.querySelectorAll(arguments[0] + " .voice-error")].map((e) => e.textContent)', kScreen);
    assert.ok(alerts.includes(shown), JSON.stringify(alerts));
    assert.equal(await composer(), before);
    assert.equal((await control('GET', '/test/whisper-requests')).length - heard, 3);
  });

  it('shows the record button in the title bar', async () => {
    const record = await session.run('const b = document.querySelector(".record-button"); return b ? { label: b.getAttribute("aria-label"), disabled: b.disabled } : null');
    assert.deepEqual(record, { label: 'Record workflow', disabled: false });
  });
});
