// Keyboard walks over the page's shared primitives in the real window, by WebDriver key presses only:
// a dialog opened by Enter on its opener takes the focus in, keeps Tab inside, closes on Escape and
// gives the focus back; a tab set moves by its arrows. The opener is focused by script, as a user
// would reach it by Tab: the walk under test starts there.
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';

export const ARROW_LEFT = '\uE012';
export const ARROW_UP = '\uE013';
export const ARROW_RIGHT = '\uE014';
export const ARROW_DOWN = '\uE015';
const ENTER = '\uE007';
const TAB = '\uE004';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';

const kMark = 'data-keys-walk';

// Marks the first element under `scope` matching `selector` whose text starts with `text` (or the
// first match without a text), so the walk can name it by a selector.
export async function markOpener(session, scope, selector, text = null) {
  const found = await session.run(
    `for (const el of document.querySelectorAll('[' + arguments[3] + ']')) el.removeAttribute(arguments[3]);
     const el = [...document.querySelectorAll(arguments[0] + ' ' + arguments[1])].find((e) => arguments[2] === null || e.textContent.trim().startsWith(arguments[2]));
     if (!el) return false;
     el.setAttribute(arguments[3], '');
     return true;`,
    scope,
    selector,
    text,
    kMark,
  );
  assert.ok(found, `no ${selector} ${text ?? ''} under ${scope}`);
  return `[${kMark}]`;
}

const focusIsIn = (session, selector) =>
  session.run(`return document.querySelector(arguments[0])?.contains(document.activeElement) ?? false`, selector);

export async function dialogByKeys(session, { opener, dialog, presses = 8, openTimeoutMs = 10000 }) {
  await waitFor(() => session.present(opener), { what: `the opener of ${dialog}` });
  await session.run(`document.querySelector(arguments[0]).focus()`, opener);
  await session.press(ENTER);
  await waitFor(() => session.present(dialog), { what: `${dialog} opened by Enter`, timeoutMs: openTimeoutMs });
  await waitFor(() => focusIsIn(session, dialog), { what: `the focus inside ${dialog}` });
  for (let step = 0; step < presses; step++) {
    await session.press(TAB);
    assert.equal(await focusIsIn(session, dialog), true, `Tab ${step + 1} left ${dialog}`);
  }
  await session.press(SHIFT, TAB);
  assert.equal(await focusIsIn(session, dialog), true, `Shift+Tab left ${dialog}`);
  await session.press(ESCAPE);
  await waitFor(async () => !(await session.present(dialog)), { what: `${dialog} closed by Escape` });
  await waitFor(() => session.run(`return document.activeElement === document.querySelector(arguments[0])`, opener), {
    what: `the focus back on the opener of ${dialog}`,
  });
}

// The tab set's arrows: from the shown tab, the next arrow shows the next enabled tab (round from the
// last to the first) and moves the focus there; the previous arrow comes back.
export async function tabsByKeys(session, list) {
  await waitFor(() => session.present(`${list} [role="tab"][aria-selected="true"]`), { what: `the tab set ${list}` });
  const vertical = (await session.run(`return document.querySelector(arguments[0]).getAttribute('aria-orientation')`, list)) === 'vertical';
  const state = () =>
    session.run(
      `const tabs = [...document.querySelectorAll(arguments[0] + ' [role="tab"]')];
       return { shown: tabs.findIndex((t) => t.getAttribute('aria-selected') === 'true'), focused: tabs.indexOf(document.activeElement),
                enabled: tabs.map((t) => !t.disabled && t.getAttribute('aria-disabled') !== 'true') };`,
      list,
    );
  const start = await state();
  // The arrows go round: past the last tab comes the first.
  const after = start.enabled.findIndex((on, at) => on && at > start.shown);
  const next = after >= 0 ? after : start.enabled.findIndex((on) => on);
  assert.ok(next >= 0 && next !== start.shown, `${list} has no other enabled tab`);
  await session.run(`document.querySelector(arguments[0] + ' [role="tab"][aria-selected="true"]').focus()`, list);
  await session.press(vertical ? ARROW_DOWN : ARROW_RIGHT);
  await waitFor(async () => {
    const now = await state();
    return now.shown === next && now.focused === next;
  }, { what: `the arrow showing tab ${next + 1} of ${list}` });
  await session.press(vertical ? ARROW_UP : ARROW_LEFT);
  await waitFor(async () => {
    const now = await state();
    return now.shown === start.shown && now.focused === start.shown;
  }, { what: `the arrow back on tab ${start.shown + 1} of ${list}` });
}
