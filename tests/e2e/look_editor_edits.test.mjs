// The look review of look_kit.mjs over the editor being worked in, in a window of its own: a dirty tab,
// the add-to-chat card, the context menu and the Markdown preview.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, CONTROL, SHIFT, ESCAPE, kAccount, kFilesScreen, openFilesChat, review, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the editor being worked in, in the real window', () => {
  const win = signedInWindow('lookeditoredits', 'editor-edits-driver-output.log');
  const kEditor = '[data-testid="editor-panel"]';
  const screen = kFilesScreen;
  const activeTab = () => win.session.run(`return document.querySelector(arguments[0] + ' [data-testid="file-tab"][aria-selected="true"] .file-tab-name')?.textContent ?? null`, kEditor);
  const openLink = (href) => win.session.run(`document.querySelector(arguments[0] + ' a.external-link[href="' + arguments[1] + '"]').click()`, screen, href);

  it('a dirty tab, the add-to-chat card and the Markdown preview', async () => {
    const { session } = win;
    await openFilesChat(session);
    await openLink('./src/a.ts#L1');
    await waitFor(async () => (await activeTab()) === 'a.ts', { what: 'the code tab', timeoutMs: 30000 });
    const lines = `${kEditor} .monaco-editor .view-lines`;
    // The editor's text takes a click once it is laid out.
    const clickText = () =>
      waitFor(() => session.click(lines).then(() => true, (error) => (error.webdriver === 'element not interactable' ? false : Promise.reject(error))), {
        what: "the editor's text to take a click",
      });
    // A line typed and not saved: the tab and the status show it.
    await clickText();
    await session.press(CONTROL, '\uE011');
    await session.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'typing', actions: [...'// draft'].flatMap((ch) => [{ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch }]) }],
    });
    await session.request('DELETE', '/actions');
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' [data-testid="editor-status"]')?.textContent`, kEditor)) === 'Unsaved changes', {
      what: 'the unsaved mark',
    });
    await review(session, 'editor-dirty-tab', { walk: false });
    // The dot is drawn only: the tab's name as assistive technology reads it says so.
    const tabName = await session.run(
      `window.axe.setup();
       try { return window.axe.commons.text.accessibleText(document.querySelector(arguments[0])); } finally { window.axe.teardown(); }`,
      `${kEditor} [data-testid="file-tab"][aria-selected="true"]`,
    );
    assert.match(tabName, /^a\.ts\W+Unsaved changes$/);
    // Two lines handed to the chat: the card above the composer.
    await clickText();
    await session.press(CONTROL, '\uE011');
    await session.press(SHIFT, '\uE015');
    await session.press(SHIFT, '\uE015');
    await session.press(CONTROL, SHIFT, 'c');
    await waitFor(() => session.present('[data-testid="editor-selection-card"]'), { what: 'the add-to-chat card' });
    await review(session, 'editor-add-to-chat', { walk: false });
    // The context menu, from a real right press inside the selection: it stays open with the editor's
    // entries and the selection's four. The editor draws it in a shadow root of its own.
    const menuEntries = () =>
      session.run(`return [...document.querySelectorAll('.shadow-root-host')].flatMap((host) =>
        [...(host.shadowRoot?.querySelectorAll('.monaco-menu .action-label[aria-label]') ?? [])].map((entry) => entry.getAttribute('aria-label')))`);
    const openMenu = async () => {
      const at = await session.run(`const box = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(box.left + 20), y: Math.round(box.top + 8) }`, lines);
      await session.request('POST', '/actions', {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [{ type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y }, { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }],
          },
        ],
      });
      await session.request('DELETE', '/actions');
      await waitFor(async () => (await menuEntries()).includes('Add to Chat'), { what: "the editor's context menu" });
    };
    await openMenu();
    // A moment later it is still there: nothing takes the focus back from it.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const entries = await menuEntries();
    for (const label of ['Edit with AI', 'Explain Code', 'Improve Code', 'Add to Chat', 'Copy']) assert.ok(entries.includes(label), `the context menu lacks ${label}: ${entries}`);
    // Back from the appearance control, the selection is made again before the press.
    const reopen = async () => {
      await clickText();
      await session.press(CONTROL, 'a');
      await openMenu();
    };
    await review(session, 'editor-context-menu', { walk: false, leave: () => session.press(ESCAPE), reach: reopen });
    await session.press(ESCAPE);
    await waitFor(async () => (await menuEntries()).length === 0, { what: 'the context menu to close' });
    await openLink('./notes.md');
    await waitFor(async () => (await activeTab()) === 'notes.md', { what: 'the notes tab', timeoutMs: 30000 });
    await session.click(`${kEditor} .file-tabs-preview`);
    await waitFor(() => session.present(`${kEditor} .markdown-preview h1`), { what: 'the Markdown preview', timeoutMs: 30000 });
    await review(session, 'editor-markdown-preview', { walk: false });
  });
});
