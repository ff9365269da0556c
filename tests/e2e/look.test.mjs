// The page as a user meets it, screen by screen in the real window: axe-core finds no violation of
// any impact (each screen's findings are written to the artifacts); Tab reaches every control and
// each one shows a focus ring; the chrome's own text holds no emoji or private-use code point, no
// button is a bare symbol, and no list shows a browser marker; and every screen is saved at
// 1200×775 and 800×600 in the dark and the light appearance (look_kit.mjs). This file: the shell,
// a chat, the history search and an approval card; the panels and the profile switcher, the settings
// sections, the sessions panel and the panes have files of their own (look_panels, look_settings,
// look_sessions, look_panes).
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import { binary, artifacts, closeWindow, control, CONTROL, ENTER, SHIFT, ESCAPE, kAccount, kChat, kSearch, kApprovalChat, review, sse, delta, stop } from './look_kit.mjs';

describe('the page in the real window', () => {
  let driver;
  let session;
  let env;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    env = freshEnv('look');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('[role="tablist"][aria-label="Workspaces"]'), { what: 'the page shell', timeoutMs: 30000 });
  });

  after(async () => {
    await closeWindow(driver, session, env?.HOME);
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'driver-output.log'), driver.output.join(''));
    }
  });

  it('the signed-out shell', async () => {
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar' });
    await review(session, 'signed-out-shell');
  });

  it('the chat screen with a reply', async () => {
    await session.signIn(kAccount);
    await session.openNewChat(kChat);
    await control('POST', '/test/chat-answers', {
      chunks: sse(delta('A reply with code:\n\n```js\n'), delta('const answer = "yes";\n```\n'), stop),
    });
    await session.typeInto(`${kChat} textarea`, 'Show me the look of a reply');
    await session.press(ENTER);
    await waitFor(() => session.present(`${kChat} .message-assistant .markdown-body`), { what: 'the reply', timeoutMs: 30000 });
    await review(session, 'chat-with-reply');
  });

  it('the history search, as the overlay and the full view', async () => {
    const overlay = async () => {
      await session.press(CONTROL, SHIFT, 'H');
      await waitFor(() => session.present(kSearch), { what: 'the search overlay' });
      // The overlay keeps its last query when it opens again.
      const field = `${kSearch} input[aria-label="Search history"]`;
      if ((await session.run(`return document.querySelector(arguments[0]).value`, field)) !== 'reply') await session.typeInto(field, 'reply');
      await waitFor(() => session.present(`${kSearch} .search-hit`), { what: 'a search hit', timeoutMs: 30000 });
    };
    const full = async () => {
      await session.click(`${kSearch} .search-all`);
      await waitFor(() => session.present(`${kSearch} .search-group`), { what: 'the full search view' });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(kSearch)), { what: 'the search closing' });
    };
    await overlay();
    // The dialog keeps the keyboard inside it; the walk belongs to the shell behind.
    await review(session, 'search-overlay', { walk: false, leave, reach: overlay });
    await full();
    await review(session, 'search-full', { walk: false, leave, reach: async () => { await overlay(); await full(); } });
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present(kSearch)), { what: 'the search closing' });
  });

  it('an approval card under a chat', async () => {
    // A stored chat with a shell command the gate wants confirmed waiting on it: its card shows
    // under the messages.
    const { id: profileId } = await session.call('profiles_get_active');
    const conversationId = kApprovalChat;
    await session.call('create_conversation', {
      profileId,
      id: conversationId,
      title: 'Repo chores',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: path.join(env.HOME, 'projects', 'chores'),
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
    const row = `.thread-row[data-thread-id="${conversationId}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the stored chat in the sidebar', timeoutMs: 30000 });
    await session.click(row);
    const pane = `.pane-view[data-view="chat"][data-thread-id="${conversationId}"]`;
    await waitFor(() => session.present(pane), { what: 'the chat in a pane' });
    const decision = await session.call('authorize_tool_operation', {
      profileId,
      route: 'shell',
      publisherSlug: 'shell',
      toolName: 'run',
      conversationId,
      context: { command: 'git status' },
      callArgs: { command: 'git status' },
    });
    await session.call('register_approval_continuation', {
      conversationId,
      requested: {
        route: 'shell',
        publisherSlug: 'shell',
        toolName: 'run',
        operationClass: decision.operationClass,
        description: decision.description,
        isDestructive: decision.isDestructive,
        command: 'git status',
        host: null,
        target: null,
        binding: decision.binding ?? null,
      },
      scope: 'linear',
      ttlSecs: 604800,
    });
    await waitFor(() => session.present(`.approval-card`), { what: 'the approval card', timeoutMs: 30000 });
    // The card sits at the pane's foot, below the composer: brought into view for the pictures.
    const inView = () => session.run(`document.querySelector('.approval-card').scrollIntoView({ block: 'end' })`);
    await inView();
    await review(session, 'approval-card', { reach: inView });
  });
});
