// The look review of look_kit.mjs over a live Claude Code thread's header controls (its model menu,
// account menu and MCP connections), in a window of its own.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, waitFor } from './webdriver.mjs';
import { artifacts, binary, closeWindow, control, ENTER, ESCAPE, kAccount, review } from './look_kit.mjs';

const ARROW_DOWN = '\uE015';

before(() => control('POST', '/test/accounts', kAccount));

// The pinned Claude Code CLI against the loopback Anthropic stand-in, as the agent suites run it.
describe("a Claude Code thread's header controls in the real window", () => {
  let driver;
  let session;
  let standIn;
  let home;
  const kProjectChat = '10010010-0000-4000-8000-0000000000c2';

  before(async () => {
    const env = freshEnv('lookclaude');
    home = env.HOME;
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
    await closeWindow(driver, session, home);
    standIn?.close();
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'claude-driver-output.log'), driver.output.join(''));
    }
  });

  // Each control's surface by its button; the model, account, provider and review scope menus hold
  // only their entries and group names, the MCP connections (status and actions) are a dialog.
  for (const [name, button, surface, role] of [
    ['agent-model-menu', '[data-testid="agent-session-controls"] button[title="Change model"]', '[data-testid="agent-model-menu"]', 'menu'],
    ['agent-account-menu', '[data-testid="agent-account-control"]', '[data-testid="agent-account-menu"]', 'menu'],
    ['agent-mcp-popover', '[data-testid="agent-mcp-indicator"]', '[data-testid="agent-mcp-popover"]', 'dialog'],
    ['agent-provider-switcher', '.agent-provider-switcher .provider-switcher-button', '.provider-switcher-list[role="menu"]', 'menu'],
    ['agent-review-menu', 'button[aria-label="Choose code review scope"]:not(:disabled)', '.agent-review-menu[role="menu"]', 'menu'],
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

  // The menus from the keyboard alone: Enter on the button opens one with its first entry focused,
  // the arrows move, Escape closes it with the focus back on the button.
  for (const [name, button, surface] of [
    ['agent provider switcher', '.agent-provider-switcher .provider-switcher-button', '.provider-switcher-list[role="menu"]'],
    ['review scope menu', 'button[aria-label="Choose code review scope"]:not(:disabled)', '.agent-review-menu[role="menu"]'],
  ]) {
    it(`the ${name} by keys`, async () => {
      await waitFor(() => session.present(button), { what: `the ${name} button`, timeoutMs: 30000 });
      await session.run(`document.querySelector(arguments[0]).focus()`, button);
      await session.press(ENTER);
      await waitFor(() => session.present(surface), { what: `the ${name} open` });
      const focused = () =>
        session.run(
          `const entries = [...document.querySelectorAll(arguments[0] + ' [role^="menuitem"]:not([data-disabled])')];
           return entries.indexOf(document.activeElement);`,
          surface,
        );
      await waitFor(async () => (await focused()) >= 0, { what: `an entry of the ${name} focused` });
      const first = await focused();
      await session.press(ARROW_DOWN);
      await waitFor(async () => (await focused()) === first + 1, { what: `the arrow moving down the ${name}` });
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(surface)), { what: `the ${name} closing` });
      assert.equal(await session.run(`return document.activeElement === document.querySelector(arguments[0])`, button), true, 'the focus is back on the button');
    });
  }
});
