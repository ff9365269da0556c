// The meetings panel in the real window, signed in against the stand-in: the titlebar button opens
// it empty, the upcoming calendar events leave out cancelled and all-day entries, Start goes through
// the one-time acknowledgment (nothing made before Continue, nothing left by Cancel) to the refusal
// of a session with no sound server (no row left, the banner naming the sound server), a stored meeting's
// transcript is indexed and found by a spoken word (from the panel, from the chat's /transcripts and
// after Mod+Shift+F), opening the meeting at that row; Delete asks and removes it; and closing the
// window while a meeting records asks first, keeping the window on No and closing it on Yes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Driver, freshEnv, sleep, standInControl, waitFor } from './webdriver.mjs';

const execFileAsync = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = { email: 'mina@meetings.test', password: 'take notes', user_id: 'user-mina', name: 'Mina Ode', org_id: 'org-meet', org_name: 'Meet' };
const kPanel = '.slide-panel[data-panel="meetings"]';
const kMeetingsButton = 'button[data-panel-button="meetings"]';
const kCtrl = '\uE009';
const kShift = '\uE008';
const kEnter = '\uE007';

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

async function windowNamed(title) {
  return waitFor(
    async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { what: `the window "${title}"`, timeoutMs: 20000 },
  );
}

const iso = (ms) => new Date(ms).toISOString();

describe('the meetings panel', () => {
  let driver;
  let session;
  let profileId;
  let meetingId;
  let mainWindow;

  const panelText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, kPanel);
  const clickText = (selector, text) =>
    session.run(
      `const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1] || e.getAttribute('aria-label') === arguments[1]); b?.click(); return b !== undefined;`,
      selector,
      text,
    );
  const openPanel = async () => {
    if (!(await session.present(kPanel))) {
      await waitFor(() => session.present(kMeetingsButton), { what: 'the Meetings button', timeoutMs: 30000 });
      await session.click(kMeetingsButton);
    }
    await waitFor(() => session.present(`${kPanel} .meetings-panel`), { what: 'the meetings panel' });
  };
  // The close is pressed once the panel has stopped sliding in: a press on a button still moving
  // lands where it was.
  const closePanel = async () => {
    if (await session.present(kPanel)) {
      await waitFor(() => session.run(`return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)`), { what: 'the panel at rest' });
      await session.click(`${kPanel} button[aria-label="Close panel"]`);
    }
    await waitFor(async () => !(await session.present(kPanel)), { what: 'the panel closed' });
  };

  before(async () => {
    await xdotool('version').catch(() => {
      throw new Error('xdotool is missing (scripts/bootstrap installs it)');
    });
    await control('POST', '/test/accounts', kAccount);
    const now = Date.now();
    await control('POST', '/test/calendar', {
      items: [
        { id: 'ev-1', summary: 'Roadmap review', start: { dateTime: iso(now + 600_000) }, end: { dateTime: iso(now + 4_200_000) }, hangoutLink: 'https://meet.google.com/abc-defg-hij', attendees: [{ displayName: 'Dana Lee' }, { email: 'sam@meetings.test' }] },
        { id: 'ev-2', status: 'cancelled', summary: 'Cancelled sync', start: { dateTime: iso(now + 900_000) }, end: { dateTime: iso(now + 1_800_000) } },
        { id: 'ev-3', summary: 'Company holiday', start: { date: iso(now).slice(0, 10) }, end: { date: iso(now + 86_400_000).slice(0, 10) } },
      ],
    });
    // The user's sound server is where PULSE_SERVER points: a socket nobody listens on.
    const env = freshEnv('meetings');
    driver = await Driver.start({ ...env, PULSE_SERVER: `unix:${path.join(env.HOME, 'no-sound-server', 'native')}` });
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    // The page asks the calendar once its main view mounts; this page does so signed in.
    await session.refresh();
    await session.waitForApp();
    profileId = (await session.call('profiles_get_active')).id;
    mainWindow = await windowNamed('Tavro');
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'meetings.png')).catch(() => {});
    await session?.close().catch(() => {});
    driver?.stop();
    await control('POST', '/test/calendar', { items: [] });
  });

  it('opens empty from the titlebar, with the upcoming timed events only', async () => {
    await openPanel();
    const text = await panelText();
    assert.match(text, /0 saved/);
    assert.match(text, /No meetings saved\./);
    assert.match(text, /Select a meeting\./);
    await waitFor(async () => ((await panelText()).includes('Roadmap review') ? true : null), { what: 'the upcoming event', timeoutMs: 30000 });
    const upcoming = await session.run(`return [...document.querySelectorAll('.meeting-upcoming-event')].map((e) => e.textContent)`);
    assert.equal(upcoming.length, 1);
    assert.match(upcoming[0], /Roadmap review.*2 attendees · video/);
    assert.doesNotMatch(await panelText(), /Cancelled sync|Company holiday/);
  });

  it('makes the meeting only after Continue; a cancelled or refused start leaves no row, its title in the field and the reason in the banner', async () => {
    const rowTexts = () => session.run(`return [...document.querySelectorAll(arguments[0] + ' .meeting-row')].map((r) => r.textContent)`, kPanel);
    const field = () => session.run(`return document.querySelector(arguments[0] + ' .meeting-title-input').value`, kPanel);
    const shown = () => session.run(`return document.querySelector(arguments[0] + ' .meeting-error')?.textContent ?? ''`, kPanel);
    const stored = () => session.call('list_meetings', { profileId, limit: 50 });
    await session.typeInto(`${kPanel} .meeting-title-input`, 'Design sync');
    await session.click(`${kPanel} button[aria-label="Start capture"]`);
    await waitFor(() => session.present('[role="dialog"][aria-label="Before we start recording"]'), { what: 'the acknowledgment' });
    assert.deepEqual(await rowTexts(), []);
    assert.deepEqual(await stored(), []);
    // The sheet is its own opaque panel over the list.
    const ground = await session.run(`
      const probe = document.createElement('div');
      probe.style.background = 'var(--bg-raised)';
      document.body.append(probe);
      const token = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return { sheet: getComputedStyle(document.querySelector('.audio-priming-dialog')).backgroundColor, token };`);
    assert.equal(ground.sheet, ground.token);
    assert.doesNotMatch(ground.sheet, /rgba\(0, 0, 0, 0\)|transparent/);

    assert.ok(await clickText('.audio-priming-dialog button', 'Cancel'));
    await waitFor(async () => ((await shown()).includes('Capture was canceled before audio permissions were requested.') ? true : null), { what: 'the cancel reason' });
    assert.equal(await session.present('.audio-priming-dialog'), false);
    assert.deepEqual(await rowTexts(), []);
    assert.deepEqual(await stored(), []);
    assert.equal(await field(), 'Design sync');

    await session.click(`${kPanel} button[aria-label="Start capture"]`);
    await waitFor(() => session.present('.audio-priming-dialog'), { what: 'the acknowledgment again' });
    assert.ok(await clickText('.audio-priming-dialog button', 'Continue'));
    const banner =
      'No sound server answered. Meeting capture records through the sound server (PulseAudio or PipeWire), so one must be running; start it, then start capture again.';
    await waitFor(async () => ((await shown()).includes(banner) ? true : null), {
      what: 'the refusal banner',
      timeoutMs: 20000,
    });
    assert.doesNotMatch(await shown(), /microphone access|permission/i);
    // The refused meeting never recorded: it is deleted, not left failed.
    await waitFor(async () => ((await stored()).length === 0 && (await rowTexts()).length === 0 ? true : null), { what: 'the refused meeting deleted' });
    assert.equal(await field(), 'Design sync');
    // The acknowledgment is given once: the next start goes straight to the backend.
    await session.click(`${kPanel} button[aria-label="Dismiss error"]`);
    await session.click(`${kPanel} button[aria-label="Start capture"]`);
    await waitFor(async () => ((await shown()).includes(banner) ? true : null), { what: 'the second refusal', timeoutMs: 20000 });
    assert.equal(await session.present('.audio-priming-dialog'), false);
    await waitFor(async () => ((await stored()).length === 0 && (await rowTexts()).length === 0 ? true : null), { what: 'the second refused meeting deleted' });
    await session.click(`${kPanel} button[aria-label="Dismiss error"]`);
    await closePanel();
  });

  it('indexes a stored transcript and finds a spoken word, opening the meeting at its row', async () => {
    const started = Date.now() - 600_000;
    const made = await session.call('create_meeting', {
      profileId,
      title: 'Pricing call',
      sourceApp: 'Manual',
      startedAt: started,
      templateId: 'discovery',
      triggerSource: null,
      calendarEventId: null,
      calendarProvider: null,
      attendeesJson: JSON.stringify(['Dana Lee']),
    });
    meetingId = made.id;
    const lines = ['Good morning everyone', 'The pineapple budget is approved', 'Next step is the contract'];
    for (const [i, text] of lines.entries()) {
      await session.call('append_transcript_segment', { meetingId, seq: i + 1, speaker: i === 1 ? 'them' : 'me', text, startMs: i * 4000, endMs: i * 4000 + 3000, status: 'ok' });
    }
    await session.call('update_meeting_status', { id: meetingId, status: 'transcript_ready', endedAt: Date.now(), failureReason: null });
    await closePanel();
    await openPanel();
    await waitFor(async () => ((await panelText()).includes('Transcript ready') ? true : null), { what: 'the stored meeting in the list' });
    await waitFor(async () => ((await session.call('indexed_transcript_meeting_ids')).includes(meetingId) ? true : null), { what: 'the transcript indexed', timeoutMs: 30000 });
    assert.ok((await control('GET', '/test/embedding-requests')).length > 0, 'no chunk was embedded');

    await session.typeInto(`${kPanel} input[aria-label="Search transcripts"]`, 'pineapple');
    await session.press(kEnter);
    await waitFor(() => session.present(`${kPanel} .meeting-hit`), { what: 'the hit', timeoutMs: 20000 });
    assert.match(await session.run(`return document.querySelector(arguments[0] + ' .meeting-hit').textContent`, kPanel), /Pricing call[\s\S]*pineapple budget/);
    await session.click(`${kPanel} .meeting-hit`);
    await waitFor(() => session.present(`${kPanel} .meeting-segment.is-highlighted`), { what: 'the highlighted row' });
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' .meeting-segment.is-highlighted').dataset.seq`, kPanel), '1');
    assert.match(await session.run(`return document.querySelector(arguments[0] + ' .meeting-detail h4').textContent`, kPanel), /Pricing call/);
  });

  it('opens the search from the chat\'s /transcripts with its words, and focuses it on Mod+Shift+F', async () => {
    await closePanel();
    const id = await session.openNewChat('.chat-screen');
    await session.typeInto(`.chat-screen[data-conversation-id="${id}"] textarea`, '/transcripts contract ');
    await session.press(kEnter);
    await waitFor(() => session.present(`${kPanel} .meeting-hit`), { what: 'the hit of /transcripts', timeoutMs: 20000 });
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' input[aria-label="Search transcripts"]').value`, kPanel), 'contract');
    await closePanel();
    // From the workspace, not a text field (there the key stays the field's).
    await session.run('document.activeElement?.blur()');
    await session.press(kCtrl, kShift, 'F');
    await waitFor(() => session.present(kPanel), { what: 'the panel from the key' });
    await waitFor(() => session.run(`return document.activeElement?.getAttribute('aria-label') === 'Search transcripts'`), { what: 'the focused search' });
    await closePanel();
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'meetings' }))`);
    await waitFor(() => session.present(kPanel), { what: 'the panel from the page event' });
  });

  it('asks before deleting a meeting, then removes it', async () => {
    await openPanel();
    await session.click(`${kPanel} .meeting-row[data-meeting-id="${meetingId}"]`);
    await waitFor(() => session.present(`${kPanel} button[aria-label="Delete meeting"]:not([disabled])`), { what: 'the delete button' });
    await session.click(`${kPanel} button[aria-label="Delete meeting"]`);
    await waitFor(() => session.present('[role="alertdialog"]'), { what: 'the delete question' });
    assert.match(await session.run(`return document.querySelector('[role="alertdialog"]').textContent`), /Delete "Pricing call"\? Notes and transcript segments will be permanently removed\./);
    assert.ok(await clickText('[role="alertdialog"] button', 'Delete'));
    await waitFor(async () => ((await panelText()).includes('No meetings saved.') ? true : null), { what: 'the meeting gone' });
    assert.deepEqual(await session.call('indexed_transcript_meeting_ids'), []);
  });

  it('asks before closing the window while a meeting records: No keeps it, Yes closes it', async () => {
    const made = await session.call('create_meeting', {
      profileId,
      title: 'Live one',
      sourceApp: 'Manual',
      startedAt: Date.now(),
      templateId: 'discovery',
      triggerSource: null,
      calendarEventId: null,
      calendarProvider: null,
      attendeesJson: null,
    });
    await session.call('update_meeting_status', { id: made.id, status: 'capturing', endedAt: null, failureReason: null });
    await closePanel();
    await openPanel();
    await waitFor(async () => ((await panelText()).includes('Recording') ? true : null), { what: 'the recording meeting' });
    assert.equal(await session.run(`return document.querySelector(arguments[0]).getAttribute('aria-label')`, kMeetingsButton), 'Recording in progress');
    const ask = async () => {
      await execFileAsync('python3', [path.join(here, 'close_request.py'), mainWindow]);
      return windowNamed('Recording in progress');
    };
    const dialog = await ask();
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', '--clearmodifiers', 'Escape');
    await sleep(1000);
    assert.equal(await session.run('return document.title !== undefined'), true, 'the window closed on No');
    const again = await ask();
    await xdotool('windowfocus', '--sync', again);
    await xdotool('key', '--clearmodifiers', 'Return');
    await waitFor(
      async () => {
        try {
          await xdotool('search', '--onlyvisible', '--name', '^Tavro$');
          return null;
        } catch {
          return true;
        }
      },
      { what: 'the window closed on Yes', timeoutMs: 30000 },
    );
  });
});
