// The layout in the real window: Settings' section body scrolls by the wheel (real X wheel events
// over it) and by the keys once focused, its nav unmoved, and the folded nav row by the wheel; at 800×600 the docked Skills panel leaves
// the chat its room, the sidebar folded first, a resize below the panel's minimum stays at it, and
// the sidebar comes back once the panel closes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, kAccount, kChat, kSettingsPanel, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

const kPageDown = '\uE00F';
const kArrowRight = '\uE014';
const xdotool = (...args) => execFileSync('xdotool', args.map(String));

describe('the layout', () => {
  const win = signedInWindow('layout', 'layout-driver-output.log');

  // No window manager: the keyboard focus follows the pointer, kept inside the window as it resizes.
  async function sizeTo(size) {
    const rect = await win.session.setRect(size);
    xdotool('mousemove', rect.x + rect.width - 3, Math.round(rect.y + rect.height / 2));
  }

  // The pointer goes where the page says it is: the window's rect and its page's origin may differ
  // by its frame, so the origin is read back from two moves a known step apart. The web view also sends
  // moves of its own at the pointer's last place (after a scroll, to update the hover), and may fold
  // two moves into one: a reading counts only as the second of a pair one step apart, and the pointer
  // counts as placed once the page's last move lands on the element.
  async function pointInto(selector) {
    const { session } = win;
    const kStep = 7;
    await session.run(
      `window.__layoutMoves = [];
       if (!window.__layoutListening) {
         window.__layoutListening = true;
         document.addEventListener('mousemove', (e) => window.__layoutMoves.push({ at: [e.clientX, e.clientY], target: e.target }));
       }`,
    );
    await waitFor(
      async () => {
        const { value: rect } = await session.request('GET', '/window/rect');
        const [x, y] = [Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height / 2)];
        await session.run('window.__layoutMoves = []');
        xdotool('mousemove', x, y);
        xdotool('mousemove', x + kStep, y + kStep);
        const paired = () =>
          session.run(
            `const moves = window.__layoutMoves;
             for (let i = 1; i < moves.length; i++) {
               const [a, b] = [moves[i - 1].at, moves[i].at];
               if (b[0] - a[0] === arguments[0] && b[1] - a[1] === arguments[0]) return b;
             }
             return null;`,
            kStep,
          );
        const seen = await waitFor(paired, { what: 'two moves seen by the page', timeoutMs: 2000 }).catch(() => null);
        if (seen === null) return null;
        const box = await session.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`, selector);
        xdotool('mousemove', Math.round(x + kStep + box.x - seen[0]), Math.round(y + kStep + box.y - seen[1]));
        const over = () => session.run(`const last = window.__layoutMoves.at(-1); return last?.target instanceof Element && last.target.closest(arguments[0]) !== null;`, selector);
        return waitFor(over, { what: 'the pointer over the element', timeoutMs: 2000 }).catch(() => null);
      },
      { what: `the pointer over ${selector}` },
    );
  }

  // The section body's last control, whether it lies wholly inside the body's box, and where the nav is.
  const kBody = `${kSettingsPanel} .settings-body`;
  const readout = () =>
    win.session.run(
      `const body = document.querySelector(arguments[0]);
       const controls = [...body.querySelectorAll('button, input, select, textarea, a[href], [tabindex="0"]')].filter((e) => e.getClientRects().length > 0 && !e.closest('[hidden], details:not([open]) > :not(summary)'));
       const last = controls[controls.length - 1];
       const b = body.getBoundingClientRect();
       const r = last.getBoundingClientRect();
       const nav = document.querySelector(arguments[1]).getBoundingClientRect();
       return { inView: r.top >= b.top - 1 && r.bottom <= b.bottom + 1, overflows: body.scrollHeight > body.clientHeight + 4, scrollTop: body.scrollTop, nav: [nav.x, nav.y, nav.width, nav.height], panelScroll: document.querySelector(arguments[2]).scrollTop };`,
      kBody,
      `${kSettingsPanel} .settings-nav`,
      `${kSettingsPanel} .panel-body`,
    );

  it("scrolls each long section's body by the wheel and by the keys, the nav holding still", async () => {
    const { session } = win;
    await sizeTo({ width: 800, height: 600 });
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(kSettingsPanel), { what: 'the settings panel' });
    for (const id of ['keys', 'api-access', 'indexing']) {
      const entry = `${kSettingsPanel} .settings-nav-item[data-section="${id}"]`;
      await waitFor(() => session.run(`const e = document.querySelector(arguments[0]); return e !== null && e.getClientRects().length > 0;`, entry), { what: `the ${id} entry` });
      // In the narrow fold the entry may sit past the row's scrolled edge: pressed as a script would.
      await session.run(`document.querySelector(arguments[0]).click()`, entry);
      await waitFor(() => session.present(`${kBody}[data-settings-section="${id}"]`), { what: `the ${id} section` });
      // Its lists come from the backend after it mounts: the section is long once it holds still.
      await waitFor(async () => ((await readout()).overflows ? true : null), { what: `the ${id} section taller than its pane` });
      // The panel slides in: the nav's place counts once it is at rest.
      await waitFor(() => session.run(`return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)`), { what: 'the panel at rest' });
      // Late arrivals (a list, its styles) may still settle the layout: the nav's place counts once two
      // readings a couple of frames apart agree.
      let start = await readout();
      await waitFor(
        async () => {
          await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
          const now = await readout();
          const still = JSON.stringify(now.nav) === JSON.stringify(start.nav);
          start = now;
          return still;
        },
        { what: `the ${id} section's layout at rest` },
      );
      assert.equal(start.inView, false, `${id}: the last control shows before any scroll`);

      // The wheel, over the body.
      await pointInto(kBody);
      await waitFor(
        async () => {
          xdotool('click', '--repeat', 5, '--delay', 20, 5);
          const now = await readout();
          return now.inView ? now : null;
        },
        { what: `the wheel bringing ${id}'s last control into view`, timeoutMs: 20000 },
      );
      const wheeled = await readout();
      assert.deepEqual(wheeled.nav, start.nav, `${id}: the nav moved with the wheel`);
      assert.equal(wheeled.panelScroll, 0, `${id}: the panel's own body scrolled`);

      // The keys, once the body has the focus.
      await session.run(`const body = document.querySelector(arguments[0]); body.scrollTop = 0; body.focus();`, kBody);
      assert.equal(await session.run(`return document.activeElement === document.querySelector(arguments[0])`, kBody), true, `${id}: the body takes the focus`);
      await waitFor(
        async () => {
          await session.press(kPageDown);
          const now = await readout();
          return now.inView ? now : null;
        },
        { what: `PageDown bringing ${id}'s last control into view`, timeoutMs: 20000 },
      );
      const keyed = await readout();
      assert.deepEqual(keyed.nav, start.nav, `${id}: the nav moved with the keys`);
      assert.equal(keyed.panelScroll, 0, `${id}: the panel's own body scrolled by the keys`);
    }

    // The folded nav is one row: the wheel over it moves it sideways to its last entry, and the
    // current section is kept in it.
    const row = `${kSettingsPanel} .settings-nav ul`;
    const lastEntry = () =>
      session.run(
        `const row = document.querySelector(arguments[0]); const items = row.querySelectorAll('.settings-nav-item');
         const r = row.getBoundingClientRect(); const last = items[items.length - 1].getBoundingClientRect();
         const current = row.querySelector('[aria-current="page"]').getBoundingClientRect();
         return { sideways: row.scrollWidth > row.clientWidth, lastInView: last.right <= r.right + 1, currentInView: current.left >= r.left - 1 && current.right <= r.right + 1 };`,
        row,
      );
    const folded = await lastEntry();
    assert.equal(folded.sideways, true);
    assert.equal(folded.currentInView, true);
    await session.run(`document.querySelector(arguments[0]).scrollLeft = 0`, row);
    await pointInto(row);
    await waitFor(
      async () => {
        xdotool('click', '--repeat', 5, '--delay', 20, 5);
        return (await lastEntry()).lastInView ? true : null;
      },
      { what: "the wheel bringing the nav row's last entry into view", timeoutMs: 20000 },
    );
    await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kSettingsPanel)), { what: 'the settings panel closed' });
  });

  const kSkills = '.slide-panel[data-panel="skills"]';
  const measure = () =>
    win.session.run(
      `const screen = document.querySelector(arguments[0]);
       const area = screen.querySelector('textarea');
       const style = getComputedStyle(area);
       const context = document.createElement('canvas').getContext('2d');
       context.font = style.font;
       const room = area.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
       const panel = document.querySelector(arguments[1])?.getBoundingClientRect();
       return { chat: screen.getBoundingClientRect().width, placeholder: context.measureText(area.placeholder).width, room, panel: panel?.width ?? 0, sidebar: document.querySelector('.thread-sidebar').getBoundingClientRect().width };`,
      kChat,
      kSkills,
    );
  const openSkills = async () => {
    await sizeTo({ width: 800, height: 600 });
    if (!(await win.session.present(kSkills))) await win.session.click('button[aria-label="Skills"]');
    return waitFor(
      async () => {
        const now = await measure();
        return now.panel > 0 ? now : null;
      },
      { what: 'the docked panel drawn' },
    );
  };

  it('leaves the chat its room at 800×600 with Skills docked; a resize below the minimum stays at it', async () => {
    const { session } = win;
    await sizeTo({ width: 800, height: 600 });
    await session.openNewChat(kChat);
    const shown = await openSkills();
    assert.ok(shown.chat >= 420, `the chat column is ${shown.chat} px: ${JSON.stringify(shown)}`);
    // The sidebar folded to its strip first.
    assert.ok(shown.sidebar < 100, JSON.stringify(shown));

    // The separator's keys past the minimum: the panel stays at it, the chat keeps its room.
    await session.run(`document.querySelector(arguments[0]).focus()`, `${kSkills} .panel-resize`);
    for (let step = 0; step < 12; step++) await session.press(kArrowRight);
    const narrowest = await measure();
    assert.equal(Math.round(narrowest.panel), 320, JSON.stringify(narrowest));
    assert.ok(narrowest.chat >= 420, JSON.stringify(narrowest));
  });

  // In a 420 px column the composer's controls beside its text area would leave it 234 px of the
  // placeholder's 285: they move under it.
  it("keeps the composer's placeholder on one line beside Skills at 800×600", async () => {
    const shown = await openSkills();
    assert.ok(shown.placeholder <= shown.room, `the placeholder needs ${shown.placeholder} px of ${shown.room}: ${JSON.stringify(shown)}`);
  });

  it('closes Skills and gives the sidebar back', async () => {
    const { session } = win;
    await openSkills();
    await session.click('button[aria-label="Skills"]');
    await waitFor(async () => !(await session.present(kSkills)), { what: 'the skills panel closed' });
    await sizeTo({ width: 1200, height: 775 });
    const sidebar = await session.run(`return document.querySelector('.thread-sidebar').getBoundingClientRect().width`);
    assert.ok(sidebar > 200, `the sidebar is ${sidebar} px`);
  });
});
