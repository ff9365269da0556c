// The look review of look_kit.mjs over the chat's model picker open, a chat row's actions menu, a skill's detail, the sidebar's
// employees section with an archived employee, the employee editor and an agent thread whose CLI is not
// installed, in a window of its own.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { freshEnv, waitFor } from './webdriver.mjs';
import { control, ESCAPE, kAccount, kChat, review, signedInWindow } from './look_kit.mjs';
import { tabsByKeys } from './keys_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('the model picker, a skill and an agent without its CLI in the real window', () => {
  const win = signedInWindow('lookmore2', 'more2-driver-output.log');

  it("the chat's model picker open", async () => {
    const { session } = win;
    await session.openNewChat(kChat);
    const screen = kChat;
    const picker = '[role="dialog"][aria-label="Choose a model"]';
    const open = async () => {
      await session.click(`${screen} .model-picker-button`);
      await waitFor(() => session.present(picker), { what: 'the model picker' });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(picker)), { what: 'the model picker closing' });
    };
    await open();
    // The open list keeps the keyboard in its search field; the walk belongs to the closed shell.
    await review(session, 'model-picker', { walk: false, leave, reach: open });
    await leave();
  });

  it("a chat row's actions menu", async () => {
    const { session } = win;
    const row = '.thread-row[data-kind="chat"]';
    const menu = '[data-testid="thread-row-menu"]';
    const open = async () => {
      await waitFor(() => session.present(`${row} .thread-title`), { what: 'a chat row', timeoutMs: 30000 });
      await session.run(`document.querySelector(arguments[0] + ' .thread-title').focus()`, row);
      await session.click(`${row} .thread-more`);
      await waitFor(() => session.present(menu), { what: "the row's menu" });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(menu)), { what: "the row's menu closing" });
    };
    await open();
    // The open menu holds the keyboard; the walk belongs to the closed shell.
    await review(session, 'thread-row-menu', { walk: false, leave, reach: open });
    await leave();
  });

  it("a skill's detail", async () => {
    const { session } = win;
    const panel = '.slide-panel[data-panel="skills"]';
    const skill = `${panel} .skills-row[data-kind="catalog"][data-skill="pdf-tools"]`;
    // The settings panel takes the skills panel's place while the theme changes; the detail opens
    // again with it.
    const detail = async () => {
      if (!(await session.present(panel))) await session.click('button[aria-label="Skills"]');
      await waitFor(() => session.present(`${skill} .skills-row-head`), { what: 'the catalogue skill', timeoutMs: 30000 });
      if (!(await session.present(`${skill} .skills-detail`))) await session.click(`${skill} .skills-row-head`);
      await waitFor(() => session.present(`${skill} .skills-detail`), { what: "the skill's detail", timeoutMs: 30000 });
    };
    await detail();
    await review(session, 'skill-detail', { reach: detail });
    // The skills panel's views by their arrows.
    await tabsByKeys(session, `${panel} [role="tablist"][aria-label="Skills"]`);
    await session.click('button[aria-label="Skills"]');
  });

  it("the sidebar's employees section", async () => {
    const { session } = win;
    await control('POST', '/test/employees', { employees: [{ id: 'dep-look-1', skill_slug: 'look-scout', name: 'Look Scout', mode: 'cron' }] });
    const { id: profileId } = await session.call('profiles_get_active');
    await session.call('archive_employee', {
      profileId,
      id: 'dep-look-gone',
      slug: 'gone',
      name: 'Gone Helper',
      mode: 'always_on',
      avatarSeed: 'gone',
      archivedAt: Date.now() - 3_600_000,
    });
    const reach = () =>
      waitFor(
        () => session.run(`return document.querySelector('.employees-section .employee-row[aria-label^="Open Look Scout,"]') !== null && document.querySelector('.employees-section [data-archived="true"] .employee-row') !== null`),
        { what: 'the employees section with its archived row', timeoutMs: 60000 },
      );
    // The roster is read every 30 s, and at once when the window shows again: as if it did, rather
    // than waiting out the half minute.
    await session.run(`document.dispatchEvent(new Event('visibilitychange'))`);
    await reach();
    await review(session, 'employees-section', { reach });
  });

  it('the employee editor', async () => {
    const { session } = win;
    const open = async () => {
      if (await session.present('[role="dialog"] textarea')) return;
      await session.run(`[...document.querySelectorAll('.employees-section button')].find((b) => b.textContent.startsWith('New employee')).click()`);
      await waitFor(() => session.present('[role="dialog"] textarea'), { what: 'the employee editor', timeoutMs: 30000 });
    };
    const leave = async () => {
      if (await session.present('[role="dialog"] textarea')) await session.press(ESCAPE);
      await waitFor(async () => !(await session.present('[role="dialog"] textarea')), { what: 'the editor closed' });
    };
    await open();
    await review(session, 'employee-editor', { walk: false, leave, reach: open });
    await leave();
  });

  it('an agent thread whose CLI is not installed', async () => {
    const { session } = win;
    // No Claude Code CLI is placed in this run's HOME or PATH.
    const thread = '10010010-0000-4000-8000-0000000000cc';
    const project = path.join(freshEnv('lookmore-agent').HOME, 'agent-repo');
    mkdirSync(project, { recursive: true });
    const { id: profileId } = await session.call('profiles_get_active');
    await session.call('create_agent_conversation', {
      profileId,
      id: thread,
      title: 'A thread without its CLI',
      agentType: 'claude-code',
      agentCwd: project,
      projectRoot: project,
      agentSessionId: null,
      agentMetadata: null,
    });
    await session.refresh();
    await session.waitForApp();
    const row = `.thread-row[data-thread-id="${thread}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the agent thread in the sidebar', timeoutMs: 30000 });
    await session.click(row);
    await waitFor(() => session.present('[data-testid="agent-session-error"], [data-testid="agent-error"]'), { what: "the agent's start error", timeoutMs: 90000 });
    assert.equal(await session.run(`return [...document.querySelectorAll('.agent-empty h2')].some((h) => h.textContent === 'Agent Ready')`), false, '"Agent Ready" beside the start error');
    await review(session, 'agent-cli-missing');
  });
});
