// Combining marks in the terminal pane of the real window: a letter with an accent written after
// it shows in the pane as the accented letter, and a copied selection holds it whole.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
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

const paneRows = (session, bufferId) =>
  session.run(
    `const view = document.querySelector('.pane-view[data-thread-id="' + arguments[0] + '"] .xterm-rows');
     return view ? [...view.children].map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : null;`,
    bufferId,
  );

describe('terminal pane graphemes', () => {
  let driver;
  let session;
  let profileId;

  before(async () => {
    driver = await Driver.start(freshEnv('terminal-graphemes'));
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

  it('shows and copies e + U+0301 as é', async () => {
    const terminalPane = () =>
      session.run(`const view = document.querySelector('.pane[data-kind="terminal"] .pane-view');
                   return view && view.querySelector('.terminal-screen .xterm') ? view.dataset.threadId : null;`);
    const bufferId = await waitFor(
      async () => {
        const open = await terminalPane();
        if (open === null) await press(session, CONTROL, 't');
        return open;
      },
      { what: 'a terminal pane', intervalMs: 2000, timeoutMs: 30000 },
    );
    await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
    // The mark comes in a write of its own, after its base.
    await type(session, `clear; printf 'caf'; sleep 0.2; printf 'e'; sleep 0.2; printf '\\314\\201 ok\\n'`);
    await press(session, ENTER);
    const accented = 'cafe\u0301 ok';
    await waitFor(async () => (await paneRows(session, bufferId))?.includes(accented) ?? false, {
      what: 'the accented word in the pane',
    });
    assert.ok((await paneRows(session, bufferId)).map((row) => row.normalize('NFC')).includes('caf\u00e9 ok'));

    // Select All mirrors the selection into the field the system's copy reads.
    await session.run(
      `const screen = document.querySelector('.pane[data-kind="terminal"] .terminal-screen');
       const box = screen.getBoundingClientRect();
       screen.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 20 }));`,
    );
    await waitFor(
      () =>
        session.run(`const item = [...document.querySelectorAll('[role="menuitem"]')].find((node) => node.textContent.includes('Select All'));
                     if (!item) return false;
                     item.click();
                     return true;`),
      { what: 'the Select All item' },
    );
    const copied = await waitFor(
      async () => {
        const text = await session.run(`return document.querySelector('[data-testid="terminal-selection-mirror"]')?.value ?? ''`);
        return text.includes('ok') ? text : null;
      },
      { what: 'the selection in the copy field' },
    );
    assert.ok(copied.split('\n').includes(accented), JSON.stringify(copied));

  });
});
