// The page as a user meets it, screen by screen in the real window: axe-core finds no violation of
// any impact (each screen's findings are written to the artifacts); Tab reaches every control and
// each one shows a focus ring; the chrome's own text holds no emoji or private-use code point, no
// button is a bare symbol, and no list shows a browser marker; and every screen is saved at
// 1200×775 and 800×600 in the dark and the light appearance.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseIsolation, chooseOnlyTavro, openAdvanced } from './mission_form.mjs';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import {
  binary,
  artifacts,
  control,
  CONTROL,
  ENTER,
  SHIFT,
  ESCAPE,
  kAccount,
  kChat,
  kSearch,
  kAgentThread,
  kApprovalChat,
  startLmStudio,
  review,
  signedInWindow,
  reviewSections,
  sse,
  delta,
  stop,
  root,
} from './look_kit.mjs';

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
    await session?.close();
    driver?.stop();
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

  it('the settings panel', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('.slide-panel[data-panel="settings"]'), { what: 'the settings panel' });
    await review(session, 'settings');
    await session.click('.slide-panel[data-panel="settings"] button[aria-label="Close panel"]');
  });

  it('the skills panel', async () => {
    const open = async () => {
      await session.click('button[aria-label="Skills"]');
      await waitFor(() => session.present('.slide-panel[data-panel="skills"]'), { what: 'the skills panel' });
    };
    await open();
    // The settings panel takes the skills panel's place while the theme changes.
    await review(session, 'skills', { reach: open });
    await session.click('button[aria-label="Skills"]');
  });

  it('the profile switcher', async () => {
    const list = '[role="listbox"][aria-label="Account and workspace profiles"]';
    const open = async () => {
      await waitFor(() => session.present('.profile-switcher-button'), { what: 'the account chip' });
      await session.click('.profile-switcher-button');
      await waitFor(() => session.present(list), { what: 'the open switcher' });
    };
    const leave = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(list)), { what: 'the switcher closing' });
    };
    await open();
    // The open list keeps the keyboard in its search field; the walk belongs to the closed shell.
    await review(session, 'profile-switcher', { walk: false, leave, reach: open });
    await leave();
  });
});

describe('the account and agent settings in the real window', () => {
  const win = signedInWindow('looksettings', 'settings-driver-output.log');

  it('the accounts, agent, plugins, API access and toolsets sections', async () => {
    await reviewSections(win.session, ['accounts', 'agent', 'plugins', 'api-access', 'toolsets']);
  });
});

describe('the other settings and the sessions panel in the real window', () => {
  const win = signedInWindow('looksessions', 'sessions-driver-output.log');

  it('the messaging, connectors, indexing and shortcuts sections', async () => {
    await reviewSections(win.session, ['messaging', 'connectors', 'indexing', 'shortcuts']);
  });

  it('the sessions panel, empty and with a session open', async () => {
    const panel = '.slide-panel[data-panel="sessions"]';
    const open = async (what) => {
      await win.session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'sessions' }))`);
      await waitFor(() => win.session.present(`${panel} ${what}`), { what: 'the sessions panel' });
    };
    await open('.sessions-empty');
    await review(win.session, 'sessions-empty', { reach: () => open('.sessions-empty') });
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New').click()`, `${panel} header button`);
    await win.session.typeInto(`${panel} .sessions-new input`, 'Fill in the expense form');
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === 'Create').click()`, `${panel} .sessions-new button`);
    await waitFor(() => win.session.present(`${panel} .session-open`), { what: 'the open session', timeoutMs: 30000 });
    // The open session is the panel's own state: it shows again when the panel does.
    await review(win.session, 'sessions-open', { reach: () => open('.session-open') });
  });
});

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
    await session?.close();
    driver?.stop();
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

// Mission Control in a window of its own: the launch form, a live mission worked by the hosted
// model against the stand-in (its answer held back a while, so the task shows as working), the
// verdict, the findings, the artifact review, the task detail and the history.
describe('Mission Control in the real window', () => {
  const win = signedInWindow('lookmissions', 'missions-driver-output.log');
  const kPanel = '.slide-panel[data-panel="missioncontrol"]';
  const kMissionConversation = '10010010-0000-4000-8000-0000000001a5';
  const reply = JSON.parse(readFileSync(path.join(root, 'tests/support/mission_findings_reply.json'), 'utf8')).answers[1];
  const panelText = () => win.session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kPanel);
  const press = (scope, label) =>
    win.session.run(
      `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
       if (!button) return false; button.click(); return true;`,
      scope,
      label,
    );

  // The settings panel takes Mission Control's place while the theme changes: it opens again
  // where it was, as far as the mission keeps that.
  const reopen = async (what) => {
    const { session } = win;
    if (!(await session.present(kPanel))) await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} ${what}`), { what: `Mission Control at ${what}` });
  };
  // A settled mission is no longer the panel's current one: the panel opens on the launch form (once
  // it has read the missions), and the mission again from the history.
  const reopenRun = async () => {
    const { session } = win;
    if (await session.present(kPanel)) return;
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form', timeoutMs: 30000 });
    assert.ok(await press(kPanel, 'Mission history'));
    await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    assert.ok(await press(`${kPanel} .mission-history-card`, 'Open'));
    await waitFor(async () => (await session.present(`${kPanel} [role="tab"]`)) && (await panelText()).includes('Run completed'), { what: 'the settled mission', timeoutMs: 30000 });
  };
  const toTab = (name) => win.session.run(`[...document.querySelectorAll(arguments[0] + ' [role="tab"]')].find((t) => t.textContent.startsWith(arguments[1])).click()`, kPanel, name);
  const fillForm = async () => {
    const { session } = win;
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, 'Find why the March invoice total is off');
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, 'Compare invoice rows');
    await session.typeInto(`${kPanel} .mission-task-row textarea`, 'Look for a row counted twice');
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseOnlyTavro(session, kPanel);
  };

  it('the launch form with its advanced controls open', async () => {
    const { session } = win;
    const project = path.join(freshEnv('lookmission-project').HOME, 'invoices');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kMissionConversation, title: 'Invoices', projectRoot: project, selectedModel: 'tavro/fast' });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kMissionConversation}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kMissionConversation}"] .thread-title').click()`);
    await waitFor(() => session.present('button[aria-label="Mission Control"]'), { what: 'the title bar', timeoutMs: 60000 });
    await session.click('button[aria-label="Mission Control"]');
    await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form' });
    await fillForm();
    const reach = async () => {
      await reopen('[aria-label="Mission launch form"]');
      // The form's draft goes with the panel; it is filled again.
      const kept = await session.run(`return document.querySelector(arguments[0] + ' .mission-objective-block textarea').value !== ''`, kPanel);
      if (!kept) await fillForm();
    };
    await review(session, 'mission-launch', { top: `${kPanel} .mission-scroll-region`, reach });
  });

  it('the live mission while its task is worked', async () => {
    const { session } = win;
    const cut = Math.floor(reply.length / 2);
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [reply.slice(0, cut), reply.slice(cut)], pause_ms: 40000 });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' button[type="submit"]').disabled === false`, kPanel), {
      what: '"Start mission" enabled',
    });
    await session.run(`document.querySelector(arguments[0]).click()`, `${kPanel} button[type="submit"]`);
    await waitFor(() => session.present(`${kPanel} section.mission-lane[aria-label="Working"] .mission-card`), { what: 'the task working', timeoutMs: 60000 });
    await review(session, 'mission-live', { reach: () => reopen('section.mission-lane[aria-label="Working"] .mission-card') });
  });

  it('the verdict, the findings and the artifact review', async () => {
    const { session } = win;
    await waitFor(async () => (await panelText()).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 });
    await review(session, 'mission-verdict', { reach: reopenRun });
    const findings = async () => {
      await reopenRun();
      await toTab('Findings');
      await waitFor(() => session.present(`${kPanel} .mission-finding`), { what: 'the findings view' });
    };
    await findings();
    await review(session, 'mission-findings', { reach: findings });
    const dialog = `${kPanel} [role="dialog"][aria-label="Artifact review"]`;
    const artifact = async () => {
      assert.ok(await press(`${kPanel} .mission-finding`, 'Review artifact'));
      await waitFor(() => session.present(dialog), { what: 'the artifact review' });
    };
    const closeArtifact = async () => {
      assert.ok(await press(dialog, 'Close'));
      await waitFor(async () => !(await session.present(dialog)), { what: 'the artifact review closing' });
    };
    await artifact();
    await review(session, 'mission-artifact-review', { leave: closeArtifact, reach: async () => { await findings(); await artifact(); } });
    await closeArtifact();
  });

  it('the task detail and the history', async () => {
    const { session } = win;
    const drawer = `${kPanel} [role="dialog"][aria-label="Task detail"]`;
    const detail = async () => {
      await reopenRun();
      await toTab('Overview');
      await waitFor(() => session.present(`${kPanel} .mission-card`), { what: 'the overview' });
      await session.run(`document.querySelector(arguments[0] + ' .mission-card').click()`, kPanel);
      await waitFor(() => session.present(drawer), { what: 'the task detail' });
    };
    const closeDetail = async () => {
      assert.ok(await press(drawer, 'Close'));
      await waitFor(async () => !(await session.present(drawer)), { what: 'the task detail closing' });
    };
    await detail();
    await review(session, 'mission-task-detail', { leave: closeDetail, reach: detail });
    await closeDetail();
    assert.ok(await press(`${kPanel} .mission-head`, 'Missions'));
    await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    const history = async () => {
      await session.click('button[aria-label="Mission Control"]');
      await waitFor(() => session.present(`${kPanel} [aria-label="Mission launch form"]`), { what: 'the launch form', timeoutMs: 30000 });
      assert.ok(await press(kPanel, 'Mission history'));
      await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    };
    await review(session, 'mission-history', { reach: history });
  });
});
