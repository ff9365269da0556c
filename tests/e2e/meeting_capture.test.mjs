// A real meeting capture in the window: two private PulseAudio servers (tests/support/sound-server)
// stand for the microphone and the remote party. TAVRO_TEST_SOUND_SOURCES names only the two
// servers: the app records, as it does from the user's server, the first one's default source and
// the second one's default sink's monitor (each server holds one sink, so both are that sink's
// monitor), and espeak-ng speaks into each sink in turn. Start goes
// through the acknowledgment to a recording meeting whose live transcript shows each spoken
// sentence as the stand-in's speech-to-text heard it, with its speaker; Stop ends the capture and
// the meeting carries its stored transcript and the notes the stand-in's model wrote.
// Everything is loopback or a private socket.
// The notes go to a local model when one answers on LM Studio's fixed port, so this file runs in the group
// of the files that start LM Studio's stand-in there, never beside one.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = { email: 'cal@capture.test', password: 'hear them out', user_id: 'user-cal', name: 'Cal Capture', org_id: 'org-capture', org_name: 'Capture' };
const kPanel = '.slide-panel[data-panel="meetings"]';
const kMeetingsButton = 'button[data-panel-button="meetings"]';
const env = freshEnv('meeting-capture');
// A unix socket's path holds at most 107 bytes, so the servers live in a short folder of their own.
const soundRoot = mkdtempSync(path.join(tmpdir().length > 48 ? '/tmp' : tmpdir(), 'tavro-e2e-sound-'));

// One private sound server with one sink; its tools run with the server's own folders.
function startSoundServer(name) {
  const dir = path.join(soundRoot, name);
  mkdirSync(dir, { recursive: true });
  const child = spawn(path.resolve('tests/support/sound-server'), [dir, `${name}_sink`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  child.stderr.on('data', (chunk) => log.push(chunk.toString()));
  const toolEnv = { ...env, XDG_RUNTIME_DIR: dir, HOME: dir, PULSE_SERVER: `unix:${dir}/native` };
  const tool = (command, args) => spawnSync(command, args, { env: toolEnv, timeout: 30000, encoding: 'utf8' });
  return {
    child,
    log,
    sink: `${name}_sink`,
    server: `unix:${dir}/native`,
    ready: () => tool('pactl', ['list', 'short', 'sinks']).stdout?.includes(`${name}_sink`) ?? false,
    speak(text) {
      const file = path.join(dir, `say-${Date.now()}.wav`);
      const made = tool('espeak-ng', ['-w', file, text]);
      assert.equal(made.status, 0, `espeak-ng failed: ${made.stderr}`);
      const played = tool('paplay', [`--device=${name}_sink`, file]);
      assert.equal(played.status, 0, `paplay failed: ${played.stderr}`);
    },
  };
}

describe('a meeting captured from the sound servers', () => {
  let driver;
  let session;
  let profileId;
  let mic;
  let system;
  let meetingId;
  let heardBefore = 0;
  let chatsBefore = 0;

  const panelText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, kPanel);
  const clickText = (selector, text) =>
    session.run(
      `const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1] || e.getAttribute('aria-label') === arguments[1]); b?.click(); return b !== undefined;`,
      selector,
      text,
    );
  const liveRows = () =>
    session.run(
      `return [...document.querySelectorAll(arguments[0] + ' .meeting-segment')].map((r) => ({ seq: r.dataset.seq, text: r.querySelector('.meeting-segment-text')?.textContent ?? '', row: r.textContent }))`,
      kPanel,
    );
  const rowWith = async (text) => {
    try {
      return await waitFor(async () => (await liveRows()).find((r) => r.text === text) ?? null, { what: `the live row "${text}"`, timeoutMs: 60000 });
    } catch (error) {
      const heard = await control('GET', '/test/whisper-requests');
      throw new Error(`${error.message}; rows ${JSON.stringify(await liveRows())}; stored ${JSON.stringify(await session.call('get_transcript_segments', { meetingId }))}; heard ${JSON.stringify(heard)}`);
    }
  };

  before(async () => {
    mic = startSoundServer('mic');
    system = startSoundServer('them');
    await waitFor(() => mic.ready() && system.ready(), { what: 'the two sound servers', timeoutMs: 20000 });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start({ ...env, TAVRO_TEST_SOUND_SOURCES: `${mic.server};${system.server}` });
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'meeting_capture.png')).catch(() => {});
    await session?.close().catch(() => {});
    driver?.stop();
    for (const server of [mic, system]) {
      if (server && server.child.exitCode === null) {
        const gone = new Promise((resolve) => server.child.once('exit', resolve));
        server.child.kill();
        await gone;
      }
    }
    rmSync(soundRoot, { recursive: true, force: true });
  });

  it('shows each spoken sentence live with its speaker once Start records', async () => {
    await waitFor(() => session.present(kMeetingsButton), { what: 'the Meetings button', timeoutMs: 30000 });
    await session.click(kMeetingsButton);
    await waitFor(() => session.present(`${kPanel} .meetings-panel`), { what: 'the meetings panel' });
    await session.click(`${kPanel} button[aria-label="Start capture"]`);
    await waitFor(() => session.present('.audio-priming-dialog'), { what: 'the acknowledgment' });
    assert.ok(await clickText('.audio-priming-dialog button', 'Continue'));
    await waitFor(async () => ((await panelText()).includes('Recording') ? true : null), { what: 'the recording meeting', timeoutMs: 30000 });
    const [stored] = await session.call('list_meetings', { profileId, limit: 50 });
    assert.equal(stored.status, 'capturing', `the capture did not start: ${stored.failureReason}`);
    meetingId = stored.id;
    // The stand-in is shared by the files of a group: only this meeting's requests count.
    heardBefore = (await control('GET', '/test/whisper-requests')).length;

    // Each sentence is spoken alone, so the one queued reply is its chunk's.
    await control('POST', '/test/whisper-replies', { mode: 'text', body: { text: 'Good morning from my side' } });
    mic.speak('Good morning from my side of the call.');
    const mine = await rowWith('Good morning from my side');
    // The remote side is heard with speakers told apart.
    await control('POST', '/test/whisper-replies', { mode: 'diarized', body: { text: 'The remote party agrees' } });
    system.speak('The remote party agrees with the plan.');
    const theirs = await rowWith('The remote party agrees');
    assert.ok(Number(mine.seq) < Number(theirs.seq), `rows out of spoken order: ${JSON.stringify(await liveRows())}`);
    assert.match(mine.row, /^Me/);
    assert.match(theirs.row, /^Them/);

    const segments = await session.call('get_transcript_segments', { meetingId });
    const bySpeaker = Object.fromEntries(segments.map((s) => [s.text, s.speaker]));
    assert.equal(bySpeaker['Good morning from my side'], 'me');
    assert.equal(bySpeaker['The remote party agrees'], 'them');
    // Both streams keep one clock: the sentence spoken first starts first.
    const startOf = Object.fromEntries(segments.map((s) => [s.text, s.startMs]));
    assert.ok(startOf['Good morning from my side'] < startOf['The remote party agrees'], JSON.stringify(segments));
    const sent = (await control('GET', '/test/whisper-requests')).slice(heardBefore);
    assert.deepEqual(
      sent.map((r) => r.mode),
      ['text', 'diarized'],
    );
    assert.ok(sent.every((r) => r.wav_bytes > 16000), `speech-to-text requests: ${JSON.stringify(sent)}`);
  });

  it('ends the meeting on Stop with its transcript and the model\'s notes', async () => {
    const notes = '## Summary\n\nThe remote party agreed with the plan.';
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [JSON.stringify({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: notes } }] })] });
    chatsBefore = (await control('GET', '/test/chat-requests')).length;
    await session.click(`${kPanel} button[aria-label="Stop capture"]`);
    await waitFor(
      async () => {
        const [meeting] = await session.call('list_meetings', { profileId, limit: 50 });
        return ['notes_ready', 'transcript_ready', 'failed'].includes(meeting.status) ? meeting : null;
      },
      { what: 'the meeting processed', timeoutMs: 60000 },
    );
    const [meeting] = await session.call('list_meetings', { profileId, limit: 50 });
    assert.equal(meeting.status, 'notes_ready', `the meeting ended as ${meeting.status}: ${meeting.failureReason}`);
    assert.ok(meeting.endedAt > 0);
    const transcript = await session.call('get_meeting_transcript_text', { meetingId });
    assert.match(transcript, /Good morning from my side[\s\S]*The remote party agrees/);
    await waitFor(() => session.present(`${kPanel} .meeting-notes`), { what: 'the notes in the detail', timeoutMs: 30000 });
    assert.match(await session.run(`return document.querySelector(arguments[0] + ' .meeting-notes').textContent`, kPanel), /The remote party agreed with the plan\./);
    assert.match(await panelText(), /Notes ready/);
    // The notes were asked of the vendor's model with the captured transcript.
    const asked = (await control('GET', '/test/chat-requests')).slice(chatsBefore);
    assert.equal(asked.length, 1, JSON.stringify(asked));
    assert.equal(asked[0].slug, 'tavro-models');
    assert.match(asked[0].body, /Good morning from my side[\s\S]*The remote party agrees/);
    assert.doesNotMatch(await panelText(), /Recording/);
  });
});
