// The page as a user meets it, screen by screen in the real window: axe-core finds no "serious" or
// "critical" violation (none at all inside Mission Control's panel); Tab reaches every control and each one shows a focus ring; the chrome's own
// text holds no emoji or private-use code point and no list shows a browser marker; and every
// screen is saved at 1200×775 and 800×600 in the dark and the light appearance.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chooseIsolation, chooseOnlyTavro, openAdvanced } from './mission_form.mjs';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const axeSource = readFileSync(path.join(root, 'frontend/node_modules/axe-core/axe.min.js'), 'utf8');

const CONTROL = '\uE009';
const ENTER = '\uE007';
const SHIFT = '\uE008';
const TAB = '\uE004';
const ESCAPE = '\uE00C';
const kSizes = [
  { width: 1200, height: 775 },
  { width: 800, height: 600 },
];
const kAccount = {
  email: 'lena@look.test',
  password: 'a fine look',
  user_id: 'user-lena',
  name: 'Lena Ortiz',
  org_id: 'org-look',
  org_name: 'Look',
};
const kChat = '.chat-screen[data-active="true"]';
const kSearch = '[role="dialog"][aria-label="Search history"]';
const kAgentThread = '10010010-0000-4000-8000-00000000100c';
const kApprovalChat = '10010010-0000-4000-8000-0000000000ac';
// The runtime looks for LM Studio at its default address.
const kLmStudioPort = 1234;

// An OpenAI-compatible LM Studio stand-in on both loopback addresses ("localhost" may be either).
async function startLmStudio() {
  const handler = (request, response) => {
    if (request.method === 'GET' && request.url === '/v1/models') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ data: [{ id: 'stand-in-model' }] }));
    } else if (request.method === 'POST' && request.url === '/v1/chat/completions') {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.end('data: {"choices":[{"delta":{"content":"Hello from the local model."},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
    } else {
      response.writeHead(404).end();
    }
  };
  const servers = [];
  for (const host of ['127.0.0.1', '::1']) {
    const server = createServer(handler);
    const listening = await new Promise((resolve, reject) => {
      server.once('error', (error) => (host === '::1' && error.code === 'EADDRNOTAVAIL' ? resolve(false) : reject(error)));
      server.listen(kLmStudioPort, host, () => resolve(true));
    });
    if (listening) servers.push(server);
  }
  return { close: () => Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve)))) };
}

// What users and models wrote, and fields holding typed text: not the chrome.
const kContent = '.markdown-body, .message-user, .agent-user, .agent-assistant, .agent-streaming, .xterm, .thread-title, textarea, input';

// The "serious" and "critical" violations of the page; with `within`, every violation of that part.
async function runAxe(session, within = null) {
  if (!(await session.run('return typeof window.axe === "object"'))) await session.run(`${axeSource}\nreturn true;`);
  const result = await session.runAsync(
    `const brief = (v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) });
     const scope = arguments[0] === null ? document : document.querySelector(arguments[0]);
     window.axe.run(scope, { resultTypes: ['violations'] }).then(
       (found) => done(found.violations.map(brief)),
       (error) => done({ error: String(error) }));`,
    within,
  );
  assert.ok(Array.isArray(result), `axe did not run: ${JSON.stringify(result)}`);
  return within !== null ? result : result.filter((violation) => violation.impact === 'serious' || violation.impact === 'critical');
}

// The chrome's text nodes holding an emoji or a private-use code point, and lists showing markers.
const chromeScript = `
  const content = arguments[0];
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  const glyph = /\\p{Extended_Pictographic}|[\\uE000-\\uF8FF]|[\\u{F0000}-\\u{10FFFD}]/u;
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest(content) || parent.closest('script, style') || !shown(parent)) continue;
    if (glyph.test(node.data)) texts.push(node.data.trim());
  }
  const markers = [];
  for (const list of document.querySelectorAll('ul, ol')) {
    if (list.closest(content) || !shown(list)) continue;
    for (const item of list.children) {
      const style = getComputedStyle(item);
      if (style.display === 'list-item' && style.listStyleType !== 'none') markers.push(item.outerHTML.slice(0, 80));
    }
  }
  return { texts, markers };`;

// Marks every control a user could reach, then walks Tab from the page's start until the focus
// comes round again; answers the marked controls never reached and the reached ones without a ring.
async function tabWalk(session) {
  const total = await session.run(`
    for (const old of document.querySelectorAll('[data-look-control]')) old.removeAttribute('data-look-control');
    const selector = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
    let count = 0;
    for (const element of document.querySelectorAll(selector)) {
      if (element.disabled || element.closest('[inert], [hidden], .xterm') || element.getClientRects().length === 0) continue;
      if (getComputedStyle(element).visibility === 'hidden' || element.tabIndex < 0) continue;
      // Tab enters a radio group at its checked choice; the arrow keys move among the others.
      if (element.type === 'radio' && !element.checked && element.name !== '' && element.form?.querySelector('input[type="radio"][name="' + CSS.escape(element.name) + '"]:checked')) continue;
      element.setAttribute('data-look-control', String(count++));
    }
    document.activeElement?.blur();
    return count;`);
  const reached = new Set();
  const ringless = [];
  let first = null;
  let press = true;
  for (let step = 0; step < total + 20; step++) {
    if (press) await session.press(TAB);
    press = true;
    const at = await session.run(`
      const focused = document.activeElement;
      if (!focused || focused === document.body) return null;
      // Inside a terminal the focus sits in its hidden input; the ring is the screen's.
      const terminal = focused.closest('.terminal-screen');
      const element = terminal ?? focused;
      const style = getComputedStyle(element);
      const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
      return { id: element.getAttribute('data-look-control'), ring, what: element.outerHTML.slice(0, 100), terminal: terminal !== null };`);
    if (at === null) continue;
    const key = at.id ?? at.what;
    if (key === first) break;
    first ??= key;
    if (at.id !== null) reached.add(at.id);
    if (!at.ring) ringless.push(at.what);
    if (at.terminal) {
      // A terminal takes Tab as its own input (the shell completes with it), so the walk goes on
      // from the control after it, as a pointer would.
      await session.run(
        `const next = [...document.querySelectorAll('[data-look-control]')].find((e) => Number(e.getAttribute('data-look-control')) > Number(arguments[0]));
         if (next) next.focus(); else document.activeElement?.blur();`,
        at.id,
      );
      press = false;
    }
  }
  const missed = await session.run(
    `return [...document.querySelectorAll('[data-look-control]')].filter((e) => !arguments[0].includes(e.getAttribute('data-look-control'))).map((e) => e.outerHTML.slice(0, 100));`,
    [...reached],
  );
  return { total, missed, ringless };
}

async function appearance(session, theme) {
  // What the appearance store does to the root when the theme changes.
  await session.run(`document.documentElement.classList.toggle('dark', arguments[0] === 'dark');
                     document.documentElement.classList.toggle('light', arguments[0] === 'light');`, theme);
}

// Axe reads colours as drawn: a panel still sliding or fading in has not reached its contrast yet.
async function settled(session) {
  // An animation that a change has only just started is listed after the next frames, not before.
  await session.runAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  await waitFor(
    () =>
      session.run(`return document.getAnimations().every(
        (a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);`),
    { what: 'the animations to end' },
  );
}

// Axe in both appearances, the chrome check, the Tab walk, then the screenshots.
// `top` names a scroller brought back to its start for the pictures, after the walk moved it;
// `strict` names a part held to axe at every impact, in both appearances and at every size.
async function review(session, name, { walk = true, top = null, strict = null } = {}) {
  await session.setRect(kSizes[0]);
  await settled(session);
  for (const theme of ['dark', 'light']) {
    await appearance(session, theme);
    const serious = await runAxe(session);
    assert.deepEqual(serious, [], `${name} (${theme}): axe finds ${JSON.stringify(serious, null, 1)}`);
  }
  if (strict !== null) {
    for (const size of kSizes) {
      await session.setRect(size);
      for (const theme of ['dark', 'light']) {
        await appearance(session, theme);
        await settled(session);
        const found = await runAxe(session, strict);
        assert.deepEqual(found, [], `${name} (${theme}, ${size.width}×${size.height}): axe finds ${JSON.stringify(found, null, 1)}`);
      }
    }
    await appearance(session, 'dark');
    await session.setRect(kSizes[0]);
    await settled(session);
  }
  await appearance(session, 'dark');
  const chrome = await session.run(chromeScript, kContent);
  assert.deepEqual(chrome, { texts: [], markers: [] }, `${name}: the chrome shows glyphs or list markers`);
  if (walk) {
    const { total, missed, ringless } = await tabWalk(session);
    assert.ok(total > 0, `${name}: no control to walk`);
    assert.deepEqual(missed, [], `${name}: Tab never reaches these`);
    assert.deepEqual(ringless, [], `${name}: these take the focus without a visible ring`);
  }
  if (artifacts) {
    if (top !== null) await session.run(`document.activeElement?.blur(); for (const e of document.querySelectorAll(arguments[0])) e.scrollTo(0, 0);`, top);
    for (const size of kSizes) {
      await session.setRect(size);
      for (const theme of ['dark', 'light']) {
        await appearance(session, theme);
        // A large screen repaints a few frames after the change; the picture waits for it.
        await settled(session);
        await session.screenshot(path.join(artifacts, 'look', `${name}-${theme}-${size.width}x${size.height}.png`));
      }
    }
    await appearance(session, 'dark');
    await session.setRect(kSizes[0]);
  }
}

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
    await session.typeInto(`${kChat} textarea`, 'Show me the look of a reply');
    await session.press(ENTER);
    await waitFor(() => session.present(`${kChat} .message-assistant .markdown-body`), { what: 'the reply', timeoutMs: 30000 });
    await review(session, 'chat-with-reply');
  });

  it('the history search, as the overlay and the full view', async () => {
    await session.press(CONTROL, SHIFT, 'H');
    await waitFor(() => session.present(kSearch), { what: 'the search overlay' });
    await session.typeInto(`${kSearch} input[aria-label="Search history"]`, 'reply');
    await waitFor(() => session.present(`${kSearch} .search-hit`), { what: 'a search hit', timeoutMs: 30000 });
    // The dialog keeps the keyboard inside it; the walk belongs to the shell behind.
    await review(session, 'search-overlay', { walk: false });
    await session.click(`${kSearch} .search-all`);
    await waitFor(() => session.present(`${kSearch} .search-group`), { what: 'the full search view' });
    await review(session, 'search-full', { walk: false });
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
    await session.run(`document.querySelector('.approval-card').scrollIntoView({ block: 'end' })`);
    await review(session, 'approval-card');
  });

  it('the settings panel', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('.slide-panel[data-panel="settings"]'), { what: 'the settings panel' });
    await review(session, 'settings');
    await session.click('.slide-panel[data-panel="settings"] button[aria-label="Close panel"]');
  });

  it('the skills panel', async () => {
    await session.click('button[aria-label="Skills"]');
    await waitFor(() => session.present('.slide-panel[data-panel="skills"]'), { what: 'the skills panel' });
    await review(session, 'skills');
    await session.click('button[aria-label="Skills"]');
  });

  it('the profile switcher', async () => {
    await waitFor(() => session.present('.profile-switcher-button'), { what: 'the account chip' });
    await session.click('.profile-switcher-button');
    await waitFor(() => session.present('[role="listbox"][aria-label="Account and workspace profiles"]'), { what: 'the open switcher' });
    // The open list keeps the keyboard in its search field; the walk belongs to the closed shell.
    await review(session, 'profile-switcher', { walk: false });
    await session.press(ESCAPE);
  });
});

// The settings sections run in windows of their own, a few to a window: the page in one window
// does not outlast this many reviews (its web process goes after a dozen or so).
function signedInWindow(name, log) {
  const win = { driver: null, session: null };
  before(async () => {
    win.driver = await Driver.start(freshEnv(name));
    win.session = await win.driver.session(binary);
    await win.session.waitForApp();
    await waitFor(() => win.session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    await win.session.signIn(kAccount);
  });
  after(async () => {
    await win.session?.close();
    win.driver?.stop();
    if (artifacts && win.driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', log), win.driver.output.join(''));
    }
  });
  return win;
}

const kSettingsPanel = '.slide-panel[data-panel="settings"]';

async function reviewSections(session, ids) {
  const panel = kSettingsPanel;
  await session.click('button[aria-label="Settings"]');
  await waitFor(() => session.present(panel), { what: 'the settings panel' });
  for (const id of ids) {
    await session.click(`${panel} .settings-nav-item[data-section="${id}"]`);
    await waitFor(() => session.present(`${panel} .settings-body[data-settings-section="${id}"]`), { what: `the ${id} section` });
    // A section's lists arrive from the backend after it mounts.
    await session.runAsync(`setTimeout(() => done(true), 300);`);
    // The shortcuts list holds some two hundred controls: walking them all is the slow part of
    // this file and tells nothing the settings walk does not.
    await review(session, `settings-${id}`, { walk: id !== 'shortcuts', top: `${panel} .panel-body, ${panel} .settings-body` });
    if (id === 'toolsets') {
      // The create dialog, then the card of the toolset it makes.
      await session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New Toolset').click()`, `${panel} button`);
      await waitFor(() => session.present('.create-toolset'), { what: 'the create-toolset dialog' });
      await review(session, 'settings-toolsets-create', { walk: false });
      await session.typeInto('.create-toolset input[placeholder="e.g., Sales Research"]', 'Research');
      await session.run(`[...document.querySelectorAll('.create-toolset button')].find((b) => b.textContent === 'Create Toolset').click()`);
      await waitFor(() => session.present(`${panel} .toolset-card`), { what: 'the toolset card', timeoutMs: 30000 });
      await review(session, 'settings-toolsets-card', { top: `${panel} .panel-body, ${panel} .settings-body` });
    }
  }
  await session.click(`${panel} button[aria-label="Close panel"]`);
}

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
    await win.session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'sessions' }))`);
    await waitFor(() => win.session.present(`${panel} .sessions-empty`), { what: 'the empty sessions panel' });
    await review(win.session, 'sessions-empty');
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New').click()`, `${panel} header button`);
    await win.session.typeInto(`${panel} .sessions-new input`, 'Fill in the expense form');
    await win.session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === 'Create').click()`, `${panel} .sessions-new button`);
    await waitFor(() => win.session.present(`${panel} .session-open`), { what: 'the open session', timeoutMs: 30000 });
    await review(win.session, 'sessions-open');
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
// verdict, the findings, the artifact review, the task detail and the history; each held to axe
// at every impact inside the panel.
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
    await session.typeInto(`${kPanel} .mission-objective-block textarea`, 'Find why the March invoice total is off');
    await session.typeInto(`${kPanel} .mission-task-row input[placeholder="Short task title"]`, 'Compare invoice rows');
    await session.typeInto(`${kPanel} .mission-task-row textarea`, 'Look for a row counted twice');
    await openAdvanced(session, kPanel);
    await chooseIsolation(session, kPanel, 'Current project');
    await chooseOnlyTavro(session, kPanel);
    await review(session, 'mission-launch', { strict: kPanel, top: `${kPanel} .mission-scroll-region` });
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
    await review(session, 'mission-live', { strict: kPanel });
  });

  it('the verdict, the findings and the artifact review', async () => {
    const { session } = win;
    await waitFor(async () => (await panelText()).includes('Run completed'), { what: 'the verdict', timeoutMs: 90000 });
    await review(session, 'mission-verdict', { strict: kPanel });
    await session.run(`[...document.querySelectorAll(arguments[0] + ' [role="tab"]')].find((t) => t.textContent.startsWith('Findings')).click()`, kPanel);
    await waitFor(() => session.present(`${kPanel} .mission-finding`), { what: 'the findings view' });
    await review(session, 'mission-findings', { strict: kPanel });
    assert.ok(await press(`${kPanel} .mission-finding`, 'Review artifact'));
    const dialog = `${kPanel} [role="dialog"][aria-label="Artifact review"]`;
    await waitFor(() => session.present(dialog), { what: 'the artifact review' });
    await review(session, 'mission-artifact-review', { strict: kPanel });
    assert.ok(await press(dialog, 'Close'));
  });

  it('the task detail and the history', async () => {
    const { session } = win;
    await session.run(`[...document.querySelectorAll(arguments[0] + ' [role="tab"]')].find((t) => t.textContent === 'Overview').click()`, kPanel);
    await waitFor(() => session.present(`${kPanel} .mission-card`), { what: 'the overview' });
    await session.run(`document.querySelector(arguments[0] + ' .mission-card').click()`, kPanel);
    const drawer = `${kPanel} [role="dialog"][aria-label="Task detail"]`;
    await waitFor(() => session.present(drawer), { what: 'the task detail' });
    await review(session, 'mission-task-detail', { strict: kPanel });
    assert.ok(await press(drawer, 'Close'));
    assert.ok(await press(`${kPanel} .mission-head`, 'Missions'));
    await waitFor(() => session.present(`${kPanel} .mission-history-card`), { what: 'the history', timeoutMs: 30000 });
    await review(session, 'mission-history', { strict: kPanel });
  });
});
