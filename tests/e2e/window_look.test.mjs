// The look of what surrounds the page in the real window, signed in against the stand-in: the
// toolkit's own menu bar, pop-ups and message boxes follow the page's theme (their pixels read from
// the X server), the mission form names this platform's keys, the composer has one send control, the
// context gauge is labelled, title-bar tooltips close, and the terminal's padded grid is the size its
// shell is told.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { chooseTheme, control, CONTROL, currentTheme, ENTER, kAccount, signedInWindow } from './look_kit.mjs';
import { geometry, giveFocusBack, groundLuminance, keyTo, keyToGrab, menuBar, middleOf, newWindow, openWindowMenu, pointerTo, visibleWindows } from './native_pixels.mjs';
import { freshEnv, waitFor } from './webdriver.mjs';

before(() => control('POST', '/test/accounts', kAccount));

const kConversation = '10010010-0000-4000-8000-0000000001f6';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kDark = 0.35;
const kLight = 0.65;

describe('the window around the page', () => {
  const win = signedInWindow('windowlook', 'window-look-driver-output.log');

  before(async () => {
    const { session } = win;
    const project = path.join(freshEnv('windowlook-project').HOME, 'notes');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kConversation, title: 'Notes', projectRoot: project });
    await session.saveMessages(
      ['How long is the list?', 'It has twelve entries.'].map((content, index) => ({
        id: `look-${index}`,
        conversationId: kConversation,
        role: index === 0 ? 'user' : 'assistant',
        content,
        model: null,
        timestamp: Date.now() - 1000 + index,
        metadata: null,
        provider: null,
      })),
    );
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the chat in the sidebar', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat screen', timeoutMs: 30000 });
  });

  // The toolkit's menu bar and a pop-up of it (the web view opens no <select> pop-up under
  // WebDriver; it is the same toolkit menu), and a message box of the dialog command.
  async function nativeGrounds(session) {
    const bar = await groundLuminance(await menuBar(session));
    const popup = await openWindowMenu(session);
    const menu = await groundLuminance({ x: popup.x + 2, y: popup.y + 2, width: popup.width - 4, height: popup.height - 4 });
    await keyToGrab('Escape');
    await waitFor(async () => !(await visibleWindows()).has(popup.id), { what: 'the pop-up to close' });

    const before = await visibleWindows();
    const title = 'Look of a message';
    const answer = session.invoke('plugin:dialog|message', { title, message: 'The window follows the page.', kind: 'info' });
    const dialog = await newWindow(before, 'the message box');
    const shape = await geometry(dialog.id);
    const message = await groundLuminance({ x: shape.x + 4, y: shape.y + 4, width: shape.width - 8, height: shape.height - 8 });
    await keyTo(dialog.id, 'Return');
    assert.equal((await answer).kind, 'resolve');
    await waitFor(async () => !(await visibleWindows()).has(dialog.id), { what: 'the message box to close' });
    await giveFocusBack(session);
    return { bar, menu, message };
  }

  it('draws native pop-ups and message boxes dark in the dark appearance and light in the light one', async () => {
    const { session } = win;
    await chooseTheme(session, 'dark');
    const dark = await nativeGrounds(session);
    assert.ok(dark.bar < kDark && dark.menu < kDark && dark.message < kDark, `dark appearance, light grounds: ${JSON.stringify(dark)}`);
    await chooseTheme(session, 'light');
    const light = await nativeGrounds(session);
    assert.ok(light.bar > kLight && light.menu > kLight && light.message > kLight, `light appearance, dark grounds: ${JSON.stringify(light)}`);
    await chooseTheme(session, 'dark');
    assert.equal(await currentTheme(session), 'dark');
  });

  it('has one send control in the composer, and the auto-send toggle looks pressed when on', async () => {
    const { session } = win;
    const found = await session.run(
      `const composer = document.querySelector(arguments[0] + ' textarea').closest('.composer, [class*="composer"]').parentElement;
       const controls = [...composer.querySelectorAll('button')];
       const name = (b) => (b.getAttribute('aria-label') ?? b.textContent).trim();
       // Named "Send", or drawn with the send icon: what a user takes for a send control.
       const sends = controls.filter((b) => name(b) === 'Send' || b.querySelector('svg.lucide-send') !== null).map(name);
       const toggle = composer.querySelector('button[aria-label="Auto-send toggle"]');
       return { sends, toggle: toggle ? { icon: toggle.querySelector('svg')?.getAttribute('class') ?? '', text: toggle.textContent } : null };`,
      kScreen,
    );
    assert.deepEqual(found.sends, ['Send']);
    assert.ok(found.toggle, 'the auto-send toggle');
    assert.match(found.toggle.icon, /lucide-mic/);
    assert.equal(found.toggle.text, 'auto');
    const look = () =>
      session.run(
        `const toggle = document.querySelector(arguments[0] + ' button[aria-label="Auto-send toggle"]');
         const style = getComputedStyle(toggle);
         return { pressed: toggle.getAttribute('aria-pressed'), background: style.backgroundColor, border: style.borderColor, colour: style.color };`,
        kScreen,
      );
    const first = await look();
    await session.click(`${kScreen} button[aria-label="Auto-send toggle"]`);
    const second = await waitFor(async () => {
      const now = await look();
      return now.pressed !== first.pressed ? now : null;
    }, { what: 'the toggle to change' });
    assert.notEqual(second.background, first.background, 'the pressed state changes the ground');
    assert.notEqual(second.border, first.border, 'the pressed state changes the outline');
    await session.click(`${kScreen} button[aria-label="Auto-send toggle"]`);
    await waitFor(async () => (await look()).pressed === first.pressed, { what: 'the toggle back' });
  });

  it('labels the context gauge where it is drawn, and names the provider the next turn uses', async () => {
    const { session } = win;
    await waitFor(() => session.present(`${kScreen} .context-gauge`), { what: 'the context gauge', timeoutMs: 30000 });
    const gauge = await session.run(
      `const gauge = document.querySelector(arguments[0] + ' .context-gauge');
       const meter = gauge.querySelector('[role="meter"]');
       return { text: gauge.innerText.replace(/\\s+/g, ' ').trim(), name: meter?.getAttribute('aria-label') ?? null, switcher: document.querySelector(arguments[0] + ' .provider-switcher-button')?.textContent.trim() ?? null };`,
      kScreen,
    );
    assert.match(gauge.text, /^Context \d+%/);
    assert.match(gauge.name ?? '', /^Context: \d+% \(\d+ tokens\)$/);
    if (gauge.switcher !== null) assert.notEqual(gauge.switcher, 'Provider');
  });

  it('closes a title-bar tooltip once the pointer leaves, and leaves none after a resize', async () => {
    const { session } = win;
    for (const label of ['Search history', 'Mission Control', 'Settings', 'Skills', 'New workspace', 'Split right', 'Record workflow']) {
      assert.equal(await session.run(`return document.querySelector('button[aria-label="' + arguments[0] + '"]') !== null`, label), true, `no ${label} in the title bar`);
    }
    // Nothing in the title bar (the workspace tabs and controls, the recorder, meetings, the
    // switcher, the update state) carries a native title the page could not close.
    assert.deepEqual(await session.run(`return [...document.querySelectorAll('.title-bar [title]')].map((node) => node.outerHTML.slice(0, 120))`), []);
    const hover = async (label, text) => {
      const at = await middleOf(session, `button[aria-label="${label}"]`);
      await pointerTo(session, at.x, at.y);
      await waitFor(() => session.run(`return document.querySelector('[role="tooltip"]')?.textContent ?? null`).then((shown) => text(shown ?? '')), { what: `the ${label} tooltip` });
    };
    const tooltips = () => session.run(`return document.querySelectorAll('[role="tooltip"]').length`);
    const spacer = await middleOf(session, '.title-bar-spacer');
    for (const [label, text] of [
      ['Skills', (shown) => shown === 'Skills'],
      ['Split right', (shown) => shown.startsWith('Split right (Ctrl+')],
    ]) {
      await hover(label, text);
      await pointerTo(session, spacer.x, spacer.y);
      await waitFor(async () => (await tooltips()) === 0, { what: `the ${label} tooltip gone within 300 ms`, timeoutMs: 300, intervalMs: 20 });
    }

    await hover('Skills', (shown) => shown === 'Skills');
    const size = await session.rect();
    await session.setRect({ width: 800, height: 600 });
    await waitFor(async () => (await session.run('return innerWidth')) === 800, { what: 'the smaller window' });
    assert.equal(await tooltips(), 0, 'a tooltip is left after the resize');
    await session.setRect({ width: size.width, height: size.height });
  });

  it('names this platform’s keys in the mission form', async () => {
    const { session } = win;
    const panel = '.slide-panel[data-panel="missioncontrol"]';
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${panel} [aria-label="Mission launch form"]`), { what: 'the launch form', timeoutMs: 30000 });
    const foot = await session.run(`return document.querySelector(arguments[0] + ' .mission-launch-foot').textContent`, panel);
    assert.match(foot, /Ctrl \+ Enter to start/);
    assert.doesNotMatch(foot, /⌘|Cmd/);
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(async () => !(await session.present(panel)), { what: 'Mission Control closed' });
  });

  it('pads the terminal, and its shell is told the grid drawn, before and after a resize', async () => {
    const { session } = win;
    const type = async (text) => {
      await session.run(`document.querySelector('.pane[data-kind="terminal"] .terminal-screen').focus()`);
      const actions = [...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
      await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
      await session.request('DELETE', '/actions');
      await session.press(ENTER);
    };
    const bufferId = await waitFor(
      async () => {
        const open = await session.run(`const view = document.querySelector('.pane[data-kind="terminal"] .pane-view');
          return view && view.querySelector('.terminal-screen .xterm-rows') ? view.dataset.threadId : null;`);
        if (open === null) await session.press(CONTROL, 't');
        return open;
      },
      { what: 'a terminal pane', intervalMs: 2000, timeoutMs: 30000 },
    );
    const profileId = (await session.call('profiles_get_active')).id;
    // What the pane draws: the padding, the screen's content box, and xterm's grid in it.
    const drawn = () =>
      session.run(`
        const screen = document.querySelector('.pane[data-kind="terminal"] .terminal-screen');
        const style = getComputedStyle(screen);
        const pad = { left: parseFloat(style.paddingLeft), top: parseFloat(style.paddingTop), right: parseFloat(style.paddingRight), bottom: parseFloat(style.paddingBottom) };
        const outer = screen.getBoundingClientRect();
        const inner = { left: outer.left + screen.clientLeft + pad.left, top: outer.top + screen.clientTop + pad.top };
        inner.right = outer.left + screen.clientLeft + screen.clientWidth - pad.right;
        inner.bottom = outer.top + screen.clientTop + screen.clientHeight - pad.bottom;
        const grid = screen.querySelector('.xterm-screen').getBoundingClientRect();
        const rows = screen.querySelector('.xterm-rows');
        const first = rows.children[0].getBoundingClientRect();
        const token = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--space-2'));
        return { token, pad, outer: { left: outer.left, top: outer.top }, inner, grid: { left: grid.left, top: grid.top, right: grid.right, bottom: grid.bottom, width: grid.width, height: grid.height }, text: { left: first.left, top: first.top }, rows: rows.children.length };`);
    const check = async (what) => {
      const buffer = await waitFor(
        async () => {
          const now = await drawn();
          const [listed] = (await session.call('terminal_list_buffers', { profileId })).filter((b) => b.id === bufferId);
          // Settled once the buffer has the size xterm draws.
          return listed && listed.rows === now.rows && listed.cols !== 100 ? { listed, now } : null;
        },
        { what: `${what}: the grid settled` },
      );
      const { listed, now } = buffer;
      assert.ok(now.pad.left >= now.token - 0.5 && now.pad.left === now.pad.right, `${what}: the screen's padding ${JSON.stringify(now.pad)}`);
      assert.ok(now.text.left - now.outer.left >= now.token - 0.5, `${what}: the text starts ${now.text.left - now.outer.left} px from the edge`);
      // The grid fits the content box, and no whole column or row more would.
      const cell = { width: now.grid.width / listed.cols, height: now.grid.height / listed.rows };
      assert.ok(now.grid.right <= now.inner.right + 0.5 && now.grid.bottom <= now.inner.bottom + 0.5, `${what}: the grid ${JSON.stringify(now.grid)} overflows ${JSON.stringify(now.inner)}`);
      assert.ok(now.inner.right - now.grid.right < cell.width && now.inner.bottom - now.grid.bottom < cell.height, `${what}: the grid leaves a column or row unused`);
      await type('clear; stty size');
      const said = `${listed.rows} ${listed.cols}`;
      await waitFor(
        async () => {
          const snapshot = await session.call('terminal_grid_snapshot', { profileId, bufferId });
          const { rows, cols, cells } = snapshot.payload;
          const lines = [];
          for (let row = 0; row < rows; row++) lines.push(cells.slice(row * cols, row * cols + cols).map((c) => (c.width === 0 ? '' : c.ch === 0 ? ' ' : String.fromCodePoint(c.ch))).join('').trimEnd());
          return lines.includes(said);
        },
        { what: `${what}: "${said}" from stty` },
      );
      return listed;
    };
    const size = await session.rect();
    const wide = await check('at first');
    await session.setRect({ width: 800, height: 600 });
    const narrow = await waitFor(async () => {
      const [listed] = (await session.call('terminal_list_buffers', { profileId })).filter((b) => b.id === bufferId);
      return listed.cols < wide.cols ? listed : null;
    }, { what: 'the buffer narrowed by the resize' });
    assert.ok(narrow.cols < wide.cols);
    await check('after the resize');
    await session.setRect({ width: size.width, height: size.height });
  });
});
