// The look review of look_kit.mjs over the meeting consent sheet, an employee's chat with its header
// and the employee's detail with its costs, in a window of its own.
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, review, signedInWindow } from './look_kit.mjs';

const kEmployee = { id: 'dep-look-layout', skill_slug: 'look-layout', name: 'Layout Researcher', mode: 'always_on' };

before(async () => {
  await control('POST', '/test/accounts', kAccount);
  await control('POST', '/test/employees', { employees: [kEmployee] });
});

describe('the consent sheet and an employee in the real window', () => {
  const win = signedInWindow('looklayout', 'layout-look-driver-output.log');

  it('the meeting consent sheet', async () => {
    const { session } = win;
    const panel = '.slide-panel[data-panel="meetings"]';
    const sheet = '[role="dialog"][aria-label="Before we start recording"]';
    const open = async () => {
      if (!(await session.present(panel))) {
        await waitFor(() => session.present('button[data-panel-button="meetings"]'), { what: 'the Meetings button', timeoutMs: 30000 });
        await session.click('button[data-panel-button="meetings"]');
      }
      await waitFor(() => session.present(`${panel} .meetings-panel`), { what: 'the meetings panel' });
      await session.click(`${panel} button[aria-label="Start capture"]`);
      await waitFor(() => session.present(sheet), { what: 'the consent sheet' });
    };
    // Escape is the sheet's Cancel: nothing is made.
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(sheet)), { what: 'the consent sheet closing' });
    };
    await open();
    await review(session, 'meeting-consent', { walk: false, leave, reach: open });
    await leave();
    await session.click(`${panel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(panel)), { what: 'the meetings panel closed' });
  });

  const row = `.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`;

  it("an employee's chat with its header", async () => {
    const { session } = win;
    await waitFor(() => session.present(row), { what: 'the employee in the sidebar', timeoutMs: 60000 });
    await session.run(
      `const entry = document.querySelector(arguments[0]).closest('li');
       [...entry.querySelectorAll('.employee-thread')].find((b) => b.textContent.trim() === 'New chat').click()`,
      row,
    );
    const header = '.chat-screen[data-active="true"] .employee-chat-header';
    const reach = () => waitFor(() => session.present(header), { what: "the employee's chat header", timeoutMs: 30000 });
    await reach();
    await review(session, 'employee-chat', { reach });
  });

  it("the employee's detail with its costs", async () => {
    const { session } = win;
    const open = async () => {
      if (!(await session.present('.employee-detail #employee-detail-name'))) await session.click(row);
      await waitFor(() => session.present('.employee-detail #employee-detail-name'), { what: 'the detail screen', timeoutMs: 30000 });
    };
    await open();
    await review(session, 'employee-detail', { reach: open });
  });
});
