// Links in an agent thread's reply, clicked in the real window: a relative and an absolute path
// leave the page as it was (nothing reloads it: a marker set on the window survives and the
// composer keeps its text), and a web address goes to the desktop's browser, here a recording
// stand-in registered as the https handler. An in-app link the page has no handler for is refused
// by the shell itself. Clear and Attach, whose commands the backend has built, are enabled, and
// learning that empties nothing. The agent thread is an LM Studio one, whose session needs the
// local server: a stand-in answers on its fixed port.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startLmStudio } from './look_kit.mjs';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kThread = '5a5a5a5a-0000-4000-8000-0000000011c5';
const kChat = '6b6b6b6b-0000-4000-8000-0000000011c6';
const kWeb = 'https://tavro.example/docs';
const kReply = `See [foo](src/foo.ts), [x](/home/u/x.ts) and [the docs](${kWeb}).`;
const kDraft = 'half-written prompt';

// A browser that writes down what it was asked to open.
function registerBrowser(env) {
  const opened = path.join(env.HOME, 'opened.txt');
  const program = path.join(env.HOME, 'browser.sh');
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(program, 0o755);
  const applications = path.join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    path.join(applications, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${program} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  writeFileSync(
    path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\nx-scheme-handler/http=e2e-browser.desktop\n',
  );
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

describe('links and built controls in the panes', () => {
  let driver;
  let session;
  let lmStudio;
  let opened;
  let pageUrl;

  const pageKept = () =>
    session.run(`return {
      marker: window.__e2eKept === true,
      draft: document.querySelector('[data-testid="agent-composer"] textarea')?.value ?? null,
    }`);

  before(async () => {
    lmStudio = await startLmStudio();
    const env = freshEnv('agentlinks');
    opened = registerBrowser(env);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-lin', email: 'lin@agents.test', displayName: 'Lin', orgId: 'org-l', orgName: 'L' },
    });
    await session.call('profiles_set_active', { profileId: profile.id });
    const project = path.join(env.HOME, 'projects', 'links-repo');
    mkdirSync(project, { recursive: true });
    await session.call('create_agent_conversation', {
      profileId: profile.id,
      id: kThread,
      title: 'Links thread',
      agentType: 'lmstudio',
      agentCwd: project,
      projectRoot: project,
      agentSessionId: null,
      agentMetadata: null,
    });
    for (const [index, role, content] of [
      [0, 'user', 'Where is it?'],
      [1, 'assistant', kReply],
    ]) {
      await session.call('save_message', {
        id: `${kThread}-m${index}`,
        conversationId: kThread,
        role,
        content,
        model: null,
        timestamp: 1_700_000_000_000 + index,
        metadata: null,
        provider: 'lmstudio',
      });
    }
    await session.call('create_conversation', {
      profileId: profile.id,
      id: kChat,
      title: 'Plain chat',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.call('save_message', {
      id: `${kChat}-m0`,
      conversationId: kChat,
      role: 'user',
      content: 'keep me',
      model: null,
      timestamp: 1_700_000_000_000,
      metadata: null,
      provider: null,
    });
    await session.run(`localStorage.removeItem('tavro:slide_panel')`);
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kThread}"] .thread-title`), { what: 'the agent thread row', timeoutMs: 30000 });
    await session.click(`.thread-row[data-thread-id="${kThread}"] .thread-title`);
    await waitFor(() => session.present('[data-testid="agent-assistant-message"] a.external-link'), { what: 'the reply with its links', timeoutMs: 30000 });
    await waitFor(() => session.present('[data-testid="agent-composer"] textarea'), { what: 'the composer', timeoutMs: 30000 });
    await session.typeInto('[data-testid="agent-composer"] textarea', kDraft);
    await session.run('window.__e2eKept = true');
    pageUrl = await session.url();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent-links.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    await lmStudio?.close();
  });

  for (const [name, href] of [
    ['a relative path', 'src/foo.ts'],
    ['an absolute path', '/home/u/x.ts'],
  ]) {
    it(`stays on the page when ${name} is clicked`, async () => {
      await session.click(`[data-testid="agent-assistant-message"] a[href="${href}"]`);
      // A click that starts a load returns once it is done, so a reload would have wiped both.
      assert.deepEqual(await pageKept(), { marker: true, draft: kDraft });
      assert.equal(await session.url(), pageUrl);
    });
  }

  it('opens a web link in the desktop browser and keeps the page', async () => {
    await session.click(`[data-testid="agent-assistant-message"] a[href="${kWeb}"]`);
    await waitFor(() => opened().includes(kWeb), { what: 'the browser stand-in to be asked for the link', timeoutMs: 30000 });
    assert.deepEqual(await pageKept(), { marker: true, draft: kDraft });
    assert.deepEqual(opened(), [kWeb], 'the path links went to no browser');
  });

  it('refuses an in-app link that no handler of the page takes', async () => {
    await session.run(`
      const link = document.createElement('a');
      link.href = '/src/elsewhere.ts';
      link.id = 'e2e-bare-link';
      link.textContent = 'bare';
      link.style.cssText = 'position:fixed;left:40%;top:40%;z-index:2147483647;padding:8px;background:#fff';
      document.body.append(link);`);
    await session.click('#e2e-bare-link');
    assert.deepEqual(await pageKept(), { marker: true, draft: kDraft });
    assert.equal(await session.url(), pageUrl);
  });

  it('enables the agent Clear without a reason and keeps the transcript', async () => {
    const clear = () =>
      session.run(`
        const b = document.querySelector('[data-testid="agent-clear"]');
        const why = document.querySelector('[data-testid="agent-clear-reason"]');
        return b ? { disabled: b.disabled, reason: why ? why.textContent : null, shown: why !== null && why.getBoundingClientRect().width > 0 } : null;`);
    await waitFor(async () => (await clear())?.disabled === false, { what: 'the agent Clear enabled', timeoutMs: 30000 });
    const agentClear = await clear();
    assert.equal(agentClear.disabled, false);
    assert.equal(agentClear.shown, false, 'no reason is shown');
    assert.ok((await session.run(`return document.querySelector('[data-testid="agent-messages"]').textContent`)).includes('Where is it?'));
  });

  it('enables the chat Clear and Attach and keeps the chat', async () => {
    await session.click(`.thread-row[data-thread-id="${kChat}"] .thread-title`);
    const controls = () =>
      session.run(`
        const pane = document.querySelector('.pane-view[data-view="chat"]');
        if (!pane) return null;
        const clear = [...pane.querySelectorAll('.chat-header button')].find((b) => b.textContent.trim() === 'Clear');
        const attach = pane.querySelector('.attach-button');
        const reason = (selector) => [...pane.querySelectorAll(selector)].filter((node) => node.getBoundingClientRect().width > 0).map((node) => node.textContent).join('|');
        return {
          clear: clear ? { disabled: clear.disabled, reason: reason('.chat-header .control-reason') } : null,
          attach: attach ? { disabled: attach.disabled, reason: reason('.attach-reason') } : null,
          kept: pane.textContent.includes('keep me'),
        };`);
    // The message list loads with the first chat that shows messages, so the kept row may come a moment
    // after the controls.
    await waitFor(
      async () => {
        const now = await controls();
        return now?.attach?.disabled === false && now?.clear?.disabled === false && now.kept;
      },
      { what: 'the chat controls learnt from the backend, beside the kept chat', timeoutMs: 30000 },
    );
    assert.deepEqual(await controls(), {
      clear: { disabled: false, reason: '' },
      attach: { disabled: false, reason: '' },
      kept: true,
    });
  });
});
