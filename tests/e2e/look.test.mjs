// The page as a user meets it, screen by screen in the real window: axe-core finds no violation of
// any impact (each screen's findings are written to the artifacts); Tab reaches every control and
// each one shows a focus ring; the chrome's own text holds no emoji or private-use code point, no
// button is a bare symbol, and no list shows a browser marker; and every screen is saved at
// 1200×775 and 800×600 in the dark and the light appearance.
// e2e-shares: lmstudio-port
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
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

async function runAxe(session) {
  if (!(await session.run('return typeof window.axe === "object"'))) await session.run(`${axeSource}\nreturn true;`);
  const result = await session.runAsync(
    `const brief = (v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) });
     window.axe.run(document, { resultTypes: ['violations'] }).then(
       (found) => done(found.violations.map(brief)),
       (error) => done({ error: String(error) }));`,
  );
  assert.ok(Array.isArray(result), `axe did not run: ${JSON.stringify(result)}`);
  return result;
}

// Faults axe finds in a third-party widget's own markup, which the page does not draw: the rule,
// the element it names, and why it stays.
// None so far: xterm, Monaco and the Radix primitives pass as they are drawn here.
const kThirdPartyFaults = [];

const thirdParty = (violation) =>
  violation.nodes.length > 0 && violation.nodes.every((node) => kThirdPartyFaults.some((fault) => fault.id === violation.id && fault.node.test(node)));

function recordAxe(name, theme, violations) {
  if (!artifacts) return;
  mkdirSync(path.join(artifacts, 'look', 'axe'), { recursive: true });
  writeFileSync(path.join(artifacts, 'look', 'axe', `${name}-${theme}.json`), JSON.stringify(violations, null, 1));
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
  // A control whose whole text is a symbol ("×", "▼", "⟳") instead of an icon and a name.
  const symbol = /^[^\\p{L}\\p{N}\\s]+$/u;
  for (const control of document.querySelectorAll('button, [role="button"], [role^="menuitem"], [role="tab"]')) {
    if (control.closest(content) || !shown(control)) continue;
    const text = control.textContent.trim();
    if (text !== '' && symbol.test(text)) texts.push(text);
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
// `top` names a scroller brought back to its start for the pictures, after the walk moved it.
async function review(session, name, { walk = true, top = null } = {}) {
  await session.setRect(kSizes[0]);
  await settled(session);
  for (const theme of ['dark', 'light']) {
    await appearance(session, theme);
    const found = await runAxe(session);
    recordAxe(name, theme, found);
    const faults = found.filter((violation) => !thirdParty(violation));
    assert.deepEqual(faults, [], `${name} (${theme}): axe finds ${JSON.stringify(faults, null, 1)}`);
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
    await control('POST', '/test/chat-answers', {
      chunks: sse(delta('A reply with code:\n\n```js\n'), delta('const answer = "yes";\n```\n'), stop),
    });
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

// ---- The finished look: code blocks, the New menu, dialogs over the window, narrow windows.

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const delta = (text) => ({ choices: [{ delta: { content: text } }] });
const stop = { choices: [{ delta: {}, finish_reason: 'stop' }] };

// A real press at a point of the window, as a pointer gives it.
async function pressAt(session, x, y) {
  await session.request('POST', '/actions', {
    actions: [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      },
    ],
  });
  await session.request('DELETE', '/actions');
}

// The theme through the Appearance section's own control, so the store applies it as a user's
// choice does; the panel closes again after.
async function chooseTheme(session, theme) {
  await session.click('button[aria-label="Settings"]');
  await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="appearance"]`), { what: 'the settings panel' });
  await session.click(`${kSettingsPanel} .settings-nav-item[data-section="appearance"]`);
  const label = theme === 'dark' ? 'Dark' : 'Light';
  await waitFor(
    () =>
      session.run(
        `const radio = [...document.querySelectorAll('[role="radiogroup"][aria-label="Theme"] [role="radio"]')].find((r) => r.textContent.includes(arguments[0]));
         if (!radio) return false;
         radio.click();
         return document.documentElement.classList.contains(arguments[1]);`,
        label,
        theme,
      ),
    { what: `the ${theme} appearance` },
  );
  await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
  await waitFor(async () => !(await session.present(kSettingsPanel)), { what: 'the settings panel closing' });
}

// What a fenced block draws: its box, header row, language, Copy and its icon, and the colours of
// two token kinds against the code's ground.
const kCodeBlockScript = `
  const block = [...document.querySelectorAll(arguments[0] + ' .code-block-wrapper')].at(-1);
  if (!block) return null;
  const box = (element) => { const r = element.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  const header = block.querySelector('.code-block-header');
  const lang = block.querySelector('.code-block-lang');
  const copy = block.querySelector('.code-copy-btn');
  const icon = copy.querySelector('svg');
  const word = copy.querySelector('span');
  const pre = block.querySelector('pre');
  const ground = getComputedStyle(pre).backgroundColor;
  const colour = (selector) => { const token = block.querySelector(selector); return token ? getComputedStyle(token).color : null; };
  return {
    block: box(block), header: box(header), lang: box(lang), copy: box(copy), icon: box(icon), word: box(word), pre: box(pre),
    ground, text: getComputedStyle(pre).color,
    keyword: colour('.hljs-keyword'), string: colour('.hljs-string'),
  };`;

function rgb(text) {
  const [r, g, b] = text.match(/[\d.]+/g).map(Number);
  return [r, g, b];
}

function contrast(a, b) {
  const lum = (colour) => {
    const [r, g, b] = rgb(colour).map((channel) => {
      const v = channel / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [high, low] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

const inside = (outer, inner) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;

describe('the finished look in the real window', () => {
  const win = signedInWindow('lookfinish', 'finish-driver-output.log');

  it('a fenced reply is one box, its language left, Copy right, two token kinds in colours of their own at 4.5:1', async () => {
    const { session } = win;
    await session.openNewChat(kChat);
    await control('POST', '/test/chat-answers', {
      chunks: sse(delta('Here is a greeting:\n\n```python\n'), delta('def greet(name):\n    return "Hello, " + name\n```\n'), stop),
    });
    await session.typeInto(`${kChat} textarea`, 'How do I greet someone in Python?');
    await session.press(ENTER);
    await waitFor(() => session.run(`return !!document.querySelector(arguments[0] + ' .message-assistant .code-block-wrapper .hljs-keyword')`, kChat), {
      what: 'the highlighted code block',
      timeoutMs: 30000,
    });
    for (const theme of ['dark', 'light']) {
      await chooseTheme(session, theme);
      await settled(session);
      const drawn = await session.run(kCodeBlockScript, kChat);
      assert.ok(drawn, 'no code block');
      assert.ok(inside(drawn.block, drawn.header) && inside(drawn.block, drawn.pre), `${theme}: the header and code are not in one box: ${JSON.stringify(drawn)}`);
      assert.ok(drawn.header.bottom <= drawn.pre.top + 0.5, `${theme}: the header is not above the code`);
      assert.ok(drawn.lang.right <= drawn.copy.left, `${theme}: the language is not left of Copy`);
      assert.ok(drawn.copy.right >= drawn.header.right - 24, `${theme}: Copy is not at the right`);
      assert.ok(drawn.icon.right <= drawn.word.left + 0.5 && Math.abs(drawn.icon.top + drawn.icon.bottom - drawn.word.top - drawn.word.bottom) < 8, `${theme}: the icon is not beside its word`);
      assert.ok(drawn.keyword && drawn.string, `${theme}: no keyword or string token`);
      assert.notEqual(drawn.keyword, drawn.string, `${theme}: keyword and string share a colour`);
      assert.notEqual(drawn.keyword, drawn.text, `${theme}: keywords are in the text colour`);
      for (const kind of ['keyword', 'string']) {
        const ratio = contrast(drawn[kind], drawn.ground);
        assert.ok(ratio >= 4.5, `${theme}: ${kind} ${drawn[kind]} on ${drawn.ground} is ${ratio.toFixed(2)}:1`);
      }
      if (artifacts) {
        await session.run(`[...document.querySelectorAll(arguments[0] + ' .code-block-wrapper')].at(-1).scrollIntoView({ block: 'center' })`, kChat);
        await session.screenshot(path.join(artifacts, 'look', `code-block-${theme}.png`));
      }
    }
    await chooseTheme(session, 'dark');
    await review(session, 'chat-code-block');
  });

  it('the New menu closes on Escape and on a press outside, the focus back on New', async () => {
    const { session } = win;
    const menu = '[data-testid="new-menu"]';
    await session.click('[data-testid="new-menu-button"]');
    await waitFor(() => session.present(menu), { what: 'the New menu' });
    await review(session, 'new-menu', { walk: false });
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present(menu)), { what: 'the menu closing on Escape' });
    assert.equal(await session.run(`return document.activeElement?.dataset.testid ?? null`), 'new-menu-button');
    await session.click('[data-testid="new-menu-button"]');
    await waitFor(() => session.present(menu), { what: 'the New menu again' });
    const { x, y } = await session.run(`const r = document.querySelector('.main-area').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    await pressAt(session, x, y);
    await waitFor(async () => !(await session.present(menu)), { what: 'the menu closing on a press outside' });
  });

  it('a dialog covers the window: the title bar is under its backdrop, Tab stays inside, the sidebar takes no press', async () => {
    const { session } = win;
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${kSettingsPanel} .settings-reset-all`), { what: 'the settings panel' });
    await session.click(`${kSettingsPanel} .settings-reset-all`);
    const dialog = '[role="alertdialog"][aria-label="Reset All Settings?"]';
    await waitFor(() => session.present(dialog), { what: 'the Reset All confirmation' });
    await settled(session);
    const over = await session.run(`
      const bar = document.querySelector('.title-bar').getBoundingClientRect();
      const hit = document.elementFromPoint(bar.left + 40, bar.top + bar.height / 2);
      return { layer: hit?.closest('#dialog-layer') !== null, backdrop: getComputedStyle(document.querySelector('.modal-layer')).backgroundColor,
               shellInert: document.getElementById('root').inert };`);
    assert.ok(over.layer, 'the point over the title bar is not the backdrop');
    assert.ok(over.shellInert, 'the shell behind the dialog is not inert');
    const alpha = Number(over.backdrop.match(/[\d.]+/g)[3] ?? 1);
    assert.ok(alpha >= 0.4, `the backdrop hardly dims: ${over.backdrop}`);
    for (let step = 0; step < 6; step++) {
      await session.press(TAB);
      assert.ok(await session.run(`return document.activeElement?.closest(arguments[0]) !== null`, dialog), `Tab left the dialog at step ${step}`);
    }
    await review(session, 'settings-reset-all', { walk: false });
    // A press over the sidebar lands on the backdrop, which cancels this confirmation; the sidebar
    // under it gets nothing.
    const threads = await session.run(`
      const r = document.querySelector('.thread-sidebar').getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      return { x, y, layer: document.elementFromPoint(x, y)?.closest('#dialog-layer') !== null, active: document.querySelector('.thread-row[aria-current], .thread-row[data-active="true"]')?.outerHTML ?? null };`);
    assert.ok(threads.layer, 'the point over the sidebar is not the backdrop');
    await pressAt(session, threads.x, threads.y);
    await waitFor(async () => !(await session.present(dialog)), { what: 'the backdrop cancelling the confirmation' });
    const after = await session.run(`return { focusInSidebar: document.activeElement?.closest('.thread-sidebar') !== null,
      active: document.querySelector('.thread-row[aria-current], .thread-row[data-active="true"]')?.outerHTML ?? null };`);
    assert.equal(after.focusInSidebar, false, 'the press reached the sidebar');
    assert.equal(after.active, threads.active, 'the press changed the sidebar');
    await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
  });

  it('at 800×600 the chat header is one row and every settings section keeps its controls inside the body', async () => {
    const { session } = win;
    await session.setRect(kSizes[1]);
    try {
      await settled(session);
      const rows = await session.run(`
        const header = document.querySelector(arguments[0] + ' .chat-header');
        const boxes = [...header.querySelectorAll('button')].filter((c) => c.getClientRects().length > 0).map((c) => c.getBoundingClientRect());
        // One row: every control's box spans the middle of the first one's.
        const middle = boxes[0].top + boxes[0].height / 2;
        return { count: boxes.length, rows: boxes.filter((b) => b.top > middle || b.bottom < middle).length === 0 ? 1 : 2,
                 height: header.getBoundingClientRect().height, lines: boxes.filter((b) => b.height > 40).length };`, kChat);
      assert.ok(rows.count > 0 && rows.rows === 1 && rows.lines === 0, `the chat header is not one row: ${JSON.stringify(rows)}`);
      await session.click('button[aria-label="Settings"]');
      await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item`), { what: 'the settings panel' });
      const ids = await session.run(`return [...document.querySelectorAll(arguments[0] + ' .settings-nav-item')].map((b) => b.dataset.section)`, kSettingsPanel);
      const outside = [];
      for (const id of ids) {
        await session.click(`${kSettingsPanel} .settings-nav-item[data-section="${id}"]`);
        await waitFor(() => session.present(`${kSettingsPanel} .settings-body[data-settings-section="${id}"]`), { what: `the ${id} section` });
        await session.runAsync(`setTimeout(() => done(true), 200);`);
        const cut = await session.run(`
          const body = document.querySelector(arguments[0] + ' .settings-body').getBoundingClientRect();
          return [...document.querySelectorAll(arguments[0] + ' .settings-body button, ' + arguments[0] + ' .settings-body input, ' + arguments[0] + ' .settings-body select, ' + arguments[0] + ' .settings-body [role="radio"]')]
            .filter((e) => e.getClientRects().length > 0)
            .filter((e) => { const r = e.getBoundingClientRect(); return r.right > body.right + 1 || r.left < body.left - 1; })
            .map((e) => (e.textContent.trim() || e.getAttribute('aria-label') || e.outerHTML).slice(0, 60));`, kSettingsPanel);
        if (cut.length > 0) outside.push({ id, cut });
      }
      assert.deepEqual(outside, [], 'controls past the section body at 800×600');
      await session.click(`${kSettingsPanel} button[aria-label="Close panel"]`);
    } finally {
      await session.setRect(kSizes[0]);
    }
  });
});

describe('the remaining settings sections in the real window', () => {
  const win = signedInWindow('looksections', 'sections-driver-output.log');

  it('the providers, editor, appearance and general sections', async () => {
    await reviewSections(win.session, ['providers', 'editor', 'appearance', 'general']);
  });
});

describe('signing in and recording a shortcut in the real window', () => {
  let driver;
  let session;

  before(async () => {
    driver = await Driver.start(freshEnv('looksignin'));
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
  });

  after(async () => {
    await session?.close();
    driver?.stop();
    if (artifacts && driver) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', 'signin-driver-output.log'), driver.output.join(''));
    }
  });

  it('the sign-in form, and its error for a wrong password', async () => {
    const panel = '.slide-panel[data-panel="account"]';
    await session.click('button.sign-in');
    await waitFor(() => session.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    await review(session, 'sign-in');
    await session.typeInto(`${panel} input[type="email"]`, kAccount.email);
    await session.typeInto(`${panel} input[type="password"]`, 'not the password');
    await session.click(`${panel} button[type="submit"]`);
    await waitFor(() => session.present(`${panel} [role="alert"]`), { what: 'the sign-in error', timeoutMs: 30000 });
    await review(session, 'sign-in-error');
  });

  it('a shortcut being recorded', async () => {
    await session.signIn(kAccount);
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`), { what: 'the settings panel' });
    await session.click(`${kSettingsPanel} .settings-nav-item[data-section="shortcuts"]`);
    await waitFor(() => session.present(`${kSettingsPanel} [data-keybinding-recorder="true"]`), { what: 'the shortcuts list' });
    await session.click(`${kSettingsPanel} [data-keybinding-recorder="true"]`);
    await waitFor(() => session.run(`return document.body.dataset.keybindingRecording === 'true'`), { what: 'the recording' });
    // The recorder takes every key, Tab too: the walk belongs to the list at rest.
    await review(session, 'shortcut-recording', { walk: false, top: `${kSettingsPanel} .panel-body, ${kSettingsPanel} .settings-body` });
    await session.press(ESCAPE);
  });
});
