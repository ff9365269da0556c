// The page's shared listbox and tab sets in the real window, driven by key presses only: the chat's
// and the settings' model pickers opened by Enter on their button, walked by the arrows from their
// search field and chosen by Enter; the chat picker's providers and the workspaces by their arrows.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ENTER, ESCAPE, kAccount, kChat, kSettingsPanel, signedInWindow } from './look_kit.mjs';
import { ARROW_DOWN, ARROW_LEFT, tabsByKeys } from './keys_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe("the chat's model picker from the keyboard", () => {
  const win = signedInWindow('keyboard-primitives', 'keyboard-primitives-driver-output.log');
  const picker = '[role="dialog"][aria-label="Choose a model"]';
  const label = () => win.session.run(`return document.querySelector(arguments[0] + ' .model-picker-button')?.textContent ?? null`, kChat);

  it('opens by Enter, moves by the arrows and changes the model by Enter', async () => {
    const { session } = win;
    await session.openNewChat(kChat);
    await waitFor(async () => (await label()) !== null, { what: 'the model picker button' });
    const before = await label();
    await session.run(`document.querySelector(arguments[0] + ' .model-picker-button').focus()`, kChat);
    await session.press(ENTER);
    await waitFor(() => session.present(picker), { what: 'the model picker' });
    const search = `${picker} .model-picker-search`;
    await waitFor(() => session.run(`return document.activeElement === document.querySelector(arguments[0])`, search), { what: 'the focus in the search field' });
    await waitFor(() => session.run(`return document.querySelectorAll(arguments[0] + ' [role="option"]').length >= 3`, picker), { what: 'Auto and two models' });
    await session.press(ARROW_DOWN);
    await session.press(ARROW_DOWN);
    const active = await session.run(
      `const field = document.querySelector(arguments[0]);
       const option = document.getElementById(field.getAttribute('aria-activedescendant') ?? '');
       return option === null ? null : { name: option.querySelector('.model-name').textContent, index: [...option.parentElement.children].indexOf(option) };`,
      search,
    );
    assert.ok(active !== null, 'an option is active after the arrows');
    assert.equal(active.index, 1, 'the second option (after Auto) is active');
    await session.press(ENTER);
    await waitFor(async () => !(await session.present(picker)), { what: 'the picker closing' });
    await waitFor(async () => (await label()) === active.name, { what: `the button naming ${active.name}` });
    assert.notEqual(before, active.name);
  });

  it('does nothing on Enter while no model matches, and closes on Escape', async () => {
    const { session } = win;
    const before = await label();
    await session.run(`document.querySelector(arguments[0] + ' .model-picker-button').focus()`, kChat);
    await session.press(ENTER);
    await waitFor(() => session.present(picker), { what: 'the model picker' });
    for (const letter of 'zzqx') await session.press(letter);
    await waitFor(() => session.present(`${picker} .model-picker-empty`), { what: 'the empty list' });
    await session.press(ARROW_DOWN);
    await session.press(ENTER);
    assert.ok(await session.present(picker), 'the picker stays open');
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present(picker)), { what: 'the picker closing' });
    assert.equal(await label(), before);
  });

  it("moves over the picker's providers by the arrows", async () => {
    const { session } = win;
    await session.run(`document.querySelector(arguments[0] + ' .model-picker-button').focus()`, kChat);
    await session.press(ENTER);
    await waitFor(() => session.present(picker), { what: 'the model picker' });
    await tabsByKeys(session, `${picker} [role="tablist"][aria-label="Providers"]`);
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present(picker)), { what: 'the picker closing' });
  });

  it('the settings picker chooses the second match by the arrows and Enter, and gives the focus back', async () => {
    const { session } = win;
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'settings' }))`);
    await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="chat"]`), { what: 'the settings panel' });
    await session.click(`${kSettingsPanel} .settings-nav-item[data-section="chat"]`);
    const button = `${kSettingsPanel} .settings-model-picker-button`;
    const list = '.settings-model-picker-list[role="dialog"]';
    await waitFor(() => session.present(button), { what: 'the Default Model picker' });
    await session.run(`document.querySelector(arguments[0]).focus()`, button);
    await session.press(ENTER);
    await waitFor(() => session.present(list), { what: 'the settings picker' });
    const search = `${list} input[aria-label="Search models"]`;
    await waitFor(() => session.run(`return document.activeElement === document.querySelector(arguments[0])`, search), { what: 'the focus in its search field' });
    await waitFor(() => session.run(`return document.querySelectorAll(arguments[0] + ' [role="option"]').length >= 2`, list), {
      what: 'two models in the catalog',
      timeoutMs: 30000,
    });
    await session.press(ARROW_DOWN);
    await session.press(ARROW_DOWN);
    const active = await session.run(
      `const field = document.querySelector(arguments[0]);
       const option = document.getElementById(field.getAttribute('aria-activedescendant') ?? '');
       return option === null ? null : { name: option.querySelector('.model-name').textContent, index: [...option.parentElement.children].indexOf(option) };`,
      search,
    );
    assert.ok(active !== null, 'an option is active after the arrows');
    assert.equal(active.index, 1, 'the second match is active');
    await session.press(ENTER);
    await waitFor(async () => !(await session.present(list)), { what: 'the settings picker closing' });
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0]).textContent.trim()`, button)) === active.name, {
      what: `the button naming ${active.name}`,
    });
    await waitFor(() => session.run(`return document.activeElement === document.querySelector(arguments[0])`, button), { what: 'the focus back on the button' });
  });

  it('moves between the workspaces by the arrows', async () => {
    const { session } = win;
    const tabs = '[role="tablist"][aria-label="Workspaces"]';
    const state = () =>
      session.run(
        `const tabs = [...document.querySelectorAll(arguments[0] + ' [role="tab"]')];
         return { count: tabs.length, shown: tabs.find((t) => t.getAttribute('aria-selected') === 'true')?.textContent.trim() ?? null,
                  focused: tabs.includes(document.activeElement) ? document.activeElement.textContent.trim() : null };`,
        tabs,
      );
    // A second workspace to move from, added by its button from the keyboard; it shows at once.
    await session.run(`document.querySelector('button[aria-label="New workspace"]').focus()`);
    await session.press(ENTER);
    await waitFor(async () => (await state()).shown === '2', { what: 'workspace 2 shown' });
    await session.run(`document.querySelector(arguments[0] + ' [role="tab"][aria-selected="true"]').focus()`, tabs);
    await session.press(ARROW_LEFT);
    // The arrow shows workspace 1 with the focus on its tab; workspace 2, left without content, goes.
    await waitFor(async () => {
      const now = await state();
      return now.shown === '1' && now.focused === '1' && now.count === 1;
    }, { what: 'the arrow showing workspace 1' });
  });
});
