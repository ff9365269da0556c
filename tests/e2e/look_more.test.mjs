// More of the page's moments through the look review of look_kit.mjs: a reply held mid-stream, the
// shell-command prompt and the command's result, the chat's model picker open, a skill's detail,
// an agent thread whose CLI is not installed, the sidebar's employees section with an archived
// employee, the employee editor, a live Claude Code thread's account menu and MCP connections, and
// the wallet's settings section, its "Send VezarEvezu" and "Add VezarEvezu".
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, waitFor } from './webdriver.mjs';
import { artifacts, binary, control, ENTER, ESCAPE, kAccount, kChat, kSettingsPanel, review, reviewSections, signedInWindow, sse, delta, stop } from './look_kit.mjs';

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

// The pinned Claude Code CLI against the loopback Anthropic stand-in, as the agent suites run it.
describe("a Claude Code thread's header controls in the real window", () => {
  let driver;
  let session;
  let standIn;
  const kProjectChat = '10010010-0000-4000-8000-0000000000c2';

  before(async () => {
    const env = freshEnv('lookclaude');
    const project = path.join(env.HOME, 'projects', 'claude-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# claude-repo\n');
    standIn = await startModelStandIn('anthropic', { text: 'Looking.', doneText: 'Done.', path: path.join(project, 'out.txt'), content: 'out\n' });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kProjectChat, title: 'Claude notes', projectRoot: project });
    const row = `.thread-row[data-thread-id="${kProjectChat}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await session.click(row);
    await session.click('[data-testid="new-menu-button"]');
    await waitFor(() => session.present('[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    await session.click('[data-testid="new-claude-agent"]');
    await waitFor(
      () => session.run(`return document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]')?.dataset.live === 'true'`),
      { what: 'the Claude Code session live', timeoutMs: 90000 },
    );
  });

  after(async () => {
    await session?.close();
    driver?.stop();
    standIn?.close();
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'claude-driver-output.log'), driver.output.join(''));
    }
  });

  // Each control's surface by its button; the model and account menus hold only their entries, the
  // MCP connections (status and actions) are a dialog.
  for (const [name, button, surface, role] of [
    ['agent-model-menu', '[data-testid="agent-session-controls"] button[title="Change model"]', '[data-testid="agent-model-menu"]', 'menu'],
    ['agent-account-menu', '[data-testid="agent-account-control"]', '[data-testid="agent-account-menu"]', 'menu'],
    ['agent-mcp-popover', '[data-testid="agent-mcp-indicator"]', '[data-testid="agent-mcp-popover"]', 'dialog'],
  ]) {
    it(`the ${name.replace(/-/g, ' ')} open`, async () => {
      const open = async () => {
        await waitFor(() => session.present(button), { what: `the ${name} control`, timeoutMs: 30000 });
        await session.click(button);
        await waitFor(() => session.present(surface), { what: `the ${name}` });
      };
      const leave = async () => {
        await session.press(ESCAPE);
        await waitFor(async () => !(await session.present(surface)), { what: `the ${name} closing` });
      };
      await open();
      assert.equal(await session.run(`return document.querySelector(arguments[0]).getAttribute('role')`, surface), role);
      await review(session, name, { walk: false, leave, reach: open });
      await leave();
    });
  }
});

describe('the wallet in the real window', () => {
  // The section's daily-credit card shows while credits are on offer.
  before(() => control('POST', '/test/wallet', { can_claim: true }));
  after(() => control('POST', '/test/wallet', { can_claim: false }));
  const win = signedInWindow('lookwallet', 'wallet-driver-output.log');

  it('the wallet section', async () => {
    await reviewSections(win.session, ['wallet']);
  });

  it('"Send VezarEvezu" and "Add VezarEvezu"', async () => {
    const { session } = win;
    const section = `${kSettingsPanel} .settings-body[data-settings-section="wallet"]`;
    const transfer = '[data-testid="transfer-dialog"]';
    const openTransfer = async () => {
      if (!(await session.present(section))) {
        await session.click('button[aria-label="Settings"]');
        await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="wallet"]`), { what: 'the wallet entry' });
        await session.click(`${kSettingsPanel} .settings-nav-item[data-section="wallet"]`);
        await waitFor(() => session.present(section), { what: 'the wallet section' });
      }
      await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Send').click()`, section);
      await waitFor(() => session.present(transfer), { what: 'the transfer dialog' });
      // The list has loaded once its button reads Refresh again (other files may have left invites).
      await waitFor(
        () => session.run(`return [...document.querySelectorAll(arguments[0] + ' button')].some((b) => b.textContent.trim() === 'Refresh')`, transfer),
        { what: 'the pending invites' },
      );
    };
    const closeTransfer = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(transfer)), { what: 'the transfer dialog closing' });
    };
    await openTransfer();
    await review(session, 'wallet-transfer', { leave: closeTransfer, reach: openTransfer });
    await closeTransfer();
    await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kSettingsPanel)), { what: 'the settings panel closing' });

    const deposit = '[data-testid="deposit-dialog"]';
    const openDeposit = async () => {
      await waitFor(() => session.present('[data-testid="status-balance"]'), { what: 'the balance button', timeoutMs: 30000 });
      await session.click('[data-testid="status-balance"]');
      await waitFor(() => session.present(deposit), { what: 'the deposit dialog' });
    };
    const closeDeposit = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(deposit)), { what: 'the deposit dialog closing' });
    };
    await openDeposit();
    await review(session, 'wallet-deposit', { leave: closeDeposit, reach: openDeposit });
    await closeDeposit();
  });
});
