// The look review of look_kit.mjs over what the toolkit and the frame draw around the screens: the
// chat header (its labelled gauge) and composer, the mission form's foot, a toolkit pop-up opened
// (pictured from the X server, its ground following the appearance) and a title-bar tooltip, in both appearances at both sizes. The terminal pane's visit is look_panes.test.mjs's.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { artifacts, chooseTheme, control, kAccount, kSizes, review, runAxe, settled, signedInWindow, thirdParty } from './look_kit.mjs';
import { giveFocusBack, groundLuminance, keyToGrab, middleOf, openWindowMenu, pointerTo, screenPicture, visibleWindows } from './native_pixels.mjs';
import { freshEnv, waitFor } from './webdriver.mjs';

before(() => control('POST', '/test/accounts', kAccount));

const kConversation = '10010010-0000-4000-8000-0000000001f7';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kPanel = '.slide-panel[data-panel="missioncontrol"]';

describe('the frame and the toolkit around the screens in the real window', () => {
  const win = signedInWindow('looknative', 'look-native-driver-output.log');

  before(async () => {
    const { session } = win;
    const project = path.join(freshEnv('looknative-project').HOME, 'ledger');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kConversation, title: 'Ledger', projectRoot: project });
    await session.saveMessages(
      ['Which month is off?', 'March: one row is counted twice.'].map((content, index) => ({
        id: `native-${index}`,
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
    await waitFor(() => session.present(`${kScreen} .context-gauge`), { what: 'the chat with its gauge', timeoutMs: 30000 });
  });

  // Each appearance at each size, through the settings panel's theme control as a user chooses it.
  async function eachLook(session, visit) {
    for (const theme of ['dark', 'light']) {
      await session.setRect(kSizes[0]);
      await chooseTheme(session, theme);
      for (const size of kSizes) {
        await session.setRect(size);
        await waitFor(async () => (await session.run('return innerWidth')) === size.width, { what: `the window at ${size.width}` });
        await settled(session);
        await visit(theme, size, `${theme}, ${size.width}×${size.height}`);
      }
    }
    await session.setRect(kSizes[0]);
    await chooseTheme(session, 'dark');
  }

  it('the chat header with its gauge, and the composer', async () => {
    await review(win.session, 'chat-header-composer');
  });

  // The web view opens no <select> pop-up while WebDriver drives it: the window menu's pop-up is the
  // same toolkit menu, pictured from the X server over the chat.
  it('a toolkit pop-up opened, in the appearance', async () => {
    const { session } = win;
    await eachLook(session, async (theme, size, where) => {
      const popup = await openWindowMenu(session);
      if (artifacts) {
        mkdirSync(path.join(artifacts, 'look'), { recursive: true });
        await screenPicture(path.join(artifacts, 'look', `window-menu-open-${theme}-${size.width}x${size.height}.png`));
      }
      const ground = await groundLuminance({ x: popup.x + 2, y: popup.y + 2, width: popup.width - 4, height: popup.height - 4 });
      await keyToGrab('Escape');
      await waitFor(async () => !(await visibleWindows()).has(popup.id), { what: `${where}: the pop-up to close` });
      await giveFocusBack(session);
      assert.ok(theme === 'dark' ? ground < 0.35 : ground > 0.65, `${where}: the pop-up's ground is ${ground.toFixed(2)}`);
      const rect = await session.rect();
      assert.ok(popup.x >= rect.x && popup.x + popup.width <= rect.x + rect.width + 1, `${where}: the pop-up leaves the window ${JSON.stringify(popup)}`);
    });
  });

  it('a title-bar tooltip', async () => {
    const { session } = win;
    await eachLook(session, async (theme, size, where) => {
      const at = await middleOf(session, 'button[aria-label="Skills"]');
      await pointerTo(session, at.x, at.y);
      await waitFor(() => session.run(`return document.querySelector('[role="tooltip"]')?.textContent === 'Skills'`), { what: `${where}: the Skills tooltip` });
      await settled(session);
      const faults = (await runAxe(session)).filter((violation) => !thirdParty(violation));
      const inside = await session.run(`const r = document.querySelector('[role="tooltip"]').getBoundingClientRect(); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;`);
      if (artifacts) await session.screenshot(path.join(artifacts, 'look', `title-tooltip-${theme}-${size.width}x${size.height}.png`));
      const away = await middleOf(session, '.title-bar-spacer');
      await pointerTo(session, away.x, away.y);
      await waitFor(async () => (await session.run(`return document.querySelector('[role="tooltip"]') === null`)), { what: `${where}: the tooltip to close` });
      assert.deepEqual(faults, [], `${where}: axe finds ${JSON.stringify(faults, null, 1)}`);
      assert.ok(inside, `${where}: the tooltip leaves the window`);
    });
  });

  it('the mission form’s foot', async () => {
    const { session } = win;
    const open = async () => {
      if (!(await session.present(kPanel))) await session.click('button[aria-label="Mission Control"]');
      await waitFor(() => session.present(`${kPanel} .mission-launch-foot`), { what: 'the launch form', timeoutMs: 30000 });
      await session.run(`document.querySelector(arguments[0] + ' .mission-launch-foot').scrollIntoView({ block: 'end' })`, kPanel);
    };
    await open();
    await review(session, 'mission-launch-foot', { reach: open });
  });
});
