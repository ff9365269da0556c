// The page's shared listbox in the real window, driven by key presses only: the chat's model picker
// opened by Enter on its button, walked by the arrows from its search field and chosen by Enter.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ENTER, ESCAPE, kAccount, kChat, signedInWindow } from './look_kit.mjs';

const ARROW_DOWN = '\uE015';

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
});
