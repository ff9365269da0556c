// A skill's text pasted into a terminal on a real pseudo-terminal running sh, which has no
// bracketed paste: the pane asks first, with Cancel focused, and Cancel sends nothing. A program
// that turns bracketed paste on gets the text inside the brackets without a question.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const CONTROL = '\uE009';
const ENTER = '\uE007';

async function press(session, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await session.request('DELETE', '/actions');
}

async function type(session, text) {
  const actions = [...text].flatMap((value) => [
    { type: 'keyDown', value },
    { type: 'keyUp', value },
  ]);
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await session.request('DELETE', '/actions');
}

async function screenText(session, profileId, bufferId) {
  const snapshot = await session.call('terminal_grid_snapshot', { profileId, bufferId });
  const { rows, cols, cells } = snapshot.payload;
  const lines = [];
  for (let row = 0; row < rows; row++) {
    let line = '';
    for (const cell of cells.slice(row * cols, row * cols + cols)) {
      if (cell.width !== 0) line += cell.ch === 0 ? ' ' : String.fromCodePoint(cell.ch);
    }
    lines.push(line.trimEnd());
  }
  return lines.join('\n');
}

const paneText = (session, id) =>
  session.run(
    `const view = document.querySelector('.pane-view[data-thread-id="' + arguments[0] + '"] .xterm-rows');
     return view ? [...view.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    id,
  );

// What the skill run hands the terminal view: the event the skills panel sends, with its answer kept.
const paste = (session, bufferId, text) =>
  session.run(
    `window.__e2ePasted = undefined;
     window.dispatchEvent(new CustomEvent('tavro:terminal-paste-text', { detail: {
       bufferId: arguments[0], text: arguments[1],
       respond: (pasted) => void pasted.then((value) => { window.__e2ePasted = value; }),
     } }));`,
    bufferId,
    text,
  );

describe('a skill pasted into a terminal', () => {
  let driver;
  let session;
  let profileId;
  let bufferId;

  before(async () => {
    driver = await Driver.start({ ...freshEnv('termpaste'), SHELL: '/bin/sh' });
    session = await driver.session(binary);
    await session.waitForApp();
    profileId = (
      await session.call('profiles_create', {
        input: { state: 'ready', accountUserId: 'user-pat', email: 'pat@acme.test', displayName: 'Pat', orgId: 'org-p', orgName: 'P' },
      })
    ).id;
    await session.call('profiles_set_active', { profileId });
    await session.refresh();
    await session.waitForApp();
    bufferId = await waitFor(
      async () => {
        const open = await session.run(`const view = document.querySelector('.pane[data-kind="terminal"] .pane-view');
          return view && view.querySelector('.terminal-screen .xterm') ? view.dataset.threadId : null;`);
        if (open === null) await press(session, CONTROL, 't');
        return open;
      },
      { what: 'a terminal pane', intervalMs: 2000, timeoutMs: 30000 },
    );
    const [buffer] = await session.call('terminal_list_buffers', { profileId });
    assert.equal(buffer.status, 'running');
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    await type(session, 'echo ready-$((3+4))');
    await press(session, ENTER);
    await waitFor(async () => (await screenText(session, profileId, bufferId)).includes('ready-7'), { what: 'the shell answering' });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'terminal-paste.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('asks first on sh, with Cancel focused, and Cancel sends nothing', async () => {
    await paste(session, bufferId, 'echo one-$((1+1))\necho two-$((2+2))\n');
    await waitFor(() => session.present('[data-testid="terminal-paste-question"]'), { what: 'the question' });
    assert.equal(await session.run(`return document.activeElement?.dataset.testid ?? null`), 'terminal-paste-cancel');
    assert.match(await session.run(`return document.querySelector('[data-testid="terminal-paste-question"]').textContent`), /each line would run as a command/);
    await press(session, ENTER);
    await waitFor(async () => (await session.run('return window.__e2ePasted ?? null')) === true, { what: 'the paste answered' });
    assert.equal(await session.present('[data-testid="terminal-paste-question"]'), false);
    // A command typed after it runs alone: nothing of the skill reached the shell.
    await type(session, 'echo after-$((5+5))');
    await press(session, ENTER);
    await waitFor(async () => (await screenText(session, profileId, bufferId)).includes('after-10'), { what: 'the next command' });
    const shown = await screenText(session, profileId, bufferId);
    assert.ok(!shown.includes('one-') && !shown.includes('two-'), shown);
  });

  it('pastes inside the brackets, unasked, for a program that turns bracketed paste on', async () => {
    await type(session, "printf '\\033[?2004h'; echo armed-$((6+6)); cat -v");
    await press(session, ENTER);
    // The view reads the mode from the same ordered updates that draw the line after it.
    await waitFor(async () => (await paneText(session, bufferId))?.some((line) => line === 'armed-12') ?? false, { what: 'the mode reaching the view' });
    await paste(session, bufferId, 'bracket-me\nsecond\n');
    await waitFor(async () => (await session.run('return window.__e2ePasted ?? null')) === true, { what: 'the paste answered' });
    assert.equal(await session.present('[data-testid="terminal-paste-question"]'), false);
    await waitFor(async () => (await screenText(session, profileId, bufferId)).includes('^[[200~bracket-me'), { what: 'the opening bracket before the text' });
  });
});
