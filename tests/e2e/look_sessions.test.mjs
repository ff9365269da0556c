// The look review of look_kit.mjs over the messaging, remote access, connectors, indexing, recordings,
// passwords and shortcuts settings sections and the sessions panel, in a window of its own.
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, kAccount, review, reviewSections, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the other settings and the sessions panel in the real window', () => {
  const win = signedInWindow('looksessions', 'sessions-driver-output.log');

  it('the messaging, remote access, connectors, indexing, recordings, passwords and shortcuts sections', async () => {
    await reviewSections(win.session, ['messaging', 'remote', 'connectors', 'indexing', 'recordings', 'keys', 'shortcuts']);
  });

  it('the sessions panel, empty and with a session open', async () => {
    const panel = '.slide-panel[data-panel="sessions"]';
    const open = async (what) => {
      await win.session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'sessions' }))`);
      await waitFor(() => win.session.present(`${panel} ${what}`), { what: 'the sessions panel' });
    };
    await open('.sessions-empty');
    await review(win.session, 'sessions-empty', { reach: () => open('.sessions-empty') });
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New').click()`, `${panel} header button`);
    await win.session.typeInto(`${panel} .sessions-new input`, 'Fill in the expense form');
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === 'Create').click()`, `${panel} .sessions-new button`);
    await waitFor(() => win.session.present(`${panel} .session-open`), { what: 'the open session', timeoutMs: 30000 });
    // The open session is the panel's own state: it shows again when the panel does.
    await review(win.session, 'sessions-open', { reach: () => open('.session-open') });
  });
});
