// `less` on a long file in a real terminal pane, scrolled by keys: after every key the pane
// shows the file's lines from the position less is at, row for row, as the backend's screen
// model (index, reverse index, erase) and the diffs' scroll records brought them to the page.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const CONTROL = '\uE009';
const ENTER = '\uE007';
const ARROW_UP = '\uE013';
const ARROW_DOWN = '\uE015';
const PAGE_DOWN = '\uE00F';

const LINES = 500;
const fileLine = (n) => `line ${String(n).padStart(4, '0')} of the long file`;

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

// The rows the pane draws, as text.
const paneText = (session, id) =>
  session.run(
    `const view = document.querySelector('.pane-view[data-thread-id="' + arguments[0] + '"] .xterm-rows');
     return view ? [...view.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    id,
  );

describe('less in a terminal pane', () => {
  let driver;
  let session;
  let bufferId;
  let profileId;
  let rows;
  let file;

  before(async () => {
    const env = { ...freshEnv('termless'), SHELL: '/bin/sh' };
    file = path.join(env.HOME, 'long.txt');
    writeFileSync(file, Array.from({ length: LINES }, (_, i) => fileLine(i + 1)).join('\n') + '\n');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    profileId = (
      await session.call('profiles_create', {
        input: { state: 'ready', accountUserId: 'user-lee', email: 'lee@acme.test', displayName: 'Lee', orgId: 'org-l', orgName: 'L' },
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
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    // LESS empty: no options from the environment; -S keeps every file line on one row.
    await type(session, `LESS= LESSHISTFILE=- less -S ${file}`);
    await press(session, ENTER);
    await waitFor(async () => (await paneText(session, bufferId))?.[0] === fileLine(1), { what: 'less showing the file' });
    rows = (await session.call('terminal_grid_snapshot', { profileId, bufferId })).payload.rows;
    assert.ok(rows > 5, `rows ${rows}`);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'terminal-less.png')).catch(() => {});
    if (session) await type(session, 'q').catch(() => {});
    await session?.close();
    driver?.stop();
  });

  // less shows rows - 1 file lines from `top` and its prompt on the last row.
  async function expectTopLine(top, what) {
    const want = Array.from({ length: rows - 1 }, (_, i) => fileLine(top + i));
    let shown = null;
    try {
      await waitFor(
        async () => {
          shown = await paneText(session, bufferId);
          return shown !== null && want.every((line, i) => shown[i] === line);
        },
        { what },
      );
    } catch (error) {
      assert.deepEqual(shown?.slice(0, rows - 1), want, what);
      throw error;
    }
  }

  it('shows the file at every position it is scrolled to', async () => {
    const page = rows - 1;
    let top = 1;
    const steps = [
      [' ', () => top + page, 'a page forward by space'],
      ['j', () => top + 1, 'a line forward'],
      ['j', () => top + 1, 'another line forward'],
      [ARROW_DOWN, () => top + 1, 'a line forward by the arrow'],
      ['k', () => top - 1, 'a line back (reverse index)'],
      [ARROW_UP, () => top - 1, 'a line back by the arrow'],
      ['b', () => top - page, 'a page back'],
      [PAGE_DOWN, () => top + page, 'a page forward by Page Down'],
      ['G', () => LINES - page + 1, 'the end'],
      ['k', () => top - 1, 'a line back from the end'],
      ['g', () => 1, 'the start'],
      ['5', null, ''],
      ['0', null, ''],
      ['j', () => top + 50, 'fifty lines forward'],
      ['2', null, ''],
      ['0', null, ''],
      ['k', () => top - 20, 'twenty lines back'],
    ];
    for (const [key, next, what] of steps) {
      await press(session, key);
      if (next === null) continue;
      top = next();
      await expectTopLine(top, `${what}: line ${top} on top`);
    }
    // The backend's own copy says the same.
    const snapshot = (await session.call('terminal_grid_snapshot', { profileId, bufferId })).payload;
    const first = snapshot.cells.slice(0, snapshot.cols).map((cell) => (cell.ch === 0 ? ' ' : String.fromCodePoint(cell.ch))).join('').trimEnd();
    assert.equal(first, fileLine(top));
  });
});
