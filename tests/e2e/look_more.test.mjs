// More of the page's moments through the look review of look_kit.mjs: a reply held mid-stream, the
// shell-command prompt and the command's result, the chat's model picker open, a skill's detail,
// an agent thread whose CLI is not installed, the sidebar's employees section with an archived
// employee and the employee editor. A Claude Code thread's header controls and the wallet have files
// of their own (look_agent_header, look_wallet).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { freshEnv, waitFor } from './webdriver.mjs';
import { control, ENTER, ESCAPE, kAccount, kChat, review, signedInWindow, sse, delta, stop } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

const toolCall = (id, name, args) => ({
  choices: [
    {
      delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] },
      finish_reason: 'tool_calls',
    },
  ],
});

describe("a turn's moments in the real window", () => {
  const win = signedInWindow('lookmore', 'more-driver-output.log');
  const kChore = '10010010-0000-4000-8000-0000000000c1';
  const screen = `.chat-screen[data-conversation-id="${kChore}"]`;
  const send = async (text) => {
    await win.session.typeInto(`${screen} textarea`, text);
    await win.session.press(ENTER);
  };

  it('a reply held mid-stream', async () => {
    const { session } = win;
    const project = path.join(freshEnv('lookmore-project').HOME, 'chores');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kChore, title: 'Chores', projectRoot: project });
    const row = `.thread-row[data-thread-id="${kChore}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await session.click(row);
    await waitFor(() => session.present(`${screen} textarea`), { what: 'the project chat', timeoutMs: 30000 });
    // The first chunk streams; the rest waits at the stand-in's gate until the review is done.
    await control('POST', '/test/chat-answers', { chunks: sse(delta('Half of a reply, '), delta('and the rest of it.'), stop), gate_after: 1 });
    await send('Tell me slowly');
    try {
      await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' .message-row.streaming')?.textContent.includes('Half of a reply') ?? false`, screen), {
        what: 'the reply streaming',
        timeoutMs: 60000,
      });
      assert.equal((await control('GET', '/test/chat-gates')).waiting, 1, 'the reply is not held');
      await review(session, 'chat-streaming');
    } finally {
      await control('POST', '/test/chat-gate').catch(() => undefined);
    }
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' .message-assistant')].some((m) => m.textContent.includes('and the rest of it.'))`, screen), {
      what: 'the finished reply',
      timeoutMs: 30000,
    });
  });

  it("the shell-command prompt, then the command's result", async () => {
    const { session } = win;
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    let turn = 0;
    // Each appearance gets a prompt of its own: the prompt holds the window until it is answered.
    const ask = async () => {
      turn += 1;
      await control('POST', '/test/chat-answers', { chunks: sse(toolCall(`call_look_${turn}`, 'execute_command', { command: `echo look-${turn}` })) });
      await control('POST', '/test/chat-answers', { chunks: sse(delta(`The command printed look-${turn}.`), stop) });
      await send(`Run the echo command, take ${turn}`);
      await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes(arguments[1]) ?? false`, dialog, `echo look-${turn}`), {
        what: 'the shell prompt',
        timeoutMs: 60000,
      });
    };
    const approve = async () => {
      await session.run(
        `[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve once').setAttribute('data-look-approve', '1')`,
        dialog,
      );
      await session.click(`${dialog} [data-look-approve="1"]`);
      await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' .message-list')?.textContent.includes(arguments[1]) ?? false`, screen, `The command printed look-${turn}.`), {
        what: "the model's answer after the command",
        timeoutMs: 60000,
      });
    };
    await ask();
    // The dialog keeps the keyboard inside it; the walk belongs to the shell behind.
    await review(session, 'shell-prompt', { walk: false, leave: approve, reach: ask });
    await approve();
    // The last command's card, opened to its output and brought into view.
    await session.run(
      `const head = [...document.querySelectorAll(arguments[0] + ' .tool-call-card .tool-call-head')].at(-1);
       if (head.getAttribute('aria-expanded') === 'false') head.click();`,
      screen,
    );
    const inView = () => session.run(`[...document.querySelectorAll(arguments[0] + ' .tool-call-card')].at(-1).scrollIntoView({ block: 'center' })`, screen);
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' .tool-call-card')].at(-1).textContent.includes('exit_code')`, screen), {
      what: "the command's output",
    });
    await inView();
    await review(session, 'shell-result', { reach: inView });
  });

});

// A page in one window lasts a handful of reviews (its web process goes after a dozen or so, sooner
// on a loaded machine): the pickers and panels get a window of their own.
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
