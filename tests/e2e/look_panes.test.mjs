// The look review of look_kit.mjs over a terminal pane and an agent thread on a local model, in a window
// of its own.
// e2e-shares: lmstudio-port
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import { binary, artifacts, closeWindow, CONTROL, ENTER, kAgentThread, startLmStudio, review } from './look_kit.mjs';

// The panes that need no signed-in chat turn run in a window of their own, on a profile made ready
// directly, as the terminal and agent suites bring them up.
describe('the terminal and agent panes in the real window', () => {
  let driver;
  let session;
  let env;
  let lmStudio;

  before(async () => {
    lmStudio = await startLmStudio();
    env = freshEnv('lookpanes');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-lena-panes', email: 'lena@panes.test', displayName: 'Lena', orgId: 'org-p', orgName: 'P' },
    });
    await session.call('profiles_set_active', { profileId: profile.id });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    await closeWindow(driver, session, env?.HOME);
    await lmStudio?.close();
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'panes-driver-output.log'), driver.output.join(''));
    }
  });

  it('a terminal pane', async () => {
    const shell = '.pane[data-kind="terminal"] .terminal-screen .xterm';
    await waitFor(
      async () => {
        if (await session.present(shell)) return true;
        await session.press(CONTROL, 't');
        return false;
      },
      { what: 'a terminal pane', intervalMs: 2000, timeoutMs: 30000 },
    );
    await review(session, 'terminal');
  });

  it('an agent thread with a prompt and its reply', async () => {
    const { id: profileId } = await session.call('profiles_get_active');
    const project = path.join(env.HOME, 'projects', 'look-repo');
    mkdirSync(project, { recursive: true });
    await session.call('create_agent_conversation', {
      profileId,
      id: kAgentThread,
      title: 'A local model thread',
      agentType: 'lmstudio',
      agentCwd: project,
      projectRoot: project,
      agentSessionId: null,
      agentMetadata: null,
    });
    await session.refresh();
    await session.waitForApp();
    const row = `.thread-row[data-thread-id="${kAgentThread}"]`;
    await waitFor(() => session.present(`${row} .thread-title`), { what: 'the agent thread in the sidebar', timeoutMs: 30000 });
    await session.click(`${row} .thread-title`);
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.dataset.live === 'true'`, row), {
      what: 'the live agent session',
      timeoutMs: 90000,
    });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Say hello');
    await session.press(ENTER);
    await waitFor(
      () => session.run(`return [...document.querySelectorAll('[data-testid="agent-assistant-message"]')].some((m) => m.textContent.includes('Hello'))`),
      { what: 'the reply in the agent thread', timeoutMs: 90000 },
    );
    await review(session, 'agent-thread');
  });
});
