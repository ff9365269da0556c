// The virtual employees in the real window, against the vendor stand-in's employees: the sidebar lists
// the employee with its cloud chat (once, also after a reload), a new chat's message gets the reply
// streamed in once although the first stream drops, a queued message shows its waiting text and the
// waiting-to-start panel first, and "New employee" deploys a named employee with its SKILL.md.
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
  email: 'erin@employees.test',
  password: 'hire a researcher',
  user_id: 'user-erin',
  name: 'Erin Employer',
  org_id: 'org-employees',
  org_name: 'Employers',
};
const kEmployee = { id: 'dep-e2e-ada', skill_slug: 'ada-research', name: 'Ada Research', mode: 'always_on' };
const kCloudChat = 'c0c0c0c0-0000-4000-8000-00000000c10d';
const kReply = 'Here is the summary you asked for.';
const env = freshEnv('employees');

const rowsOf = (session, text) =>
  session.run(
    `return [...document.querySelectorAll('.employees-section .employee-thread')].filter((b) => b.textContent.trim() === arguments[0]).length`,
    text,
  );

async function waitForRoster(session) {
  await waitFor(() => session.present(`.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`), {
    what: 'the employee in the sidebar',
    timeoutMs: 60000,
  });
}

const activeScreen = (session) => session.run(`return document.querySelector('.chat-screen')?.getAttribute('data-conversation-id') ?? null`);

describe('virtual employees', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', {
      employees: [kEmployee],
      reply: kReply,
      conversations: [
        {
          deployment_id: kEmployee.id,
          row: { conversation_id: kCloudChat, title: 'Quarterly plan' },
          messages: [
            { message_id: 'm1', role: 'user', content: 'Draft the quarterly plan', created_at: '2026-01-01T10:00:00Z', run_id: 'r-old' },
            { message_id: 'm2', role: 'assistant', content: 'Drafted.', run_id: 'r-old', run_summary: { status: 'completed' } },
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
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employees.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('lists the employee with its cloud chat once, also after a reload', async () => {
    await waitForRoster(session);
    await waitFor(async () => (await rowsOf(session, 'Quarterly plan')) === 1, { what: 'the cloud chat under the employee', timeoutMs: 60000 });
    await session.refresh();
    await session.waitForApp();
    await waitForRoster(session);
    await waitFor(async () => (await rowsOf(session, 'Quarterly plan')) >= 1, { what: 'the cloud chat after the reload', timeoutMs: 60000 });
    assert.equal(await rowsOf(session, 'Quarterly plan'), 1);
    // The mirror stores the chat's messages one after another.
    const stored = await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: kCloudChat, limit: 100 });
        return rows.length >= 2 ? rows : null;
      },
      { what: 'the cloud chat stored', timeoutMs: 30000 },
    );
    assert.deepEqual(
      stored.map((row) => [row.role, row.content]),
      [
        ['user', 'Draft the quarterly plan'],
        ['assistant', 'Drafted.'],
      ],
    );
  });

  it("streams a new chat's reply once across a dropped stream", async () => {
    const before = await activeScreen(session);
    // Under this file's own employee: others of the stand-in may be listed before it.
    await session.run(
      `const row = document.querySelector(arguments[0]).closest('li');
       [...row.querySelectorAll('.employee-thread')].find((b) => b.textContent.trim() === 'New chat').click()`,
      `.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`,
    );
    // The new chat's own screen, not the one shown before the click.
    const conversation = await waitFor(
      async () => {
        const id = await activeScreen(session);
        return id !== null && id !== before && (await session.present(`.chat-screen[data-conversation-id="${id}"] textarea`)) ? id : null;
      },
      { what: 'the new employee chat', timeoutMs: 30000 },
    );
    const screen = `.chat-screen[data-conversation-id="${conversation}"]`;
    // Whose chat it is: the header names the employee, as does the empty view.
    const header = await waitFor(
      () =>
        session.run(
          `const head = document.querySelector(arguments[0] + ' .chat-header .employee-chat-header');
           return head && { name: head.querySelector('h2').textContent, open: [...head.querySelectorAll('button')].map((b) => b.textContent) };`,
          screen,
        ),
      { what: "the employee's header" },
    );
    assert.deepEqual(header, { name: kEmployee.name, open: ['Open profile'] });
    assert.match(await session.run(`return document.querySelector(arguments[0] + ' .chat-welcome h2').textContent`, screen), new RegExp(kEmployee.name));
    await session.typeInto(`${screen} textarea`, 'Summarise the plan');
    await session.press(ENTER);
    await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: conversation, limit: 100 });
        return rows.some((row) => row.role === 'assistant' && row.content === kReply);
      },
      { what: 'the stored reply', timeoutMs: 60000 },
    );
    // The run's first stream dropped mid-reply and the client came back for the rest.
    const streams = (await control('GET', '/test/requests')).filter((request) => /\/runs\/[^/]+\/stream$/.test(request.path));
    assert.ok(streams.length >= 2, `the stream was opened again: ${JSON.stringify(streams)}`);
    const shown = await session.run(`return document.querySelector(arguments[0]).textContent`, screen);
    assert.equal(shown.split(kReply).length - 1, 1, `the reply shows once: ${shown}`);
    const rows = await session.call('get_messages', { conversationId: conversation, limit: 100 });
    assert.deepEqual(
      rows.map((row) => [row.role, row.content]),
      [
        ['user', 'Summarise the plan'],
        ['assistant', kReply],
      ],
    );
  });

  it('shows a queued message its waiting text before the reply', async () => {
    const conversation = await activeScreen(session);
    const screen = `.chat-screen[data-conversation-id="${conversation}"]`;
    await control('POST', '/test/employees', { queue_reads: 3, reply: 'Queued and answered.' });
    await session.typeInto(`${screen} textarea`, 'And the risks?');
    await session.press(ENTER);
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('Waiting: 1 messages ahead of this one.') ?? false`, screen), {
      what: 'the waiting text',
      timeoutMs: 30000,
    });
    // The panel under the chat lists the waiting message by its own text.
    await waitFor(
      () =>
        session.run(
          `const panel = document.querySelector(arguments[0] + ' .employee-queue'); return panel !== null && panel.textContent.includes('Waiting to start (1)') && panel.textContent.includes('And the risks?')`,
          screen,
        ),
      { what: 'the waiting-to-start panel', timeoutMs: 30000 },
    );
    await waitFor(
      async () => (await session.call('get_messages', { conversationId: conversation, limit: 100 })).some((row) => row.content === 'Queued and answered.'),
      { what: 'the queued reply', timeoutMs: 60000 },
    );
  });

  it('deploys a new employee from the editor', async () => {
    await session.run(`[...document.querySelectorAll('.employees-section button')].find((b) => b.textContent.startsWith('New employee')).click()`);
    const dialog = '[role="dialog"]';
    await waitFor(() => session.present(`${dialog} textarea`), { what: 'the employee editor', timeoutMs: 30000 });
    await session.typeInto(`${dialog} input`, 'Market Scout');
    await session.typeInto(`${dialog} textarea`, 'Watch the markets and report daily.');
    await session.run(`[...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Deploy employee').click()`);
    await waitForRoster(session);
    await waitFor(() => session.present('.employees-section .employee-row[aria-label^="Open Market Scout,"]'), { what: 'the new employee in the sidebar', timeoutMs: 60000 });
    const writes = await control('GET', '/test/employees/writes');
    // Found by its name among the file's writes.
    const deploy = writes.find((write) => write.target === 'POST /publishers/tavro-agent/deploy' && JSON.parse(write.body).name === 'Market Scout');
    assert.ok(deploy, JSON.stringify(writes.map((write) => write.target)));
    const body = JSON.parse(deploy.body);
    assert.equal(body.name, 'Market Scout');
    assert.equal(body.agent_slug, 'market-scout');
    assert.equal(body.approval_policy, 'allow_mutations');
    assert.deepEqual(body.workload.execution.bundle.instructions, [
      {
        kind: 'skill',
        path: 'SKILL.md',
        content: '---\nname: "market-scout"\ndescription: "Market Scout - virtual employee"\n---\n# Market Scout\n\nWatch the markets and report daily.',
      },
    ]);
  });
});
