// An employee's life in the real window, against the vendor stand-in's employees: made in the editor,
// deployed, chatted with and run by hand; a deploy whose reply is lost still leaves one employee; a
// save whose action stays pending can be closed at once and is no longer followed; a failed pause
// with a failed refresh shows the status from before the press; a delete that wipes the chats keeps
// them when the deployment's deletion is refused, and a wipe stopped at a fault leaves the archived
// row that "Remove permanently" then clears; and a hired employee's schedules, webhook and channels.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'lee@lifecycle.test',
  password: 'from hire to farewell',
  user_id: 'user-lee',
  name: 'Lee Lifecycle',
  org_id: 'org-lifecycle',
  org_name: 'Lifecycles',
};
const kPending = { id: 'dep-e2e-pending', skill_slug: 'pending-pat', name: 'Pending Pat', mode: 'job' };
const kPausing = { id: 'dep-e2e-pausing', skill_slug: 'pausing-pia', name: 'Pausing Pia', mode: 'job' };
const kLeaving = { id: 'dep-e2e-leaving', skill_slug: 'leaving-lou', name: 'Leaving Lou', mode: 'always_on' };
const kHired = { id: 'dep-e2e-hired', skill_slug: 'hired-hal', name: 'Hired Hal', mode: 'always_on', run_kinds: [{ key: 'chat', name: 'Chat' }] };
const kWiped = { id: 'dep-e2e-wiped', skill_slug: 'wanda-wipe', name: 'Wanda Wipe', mode: 'always_on' };
const kLeavingChat = 'c0c0c0c0-0000-4000-8000-00000000l0u1';
const kWipedChat = 'c0c0c0c0-0000-4000-8000-00000000w1pe';
const kAgent = '/publishers/tavro-agent';
const env = freshEnv('employee-lifecycle');

const rowOf = (name) => `.employees-section .employee-row[aria-label^="Open ${name},"]`;
const detailButton = (session, name) =>
  session.run(
    `const b = [...document.querySelectorAll('.employee-detail button')].find((b) => b.textContent.trim() === arguments[0]); return b ? !b.disabled : null`,
    name,
  );
// Presses the first enabled button of `scope` whose text is `label`, once there is one.
const press = (session, scope, label) =>
  waitFor(
    () =>
      session.run(
        `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
         if (!b) return false; b.click(); return true;`,
        scope,
        label,
      ),
    { what: `the "${label}" button`, timeoutMs: 30000 },
  );
const setValue = (session, selector, value) =>
  session.run(
    `const el = document.querySelector(arguments[0]);
     if (!el) return false;
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));
     return true;`,
    selector,
    value,
  );
const textOf = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, selector);
const requests = async (pattern) => (await control('GET', '/test/requests')).filter((request) => pattern.test(`${request.method} ${request.path}`));
const deploymentsOf = async (slug) => (await control('GET', '/test/employees/deployments')).filter((item) => item.skill_slug === slug);

async function openDetail(session, name) {
  await waitFor(() => session.present(rowOf(name)), { what: `${name} in the sidebar`, timeoutMs: 60000 });
  // A row drawn again by a refresh may miss a press: pressed again until the screen shows.
  await waitFor(
    async () => {
      if ((await textOf(session, '.employee-detail #employee-detail-name')) === name) return true;
      await session.run(`document.querySelector(arguments[0])?.click()`, rowOf(name));
      return false;
    },
    { what: `the detail screen of ${name}`, timeoutMs: 30000 },
  );
}
async function closeDetail(session) {
  await press(session, '.employee-detail-header', 'Close');
  await waitFor(async () => !(await session.present('.employee-detail')), { what: 'the detail screen closed' });
}
// "More actions" → the entry `label`, once it can be chosen.
async function chooseAction(session, label) {
  const trigger = '.employee-detail button[aria-label="More actions"]';
  await waitFor(
    async () => {
      if (!(await session.present('[role="menu"]'))) {
        await session.run(
          `const t = document.querySelector(arguments[0]); t.scrollIntoView({ block: 'center' });
           t.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }))`,
          trigger,
        );
      }
      return session.run(
        `const item = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((entry) => entry.textContent.trim() === arguments[0]);
         if (!item || item.hasAttribute('data-disabled')) return false; item.click(); return true;`,
        label,
      );
    },
    { what: `the "${label}" entry`, timeoutMs: 30000 },
  );
}
async function newEmployee(session, name, instructions, mode) {
  await waitFor(() => session.run(`return [...document.querySelectorAll('.employees-section button')].some((b) => b.textContent.startsWith('New employee'))`), {
    what: '"New employee"',
    timeoutMs: 60000,
  });
  await session.run(`[...document.querySelectorAll('.employees-section button')].find((b) => b.textContent.startsWith('New employee')).click()`);
  const dialog = '[role="dialog"]';
  await waitFor(() => session.present(`${dialog} textarea`), { what: 'the employee editor', timeoutMs: 30000 });
  await session.typeInto(`${dialog} input`, name);
  await session.typeInto(`${dialog} textarea`, instructions);
  if (mode !== undefined) {
    await session.run(
      `[...document.querySelectorAll('[role="dialog"] input[name="employee-mode"]')].find((input) => input.parentElement.textContent.trim().startsWith(arguments[0])).click()`,
      mode,
    );
  }
  await press(session, dialog, 'Deploy employee');
  await waitFor(async () => !(await session.present(`${dialog} textarea`)), { what: 'the editor closed after the deploy', timeoutMs: 60000 });
}

describe('an employee from hire to delete', () => {
  let driver;
  let session;
  const restartWith = async (extra) => {
    await session.close();
    driver.stop();
    driver = await Driver.start({ ...env, ...extra });
    session = await driver.session(binary);
    await session.waitForApp();
  };

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', {
      employees: [kPending, kPausing, kLeaving, kHired, kWiped],
      reply: 'Done as you asked.',
      conversations: [
        {
          deployment_id: kLeaving.id,
          row: { conversation_id: kLeavingChat, title: 'Farewell notes' },
          messages: [
            { message_id: 'lm1', role: 'user', content: 'Keep these notes', created_at: '2026-01-01T10:00:00Z', run_id: 'r-lou' },
            { message_id: 'lm2', role: 'assistant', content: 'Kept.', run_id: 'r-lou', run_summary: { status: 'completed' } },
          ],
        },
        {
          deployment_id: kWiped.id,
          row: { conversation_id: kWipedChat, title: 'Wipe me' },
          messages: [
            { message_id: 'wm1', role: 'user', content: 'Forget this later', created_at: '2026-01-01T10:00:00Z', run_id: 'r-wanda' },
            { message_id: 'wm2', role: 'assistant', content: 'Noted.', run_id: 'r-wanda', run_summary: { status: 'completed' } },
          ],
        },
      ],
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee-lifecycle.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('creates an employee, deploys it, chats with it and runs it by hand', async () => {
    await newEmployee(session, 'Chain Clerk', 'File every report.', 'On-demand');
    await waitFor(() => session.present(rowOf('Chain Clerk')), { what: 'the new employee in the sidebar', timeoutMs: 60000 });
    const [made] = await deploymentsOf('chain-clerk');
    assert.ok(made, 'the stand-in holds the deployment');

    // A chat with it: "New chat" under its row.
    const before = await session.run(`return document.querySelector('.chat-screen')?.getAttribute('data-conversation-id') ?? null`);
    await session.run(
      `const row = document.querySelector(arguments[0]).closest('li');
       [...row.querySelectorAll('.employee-thread')].find((b) => b.textContent.trim() === 'New chat').click()`,
      rowOf('Chain Clerk'),
    );
    const conversation = await waitFor(
      async () => {
        const id = await session.run(`return document.querySelector('.chat-screen')?.getAttribute('data-conversation-id') ?? null`);
        return id !== null && id !== before && (await session.present(`.chat-screen[data-conversation-id="${id}"] textarea`)) ? id : null;
      },
      { what: 'the chat with the new employee', timeoutMs: 30000 },
    );
    await session.typeInto(`.chat-screen[data-conversation-id="${conversation}"] textarea`, 'File the weekly report');
    await session.press(ENTER);
    await waitFor(
      async () => (await session.call('get_messages', { conversationId: conversation, limit: 100 })).some((row) => row.role === 'assistant' && row.content === 'Done as you asked.'),
      { what: "the employee's reply", timeoutMs: 60000 },
    );

    await openDetail(session, 'Chain Clerk');
    await press(session, '.employee-detail-actions', 'Run now');
    await waitFor(async () => (await requests(new RegExp(`^POST /publishers/[^/]+/deployments/${made.id}/runs$`))).length === 1, {
      what: 'the manual run sent',
      timeoutMs: 30000,
    });
    await waitFor(async () => (await textOf(session, '.employee-detail')).includes('Completed'), { what: 'the manual run completed', timeoutMs: 60000 });
    await closeDetail(session);
  });

  it('keeps a single employee when the reply of its deploy is lost', async () => {
    await control('POST', '/test/employees', { lose_next_deploy_reply: 'twin-check' });
    await newEmployee(session, 'Twin Check', 'Check for twins.');
    await waitFor(() => session.present(rowOf('Twin Check')), { what: 'the deployed employee in the sidebar', timeoutMs: 60000 });
    const deploys = await requests(/^POST \/publishers\/tavro-agent\/deploy$/);
    assert.equal((await deploymentsOf('twin-check')).length, 1, `deploys sent: ${deploys.length}`);
  });

  it('closes the editor over a save whose action stays pending, and stops following it', async () => {
    await control('POST', '/test/employees', { hold_actions: { deployment_id: kPending.id, held: true } });
    await openDetail(session, kPending.name);
    await chooseAction(session, 'Edit');
    const dialog = '[role="dialog"]';
    await waitFor(() => session.present(`${dialog} input`), { what: 'the editor in edit mode', timeoutMs: 30000 });
    assert.ok(await setValue(session, `${dialog} input`, 'Pending Pat Two'));
    assert.ok(await setValue(session, `${dialog} textarea`, 'Keep the ledger.'));
    await press(session, dialog, 'Save changes').catch(async (error) => {
      throw new Error(`${error.message}; the editor shows: ${await textOf(session, dialog)}`);
    });
    const reads = new RegExp(`^GET ${kAgent}/deployments/${kPending.id}/managed/actions/`);
    await waitFor(async () => (await requests(reads)).length >= 1, { what: 'the pending action read', timeoutMs: 30000 });
    await press(session, dialog, 'Cancel');
    await waitFor(async () => !(await session.present(dialog)), { what: 'the editor closed at once', timeoutMs: 5000 });
    await waitFor(async () => /is still pending.*Reload the Employee to continue tracking it\./.test(await textOf(session, '.employee-detail [role="alert"]')), {
      what: 'the pending text on the detail screen',
    });
    const seen = (await requests(reads)).length;
    // The poll reads once a second: three seconds with no read says it stopped.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal((await requests(reads)).length, seen);
    await control('POST', '/test/employees', { hold_actions: { deployment_id: kPending.id, held: false } });
    await closeDetail(session);
  });

  it('shows the status from before the press when a pause and the refresh after it fail', async () => {
    await openDetail(session, kPausing.name);
    await waitFor(() => detailButton(session, 'Pause'), { what: '"Pause"', timeoutMs: 30000 });
    await control('POST', '/test/script', { method: 'POST', path: `${kAgent}/deployments/${kPausing.id}/stop`, status: 503, body: { message: 'runtime offline' } });
    await control('POST', '/test/script', { method: 'GET', path: `${kAgent}/deployments`, status: 503, body: { message: 'down' } });
    await press(session, '.employee-detail-actions', 'Pause');
    await waitFor(async () => (await textOf(session, '.employee-detail [role="alert"]')).includes('Failed to pause employee'), { what: 'the pause failure' });
    await waitFor(() => detailButton(session, 'Pause'), { what: '"Pause" again, not "Resume"' });
    assert.equal(await detailButton(session, 'Resume'), null);
    // A scripted list answer the refresh did not take would fail the next file's first roster load.
    for (;;) {
      const listed = await fetch(`${vendor}${kAgent}/deployments`);
      if ((await listed.text()).includes('"down"') === false) break;
    }
    await closeDetail(session);
  });

  it('keeps every chat when the delete with the wipe is refused, and wipes them once it succeeds', async () => {
    const stored = () => session.call('get_messages', { conversationId: kLeavingChat, limit: 100 }).catch(() => []);
    await waitFor(async () => (await stored()).length === 2, { what: "Lou's chat mirrored", timeoutMs: 60000 });
    await openDetail(session, kLeaving.name);
    await control('POST', '/test/script', { method: 'DELETE', path: `${kAgent}/deployments/${kLeaving.id}`, status: 403, body: { message: 'not yours to delete' } });
    await chooseAction(session, 'Delete');
    const dialog = '[role="alertdialog"]';
    await waitFor(() => session.present(`${dialog} input[type="checkbox"]`), { what: 'the delete dialog' });
    await session.run(`document.querySelector(arguments[0]).click()`, `${dialog} input[type="checkbox"]`);
    await press(session, dialog, 'Delete');
    await waitFor(async () => (await textOf(session, `${dialog} [role="alert"]`)).includes('Failed to delete employee'), { what: 'the refusal' });
    assert.equal((await stored()).length, 2, 'the chats stay');
    assert.equal((await deploymentsOf(kLeaving.skill_slug)).length, 1);
    assert.deepEqual(
      (await session.call('list_archived_employees', { profileId: (await session.call('profiles_get_active')).id })).filter((row) => row.id === kLeaving.id),
      [],
    );

    await press(session, dialog, 'Delete');
    await waitFor(async () => !(await session.present('.employee-detail')), { what: 'the screen closed after the delete', timeoutMs: 30000 });
    await waitFor(async () => (await stored()).length === 0, { what: 'the chats wiped' });
    assert.equal((await deploymentsOf(kLeaving.skill_slug)).length, 0);
    assert.equal(await session.present(`.employees-section [data-archived="true"]`), false, 'no archived row is left');
  });

  it("opens a hired employee's schedules, webhook and channels", async () => {
    await openDetail(session, kHired.name);
    const schedules = '.employee-detail section[aria-label="Schedules"]';
    await waitFor(async () => (await textOf(session, schedules)).includes('No schedules.'), { what: 'the empty schedules', timeoutMs: 30000 });

    // A rule the stand-in refuses: its error, and nothing kept.
    await press(session, schedules, 'Add schedule');
    assert.ok(await setValue(session, `${schedules} textarea`, 'Send the digest'));
    assert.ok(await setValue(session, `${schedules} input[placeholder="0 9 * * 1"]`, '61 9 * * 1'));
    await press(session, schedules, 'Save schedule');
    const refused = await waitFor(async () => (await textOf(session, `${schedules} [role="alert"]`)) || null, { what: 'the refused schedule' });
    assert.match(refused, /^Failed to add the schedule/);
    assert.deepEqual(await control('GET', `/test/employees/schedules?deployment_id=${kHired.id}`), []);

    assert.ok(await setValue(session, `${schedules} input[placeholder="0 9 * * 1"]`, '0 9 * * 1'));
    await press(session, schedules, 'Save schedule');
    await waitFor(async () => (await textOf(session, schedules)).includes('Repeats "0 9 * * 1"'), { what: 'the schedule listed', timeoutMs: 30000 });
    const [kept] = await control('GET', `/test/employees/schedules?deployment_id=${kHired.id}`);
    assert.equal(kept.cron_schedule, '0 9 * * 1');
    assert.equal(kept.message, 'Send the digest');

    const webhook = '.employee-detail section[aria-label="Webhook"]';
    await press(session, webhook, 'Create webhook');
    await waitFor(() => session.present(`${webhook} [data-testid="webhook-token"]`), { what: 'the webhook', timeoutMs: 30000 });
    const masked = await textOf(session, `${webhook} [data-testid="webhook-token"]`);
    assert.doesNotMatch(masked, /whk_stand_in_/);
    await press(session, webhook, 'Show');
    await waitFor(async () => /^whk_stand_in_\d+$/.test(await textOf(session, `${webhook} [data-testid="webhook-token"]`)), { what: 'the token shown' });

    const channels = '.employee-detail section[aria-label="Channels"]';
    await waitFor(async () => (await textOf(session, channels)).includes('Slack'), { what: 'the channels listed', timeoutMs: 30000 });
    await closeDetail(session);
  });

  it('keeps the archived row when the wipe stops at a fault, and "Remove permanently" then clears it', async () => {
    await restartWith({ TAVRO_TEST_FAULTS: 'erasure.before_meetings=fail' });
    const stored = () => session.call('get_messages', { conversationId: kWipedChat, limit: 100 }).catch(() => []);
    await waitFor(async () => (await stored()).length === 2, { what: "Wanda's chat mirrored", timeoutMs: 60000 });
    await openDetail(session, kWiped.name);
    await chooseAction(session, 'Delete');
    const dialog = '[role="alertdialog"]';
    await waitFor(() => session.present(`${dialog} input[type="checkbox"]`), { what: 'the delete dialog' });
    await session.run(`document.querySelector(arguments[0]).click()`, `${dialog} input[type="checkbox"]`);
    await press(session, dialog, 'Delete');
    await waitFor(async () => (await textOf(session, `${dialog} [role="alert"]`)).includes('could not be'), { what: 'the kept chats explained', timeoutMs: 30000 });
    await press(session, dialog, 'Close');
    const archivedRow = `.employees-section [data-archived="true"] .employee-row[aria-label^="Open archived employee ${kWiped.name},"]`;
    await waitFor(() => session.present(archivedRow), { what: 'the archived row', timeoutMs: 30000 });
    assert.equal((await deploymentsOf(kWiped.skill_slug)).length, 0);
    assert.equal((await stored()).length, 2, 'the chats stay under the archived row');
    const profileId = (await session.call('profiles_get_active')).id;
    assert.equal((await session.call('list_archived_employees', { profileId })).filter((row) => row.id === kWiped.id).length, 1);

    await restartWith({});
    await waitFor(
      async () => {
        if (await session.present('.archived-employee')) return true;
        await session.run(`document.querySelector(arguments[0])?.click()`, archivedRow);
        return false;
      },
      { what: 'the archived view after the restart', timeoutMs: 60000 },
    );
    await press(session, '.archived-employee', 'Remove permanently');
    await press(session, dialog, 'Remove permanently');
    await waitFor(async () => !(await session.present(archivedRow)), { what: 'the archived row removed', timeoutMs: 30000 });
    assert.equal((await stored()).length, 0);
    assert.deepEqual((await session.call('list_archived_employees', { profileId })).filter((row) => row.id === kWiped.id), []);
  });
});
