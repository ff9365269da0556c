// The terminal pane end to end: mod+T opens a shell in a pane of the real window, typed keys reach
// the program, its output shows in the backend's screen and in the pane, a split resizes the
// pseudo-terminal to the narrower pane, and archiving the thread kills the shell.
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

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// The backend's screen as lines of text, trailing blanks cut.
async function screenLines(session, profileId, bufferId) {
  const snapshot = await call(session, 'terminal_grid_snapshot', { profileId, bufferId });
  const { rows, cols, cells } = snapshot.payload;
  const lines = [];
  for (let row = 0; row < rows; row++) {
    let line = '';
    for (const cell of cells.slice(row * cols, row * cols + cols)) {
      if (cell.width !== 0) line += cell.ch === 0 ? ' ' : String.fromCodePoint(cell.ch);
    }
    lines.push(line.trimEnd());
  }
  return lines;
}

const paneText = (session, bufferId) =>
  session.run(
    `const view = document.querySelector('.pane-view[data-thread-id="' + arguments[0] + '"] .xterm-rows');
     return view ? [...view.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    bufferId,
  );

async function screenshot(session, name) {
  if (!artifacts) return;
  await session.screenshot(path.join(artifacts, name));
}

describe('terminal pane', () => {
  let driver;
  let session;
  let profileId;

  before(async () => {
    driver = await Driver.start(freshEnv('terminals'));
    session = await driver.session(binary);
    await session.waitForApp();
    const ana = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ana', email: 'ana@acme.test', displayName: 'Ana', orgId: 'org-a', orgName: 'A' },
    });
    profileId = ana.id;
    await call(session, 'profiles_set_active', { profileId });
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.run(`return document.querySelector('[role="tablist"][aria-label="Workspaces"]') !== null`), {
      what: 'the page shell',
    });
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('opens a shell with mod+T, runs what is typed, follows a split, and is killed by archiving', async () => {
    const terminalPane = () =>
      session.run(`const view = document.querySelector('.pane[data-kind="terminal"] .pane-view');
                   return view && view.querySelector('.terminal-screen .xterm') ? view.dataset.threadId : null;`);
    // The key bindings start once the chat state has loaded; until then the key does nothing.
    const bufferId = await waitFor(
      async () => {
        const open = await terminalPane();
        if (open === null) await press(session, CONTROL, 't');
        return open;
      },
      { what: 'a terminal pane', intervalMs: 2000, timeoutMs: 30000 },
    );
    const listed = await call(session, 'terminal_list_buffers', { profileId });
    assert.deepEqual(
      listed.map((buffer) => [buffer.id, buffer.title, buffer.status]),
      [[bufferId, 'Terminal', 'running']],
    );
    // The view fits the buffer to its pane at once.
    const fitted = await waitFor(
      async () => {
        const [buffer] = await call(session, 'terminal_list_buffers', { profileId });
        return buffer.cols !== 100 || buffer.rows !== 28 ? buffer : null;
      },
      { what: 'the buffer fitted to the pane' },
    );
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    assert.ok(
      await session.run(`return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false`),
      'the screen hands its focus to the terminal input',
    );

    await type(session, 'echo h""i');
    await press(session, ENTER);
    // The command line shows h""i; only the output is "hi" alone on its row.
    await waitFor(async () => (await screenLines(session, profileId, bufferId)).includes('hi'), { what: '"hi" on the screen' });
    await waitFor(async () => (await paneText(session, bufferId))?.includes('hi') ?? false, { what: '"hi" in the pane' });

    await type(session, 'stty size');
    await press(session, ENTER);
    await waitFor(async () => (await screenLines(session, profileId, bufferId)).includes(`${fitted.rows} ${fitted.cols}`), {
      what: `"${fitted.rows} ${fitted.cols}" from stty`,
    });

    // A split halves the pane's width; the terminal follows.
    await press(session, CONTROL, '\\');
    const narrowed = await waitFor(
      async () => {
        const [buffer] = await call(session, 'terminal_list_buffers', { profileId });
        return buffer.cols < fitted.cols ? buffer : null;
      },
      { what: 'the buffer narrowed by the split' },
    );
    assert.equal(narrowed.rows, fitted.rows);
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    await type(session, 'clear; stty size');
    await press(session, ENTER);
    await waitFor(
      async () => (await screenLines(session, profileId, bufferId)).includes(`${narrowed.rows} ${narrowed.cols}`),
      { what: `"${narrowed.rows} ${narrowed.cols}" from stty after the split` },
    );
    await waitFor(async () => (await paneText(session, bufferId))?.includes(`${narrowed.rows} ${narrowed.cols}`) ?? false, {
      what: 'the new size in the pane',
    });
    await screenshot(session, 'terminal-pane.png');

    // Archiving the thread kills the shell and closes its pane.
    await session.run(
      `document.querySelector('.thread-row[data-thread-id="' + arguments[0] + '"] .thread-archive').click()`,
      bufferId,
    );
    await waitFor(async () => (await call(session, 'terminal_list_buffers', { profileId })).length === 0, {
      what: 'the buffer killed',
    });
    await waitFor(async () => (await paneText(session, bufferId)) === null, { what: 'the terminal pane closed' });
  });
});
