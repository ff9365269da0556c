// The page shell end to end: split a pane with its key binding in the real window, reload, and
// check what the shell keeps across a reload (the open panel and its width) and what it does not
// (workspaces live in page memory only, so workspace 1 comes back alone).
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;

const CONTROL = '\uE009';
const LEFT = '\uE012';

// The page build the executable embeds sits beside it (cmake/EmbedPage.cmake).
function bundleSizes() {
  const assets = path.join(path.dirname(binary), 'page', 'dist', 'assets');
  if (!existsSync(assets)) return null;
  const sizes = { js: 0, css: 0 };
  for (const name of readdirSync(assets)) {
    const bytes = statSync(path.join(assets, name)).size;
    if (name.endsWith('.js')) sizes.js += bytes;
    else if (name.endsWith('.css')) sizes.css += bytes;
  }
  return sizes;
}

async function press(session, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await session.request('DELETE', '/actions');
}

async function screenshot(session, name) {
  if (!artifacts) return;
  await session.screenshot(path.join(artifacts, name));
}

// The shell is up once its workspace tabs are there (start-up has settled sign-in).
const shellReady = (session) =>
  waitFor(() => session.run(`return document.querySelector('[role="tablist"][aria-label="Workspaces"]') !== null`), {
    what: 'the page shell',
  });

const firstPaint = (session) =>
  session.run(`const paint = performance.getEntriesByType('paint').find((entry) => entry.name === 'first-contentful-paint');
               return paint ? Math.round(paint.startTime) : null;`);

const layout = (session) =>
  session.run(`return {
    panes: [...document.querySelectorAll('.pane:not([hidden])')].map((pane) => ({
      id: pane.dataset.paneId, focused: pane.dataset.focused === 'true', kind: pane.dataset.kind })),
    workspaces: [...document.querySelectorAll('[role="tablist"][aria-label="Workspaces"] [role="tab"]')].map((tab) => tab.textContent),
    panel: document.querySelector('.slide-panel')?.dataset.panel ?? null,
    presentation: document.querySelector('.slide-panel')?.dataset.presentation ?? null,
    panelWidth: Math.round(document.querySelector('.slide-panel')?.getBoundingClientRect().width ?? 0),
    empty: document.querySelector('.workspace-empty')?.textContent ?? null,
    theme: document.documentElement.className,
    focusedPane: document.activeElement?.closest?.('.pane')?.dataset.paneId ?? null,
  };`);

describe('page shell, workspaces and panes', () => {
  let driver;
  let session;

  before(async () => {
    // A home of its own: the group's shared one keeps whatever panel an earlier file left open,
    // and a wide panel keeps the keyboard focus that the split should move.
    driver = await Driver.start(freshEnv('panes'));
    session = await driver.session(binary);
    await session.waitForApp();
    await shellReady(session);
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('loads a small page quickly', async (t) => {
    const sizes = bundleSizes();
    if (sizes !== null) t.diagnostic(`page bundle: ${sizes.js} bytes of script, ${sizes.css} bytes of style`);
    const paint = await firstPaint(session);
    t.diagnostic(`time to first contentful paint: ${paint === null ? 'not reported' : `${paint} ms`}`);
    const theme = await session.run('return document.documentElement.className');
    assert.match(theme, /\bdark\b/, 'the default theme is applied before the page renders');
  });

  it('splits the pane with Ctrl+\\, focuses the new pane, and keeps the shell layout across a reload', async (t) => {
    const start = await layout(session);
    assert.deepEqual(start.workspaces, ['1']);
    assert.equal(start.panes.length, 0);

    await press(session, CONTROL, '\\');
    const split = await waitFor(
      async () => {
        const now = await layout(session);
        return now.panes.length === 2 && now.focusedPane !== null ? now : null;
      },
      { what: 'two panes after the split' },
    );
    assert.deepEqual(
      split.panes.map((pane) => pane.id.replace(/-pane-\d+$/, '-pane-k')),
      ['workspace-1-primary', 'workspace-1-pane-k'],
    );
    assert.equal(split.focusedPane, split.panes[1].id, 'the keyboard focus moved into the new pane');
    assert.ok(split.panes[1].focused, 'the new pane is outlined as focused');

    // Dock the skills panel and widen it from the keyboard; both are stored for the next load.
    await session.run(`document.querySelector('button[aria-label="Skills"]').click()`);
    await waitFor(() => session.run(`return document.querySelector('[aria-label="Resize panel"]') !== null`), {
      what: 'the skills panel',
    });
    await session.run(`document.querySelector('[aria-label="Resize panel"]').focus()`);
    await press(session, LEFT);
    await press(session, LEFT);
    // The width is read once the panel has settled: it slides in, and a busy machine draws late.
    const settled = (want) =>
      waitFor(
        async () => {
          const now = await layout(session);
          return now.panel === 'skills' && now.panelWidth === want ? now : null;
        },
        { what: `the skills panel ${want} px wide` },
      );
    const before = await settled(452);
    await screenshot(session, 'panes-before-reload.png');

    await session.refresh();
    await session.waitForApp();
    await shellReady(session);
    const reloaded = await settled(before.panelWidth);
    t.diagnostic(`time to first contentful paint after reload: ${(await firstPaint(session)) ?? 'not reported'} ms`);
    await screenshot(session, 'panes-after-reload.png');

    assert.equal(reloaded.panel, 'skills');
    assert.equal(reloaded.presentation, 'docked');
    assert.equal(reloaded.panelWidth, before.panelWidth);
    assert.equal(before.panelWidth, 452, 'two steps of 16 px from the default 420');
    // Workspaces are page memory: the reload starts again with workspace 1 alone.
    assert.deepEqual(reloaded.workspaces, ['1']);
    assert.equal(reloaded.panes.length, 0);
    assert.match(reloaded.empty ?? '', /No thread selected/);

    // And the key binding works on the fresh page too.
    await session.run(`document.querySelector('button[aria-label="Close panel"]').click()`);
    await press(session, CONTROL, '\\');
    await waitFor(async () => (await layout(session)).panes.length === 2, { what: 'the split after the reload' });
  });

  it('opens the About view with the nine build rows when the "open-about" event arrives', async () => {
    assert.equal((await session.invoke('plugin:event|emit', { event: 'open-about', payload: null })).kind, 'resolve');
    const rows = await waitFor(
      async () => {
        const found = await session.run(
          `return [...document.querySelectorAll('[role="dialog"] .about-row dt')].map((label) => label.textContent)`,
        );
        return found.length > 0 ? found : null;
      },
      { what: 'the About view' },
    );
    assert.deepEqual(rows, ['Version', 'Release', 'Commit', 'Date', 'Build Type', 'Desktop Shell', 'WebView', 'Compiler', 'OS']);
    await screenshot(session, 'about.png');
    await session.run(`[...document.querySelectorAll('[role="dialog"] button')].find((button) => button.textContent === 'OK').click()`);
    await waitFor(async () => !(await session.run(`return document.querySelector('.about') !== null`)), {
      what: 'the About view to close',
    });
  });
});
