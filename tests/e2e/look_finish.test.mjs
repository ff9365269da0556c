// The finished look in the real window: a highlighted code reply in both appearances, the New menu,
// a dialog over the window and the narrow window, each through the review of look_kit.mjs. The
// remaining settings sections, and sign-in with a shortcut being recorded, have files of their own
// (look_sections, look_signin).
import assert from 'node:assert/strict';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import {
  artifacts,
  control,
  ENTER,
  TAB,
  ESCAPE,
  kSizes,
  kAccount,
  kChat,
  chooseTheme,
  settled,
  review,
  signedInWindow,
  kSettingsPanel,
  sse,
  delta,
  stop,
} from './look_kit.mjs';

// The account the windows sign in with, known to this file's stand-in.
before(() => control('POST', '/test/accounts', kAccount));

// A real press at a point of the window, as a pointer gives it.
async function pressAt(session, x, y) {
  await session.request('POST', '/actions', {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
  await session.request('DELETE', '/actions');
}

// What a fenced block draws: its box, header row, language, Copy and its icon, and the colours of
// two token kinds against the code's ground.
const kCodeBlockScript = `
  const block = [...document.querySelectorAll(arguments[0] + ' .code-block-wrapper')].at(-1);
  if (!block) return null;
  const box = (element) => { const r = element.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  const header = block.querySelector('.code-block-header');
  const lang = block.querySelector('.code-block-lang');
  const copy = block.querySelector('.code-copy-btn');
  const icon = copy.querySelector('svg');
  const word = copy.querySelector('span');
  const pre = block.querySelector('pre');
  const ground = getComputedStyle(pre).backgroundColor;
  const colour = (selector) => { const token = block.querySelector(selector); return token ? getComputedStyle(token).color : null; };
  return {
    block: box(block), header: box(header), lang: box(lang), copy: box(copy), icon: box(icon), word: box(word), pre: box(pre),
    ground, text: getComputedStyle(pre).color,
    keyword: colour('.hljs-keyword'), string: colour('.hljs-string'),
  };`;

function rgb(text) {
  const [r, g, b] = text.match(/[\d.]+/g).map(Number);
  return [r, g, b];
}

function contrast(a, b) {
  const lum = (colour) => {
    const [r, g, b] = rgb(colour).map((channel) => {
      const v = channel / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [high, low] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const inside = (outer, inner) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

describe('the finished look in the real window', () => {
  const win = signedInWindow('lookfinish', 'finish-driver-output.log');

  it('a fenced reply is one box, its language left, Copy right, two token kinds in colours of their own at 4.5:1', async () => {
    const { session } = win;
    await session.openNewChat(kChat);
    await control('POST', '/test/chat-answers', {
      chunks: sse(delta('Here is a greeting:\n\n```python\n'), delta('def greet(name):\n    return "Hello, " + name\n```\n'), stop),
    });
    await session.typeInto(`${kChat} textarea`, 'How do I greet someone in Python?');
    await session.press(ENTER);
    await waitFor(() => session.run(`return !!document.querySelector(arguments[0] + ' .message-assistant .code-block-wrapper .hljs-keyword')`, kChat), {
      what: 'the highlighted code block',
      timeoutMs: 30000,
    });
    for (const theme of ['dark', 'light']) {
      await chooseTheme(session, theme);
      await settled(session);
      const drawn = await session.run(kCodeBlockScript, kChat);
      assert.ok(drawn, 'no code block');
      assert.ok(inside(drawn.block, drawn.header) && inside(drawn.block, drawn.pre), `${theme}: the header and code are not in one box: ${JSON.stringify(drawn)}`);
      assert.ok(drawn.header.bottom <= drawn.pre.top + 0.5, `${theme}: the header is not above the code`);
      assert.ok(drawn.lang.right <= drawn.copy.left, `${theme}: the language is not left of Copy`);
      assert.ok(drawn.copy.right >= drawn.header.right - 24, `${theme}: Copy is not at the right`);
      assert.ok(drawn.icon.right <= drawn.word.left + 0.5 && Math.abs(drawn.icon.top + drawn.icon.bottom - drawn.word.top - drawn.word.bottom) < 8, `${theme}: the icon is not beside its word`);
      assert.ok(drawn.keyword && drawn.string, `${theme}: no keyword or string token`);
      assert.notEqual(drawn.keyword, drawn.string, `${theme}: keyword and string share a colour`);
      assert.notEqual(drawn.keyword, drawn.text, `${theme}: keywords are in the text colour`);
      for (const kind of ['keyword', 'string']) {
        const ratio = contrast(drawn[kind], drawn.ground);
        assert.ok(ratio >= 4.5, `${theme}: ${kind} ${drawn[kind]} on ${drawn.ground} is ${ratio.toFixed(2)}:1`);
      }
      if (artifacts) {
        await session.run(`[...document.querySelectorAll(arguments[0] + ' .code-block-wrapper')].at(-1).scrollIntoView({ block: 'center' })`, kChat);
        await session.screenshot(path.join(artifacts, 'look', `code-block-${theme}.png`));
      }
    }
    await chooseTheme(session, 'dark');
    await review(session, 'chat-code-block');
  });

  it('the New menu closes on Escape and on a press outside, the focus back on New', async () => {
    const { session } = win;
    const menu = '[data-testid="new-menu"]';
    const open = async () => {
      await session.click('[data-testid="new-menu-button"]');
      await waitFor(() => session.present(menu), { what: 'the New menu' });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(menu)), { what: 'the menu closing' });
    };
    await open();
    await review(session, 'new-menu', { walk: false, leave, reach: open });
    await leave();
    await open();
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present(menu)), { what: 'the menu closing on Escape' });
    assert.equal(await session.run(`return document.activeElement?.dataset.testid ?? null`), 'new-menu-button');
    await session.click('[data-testid="new-menu-button"]');
    await waitFor(() => session.present(menu), { what: 'the New menu again' });
    const { x, y } = await session.run(`const r = document.querySelector('.main-area').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    await pressAt(session, x, y);
    await waitFor(async () => !(await session.present(menu)), { what: 'the menu closing on a press outside' });
  });

  it('a dialog covers the window: the title bar is under its backdrop, Tab stays inside, the sidebar takes no press', async () => {
    const { session } = win;
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${kSettingsPanel} .settings-reset-all`), { what: 'the settings panel' });
    const dialog = '[role="alertdialog"][aria-label="Reset All Settings?"]';
    const confirm = async () => {
      await session.click(`${kSettingsPanel} .settings-reset-all`);
      await waitFor(() => session.present(dialog), { what: 'the Reset All confirmation' });
    };
    await confirm();
    await settled(session);
    const over = await session.run(`
      const bar = document.querySelector('.title-bar').getBoundingClientRect();
      const hit = document.elementFromPoint(bar.left + 40, bar.top + bar.height / 2);
      return { layer: hit?.closest('#dialog-layer') !== null, backdrop: getComputedStyle(document.querySelector('.modal-layer')).backgroundColor,
               shellInert: document.getElementById('root').inert };`);
    assert.ok(over.layer, 'the point over the title bar is not the backdrop');
    assert.ok(over.shellInert, 'the shell behind the dialog is not inert');
    const alpha = Number(over.backdrop.match(/[\d.]+/g)[3] ?? 1);
    assert.ok(alpha >= 0.4, `the backdrop hardly dims: ${over.backdrop}`);
    for (let step = 0; step < 6; step++) {
      await session.press(TAB);
      assert.ok(await session.run(`return document.activeElement?.closest(arguments[0]) !== null`, dialog), `Tab left the dialog at step ${step}`);
    }
    const cancel = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(dialog)), { what: 'the confirmation cancelled' });
    };
    await review(session, 'settings-reset-all', { walk: false, leave: cancel, reach: confirm });
    // A press over the sidebar lands on the backdrop, which cancels this confirmation; the sidebar
    // under it gets nothing.
    const threads = await session.run(`
      const r = document.querySelector('.thread-sidebar').getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      return { x, y, layer: document.elementFromPoint(x, y)?.closest('#dialog-layer') !== null, active: document.querySelector('.thread-row[aria-current], .thread-row[data-active="true"]')?.outerHTML ?? null };`);
    assert.ok(threads.layer, 'the point over the sidebar is not the backdrop');
    await pressAt(session, threads.x, threads.y);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the backdrop cancelling the confirmation' });
    const after = await session.run(`return { focusInSidebar: document.activeElement?.closest('.thread-sidebar') !== null,
      active: document.querySelector('.thread-row[aria-current], .thread-row[data-active="true"]')?.outerHTML ?? null };`);
    assert.equal(after.focusInSidebar, false, 'the press reached the sidebar');
    assert.equal(after.active, threads.active, 'the press changed the sidebar');
    await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
  });

  it('at 800×600 the chat header is one row and every settings section keeps its controls inside the body', async () => {
    const { session } = win;
    await session.setRect(kSizes[1]);
    try {
      await settled(session);
      const rows = await session.run(`
        const header = document.querySelector(arguments[0] + ' .chat-header');
        const boxes = [...header.querySelectorAll('button')].filter((c) => c.getClientRects().length > 0).map((c) => c.getBoundingClientRect());
        // One row: every control's box spans the middle of the first one's.
        const middle = boxes[0].top + boxes[0].height / 2;
        return { count: boxes.length, rows: boxes.filter((b) => b.top > middle || b.bottom < middle).length === 0 ? 1 : 2,
                 height: header.getBoundingClientRect().height, tallest: Math.max(...boxes.map((b) => b.height)), lines: boxes.filter((b) => b.height > 40).length };`, kChat);
      assert.ok(rows.count > 0 && rows.rows === 1 && rows.lines === 0, `the chat header is not one row: ${JSON.stringify(rows)}`);
      // Its height is its row's, however short the chat under it.
      assert.ok(rows.height <= rows.tallest + 24, `the chat header grows past its row: ${JSON.stringify(rows)}`);
      await session.click('button[aria-label="Settings"]');
      await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item`), { what: 'the settings panel' });
      const ids = await session.run(`return [...document.querySelectorAll(arguments[0] + ' .settings-nav-item')].map((b) => b.dataset.section)`, kSettingsPanel);
      const outside = [];
      for (const id of ids) {
        // The folded nav is one row that scrolls sideways, past what WebDriver's press reaches.
        await session.run(`document.querySelector(arguments[0]).click()`, `${kSettingsPanel} .settings-nav-item[data-section="${id}"]`);
        await waitFor(() => session.present(`${kSettingsPanel} .settings-body[data-settings-section="${id}"]`), { what: `the ${id} section` });
        await session.runAsync(`setTimeout(() => done(true), 200);`);
        const cut = await session.run(`
          const body = document.querySelector(arguments[0] + ' .settings-body').getBoundingClientRect();
          return [...document.querySelectorAll(arguments[0] + ' .settings-body button, ' + arguments[0] + ' .settings-body input, ' + arguments[0] + ' .settings-body select, ' + arguments[0] + ' .settings-body [role="radio"]')]
            .filter((e) => e.getClientRects().length > 0)
            .filter((e) => { const r = e.getBoundingClientRect(); return r.right > body.right + 1 || r.left < body.left - 1; })
            .map((e) => (e.textContent.trim() || e.getAttribute('aria-label') || e.outerHTML).slice(0, 60));`, kSettingsPanel);
        if (cut.length > 0) outside.push({ id, cut });
      }
      assert.deepEqual(outside, [], 'controls past the section body at 800×600');
      await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
    } finally {
      await session.setRect(kSizes[0]);
    }
  });
});
