// The look review's kit, shared by the look files: axe at every impact, the chrome, focus and clipping checks, the Tab walk,
// the screenshots, and the windows the reviews run in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { pdfWithRectangle, pngOfSize } from './editor_fixtures.mjs';
import { Driver, Session, appCopies, freshEnv, ofThisRun, runs, standInControl, waitFor } from './webdriver.mjs';

export const binary = process.env.TAVRO_E2E_BINARY;
export const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
export const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
export const control = standInControl(vendor);
export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const axeSource = readFileSync(path.join(root, 'frontend/node_modules/axe-core/axe.min.js'), 'utf8');

// How often the kit's waits look again: each look is a request of its own, which takes about as long.
const kPoll = 10;

// TAVRO_LOOK_TIMING=1: where a file's seconds go, by phase (and how many WebDriver requests each
// phase sent), printed to stderr when the file ends.
const kTiming = process.env.TAVRO_LOOK_TIMING === '1';
const spent = new Map();
// The phases open now, innermost last: a phase's row counts its own time, not its inner phases'.
const open = [];
const entryOf = (phase) => {
  if (!spent.has(phase)) spent.set(phase, { ms: 0, count: 0, requests: 0 });
  return spent.get(phase);
};
export async function timed(phase, work) {
  if (!kTiming) return work();
  const frame = { phase, inner: 0 };
  open.push(frame);
  const began = performance.now();
  try {
    return await work();
  } finally {
    const ms = performance.now() - began;
    open.splice(open.lastIndexOf(frame), 1);
    if (open.length > 0) open.at(-1).inner += ms;
    const entry = entryOf(phase);
    entry.ms += ms - frame.inner;
    entry.count += 1;
  }
}
if (kTiming) {
  const began = performance.now();
  const request = Driver.prototype.request;
  // And by WebDriver route, what the requests themselves took.
  const routes = new Map();
  Driver.prototype.request = async function countedRequest(method, route, ...rest) {
    entryOf(open.at(-1)?.phase ?? 'the test itself').requests += 1;
    const shape = `${method} ${route.replace(/^\/session\/[^/]+/, '').replace(/\/element\/[^/]+/, '/element/ID') || '/'}`;
    const began = performance.now();
    try {
      return await request.call(this, method, route, ...rest);
    } finally {
      const entry = routes.get(shape) ?? { ms: 0, count: 0 };
      entry.ms += performance.now() - began;
      entry.count += 1;
      routes.set(shape, entry);
    }
  };
  const click = Session.prototype.click;
  Session.prototype.click = function timedClick(...args) {
    return timed('clicks (waiting for the target to hold still)', () => click.apply(this, args));
  };
  process.on('exit', () => {
    const total = performance.now() - began;
    const own = entryOf('the test itself');
    own.ms = total - [...spent.values()].reduce((sum, entry) => sum + entry.ms, 0) + own.ms;
    const rows = [...spent].sort((a, b) => b[1].ms - a[1].ms);
    const lines = rows.map(([phase, { ms, count, requests }]) => `${(ms / 1000).toFixed(1).padStart(7)} s ${String(count).padStart(5)}x ${String(requests).padStart(6)} req  ${phase}`);
    const byRoute = [...routes].sort((a, b) => b[1].ms - a[1].ms).map(([shape, { ms, count }]) => `${(ms / 1000).toFixed(1).padStart(7)} s ${String(count).padStart(5)}x  ${shape}`);
    writeSync(2, `look timing, ${(total / 1000).toFixed(1)} s in all:\n${lines.join('\n')}\nWebDriver requests by route:\n${byRoute.join('\n')}\n`);
  });
}

export const CONTROL = '\uE009';
export const ENTER = '\uE007';
export const SHIFT = '\uE008';
export const TAB = '\uE004';
export const ESCAPE = '\uE00C';
export const kSizes = [
  { width: 1200, height: 775 },
  { width: 800, height: 600 },
];
export const kAccount = {
  email: 'lena@look.test',
  password: 'a fine look',
  user_id: 'user-lena',
  name: 'Lena Ortiz',
  org_id: 'org-look',
  org_name: 'Look',
};
export const kChat = '.chat-screen[data-active="true"]';
export const kSearch = '[role="dialog"][aria-label="Search history"]';
export const kAgentThread = '10010010-0000-4000-8000-00000000100c';
export const kApprovalChat = '10010010-0000-4000-8000-0000000000ac';
// The runtime looks for LM Studio at its default address.
export const kLmStudioPort = 1234;

// An OpenAI-compatible LM Studio stand-in on both loopback addresses ("localhost" may be either).
export async function startLmStudio() {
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
// The New menu's agent glyphs are part of each entry's wording, as the thread rows' are.
export const kContent = '.markdown-body, .message-user, .agent-user, .agent-assistant, .agent-streaming, .xterm, .thread-title, .new-menu-glyph, textarea, input';

export async function runAxe(session) {
  if (!(await session.run('return typeof window.axe === "object"'))) await timed('axe injection', () => session.run(`${axeSource}\nreturn true;`));
  const result = await timed('axe', () => session.runAsync(
    `const brief = (v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')), why: v.nodes[0]?.failureSummary ?? '' });
     window.axe.run(document, { resultTypes: ['violations'] }).then(
       (found) => done(found.violations.map(brief)),
       (error) => done({ error: String(error) }));`,
  ));
  assert.ok(Array.isArray(result), `axe did not run: ${JSON.stringify(result)}`);
  return result;
}

// Faults axe finds in a third-party widget's own markup, which the page does not draw: the rule,
// the element it names, and why it stays.
export const kThirdPartyFaults = [
  {
    id: 'color-contrast',
    node: /^\.mtk\d+/,
    why: "Monaco's token spans sit over layered line grounds (the current line, the selection) that axe cannot read; editor.test.mjs measures every drawn token colour against those grounds at 4.5:1",
  },
  // Monaco's context menu, drawn in a shadow root of its own: its menu items are links carrying an empty
  // aria-checked, each inside a list item marked presentation that still takes tabindex and aria-disabled.
  // The markup is the widget's and its keyboard handling leans on it; each entry is named by its label.
  ...['aria-allowed-attr', 'aria-required-children', 'aria-required-parent', 'presentation-role-conflict'].map((id) => ({
    id,
    node: /^\.shadow-root-host,/,
    why: "Monaco's own context menu markup in its shadow root (menu items as links with an empty aria-checked, list items marked presentation yet focusable)",
  })),
];

export const thirdParty = (violation) =>
  violation.nodes.length > 0 && violation.nodes.every((node) => kThirdPartyFaults.some((fault) => fault.id === violation.id && fault.node.test(node)));

export function recordAxe(name, theme, violations) {
  if (!artifacts) return;
  mkdirSync(path.join(artifacts, 'look', 'axe'), { recursive: true });
  writeFileSync(path.join(artifacts, 'look', 'axe', `${name}-${theme}.json`), JSON.stringify(violations, null, 1));
}

// The chrome's text nodes holding an emoji or a private-use code point, and lists showing markers.
export const chromeScript = `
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

// Elements a press acts on that the keyboard cannot reach: an interactive role or a pointer cursor on
// an element neither focusable by nature nor given a tabindex. An element inside a focusable control
// (a button's icon, inheriting its cursor) and a label (it hands the press to its own control) pass.
export const unfocusableScript = `
  const content = arguments[0];
  const native = 'a[href], button, input, select, textarea, summary, iframe, [contenteditable="true"]';
  const focusable = native + ', [tabindex]';
  const roles = new Set(['button', 'link', 'menuitem', 'menuitemradio', 'menuitemcheckbox', 'option', 'tab', 'checkbox', 'radio', 'switch', 'treeitem', 'slider', 'spinbutton', 'combobox']);
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  const found = [];
  for (const element of document.body.querySelectorAll('*')) {
    if (element.closest(content) || element.closest('.xterm, script, style, svg') || !shown(element)) continue;
    const role = element.getAttribute('role');
    const pointer = getComputedStyle(element).cursor === 'pointer';
    if (!(role !== null && roles.has(role)) && !pointer) continue;
    if (element.matches(focusable) || element.closest('label') !== null) continue;
    // Inside a control that takes the focus (a button's icon); a focusable surface around it (a
    // dialog's, a popover's) is no such control.
    const holder = element.parentElement?.closest(focusable);
    if (holder != null && (holder.matches(native) || roles.has(holder.getAttribute('role')) || getComputedStyle(holder).cursor === 'pointer')) continue;
    found.push(element.outerHTML.slice(0, 120));
  }
  return found;`;

// Controls cut off by the box that clips them, and a window that scrolls sideways. Each control's
// visible part is narrowed by every clipping box it sits in, up to the window: a box that hides its
// overflow (or the window) must hold the part still visible whole, a scroller may hold any part of
// it (its own content scrolls), and a control no longer visible at all (scrolled away, inside a
// collapsed disclosure) is not measured. What is positioned escapes the boxes its containing block
// escapes.
export const clippingScript = `
  const selector = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"]), [role="button"], [role="tab"], [role="option"], [role^="menuitem"], [role="checkbox"], [role="radio"], [role="switch"]';
  const found = [];
  const name = (element) => (element.getAttribute('aria-label') || element.textContent.trim() || element.outerHTML).slice(0, 60);
  const where = (element) => element.tagName.toLowerCase() + (element.className && typeof element.className === 'string' ? '.' + element.className.trim().split(/\\s+/).join('.') : '');
  // A third-party surface lays out its own hidden inputs (the code editor's, the terminal's).
  const skip = '.xterm, .monaco-editor';
  const contains = (outer, r) => r.left >= outer.left - 1 && r.right <= outer.right + 1 && r.top >= outer.top - 1 && r.bottom <= outer.bottom + 1;
  const clipBox = (element) => {
    const r = element.getBoundingClientRect();
    const left = r.left + element.clientLeft;
    const top = r.top + element.clientTop;
    return { left, top, right: left + element.clientWidth, bottom: top + element.clientHeight };
  };
  const meet = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const empty = (r) => r.right - r.left < 1 || r.bottom - r.top < 1;
  const establishes = (style) => style.position !== 'static' || style.transform !== 'none' || style.filter !== 'none' || style.contain.includes('paint') || style.contain === 'strict' || style.contain === 'content';
  for (const control of document.querySelectorAll(selector)) {
    if (control.closest(skip) || control.getClientRects().length === 0) continue;
    const own = getComputedStyle(control);
    if (own.visibility === 'hidden' || own.display === 'contents') continue;
    const box = control.getBoundingClientRect();
    // Text only for assistive technology, a native control under its drawn stand-in.
    if (box.width <= 1 || box.height <= 1 || parseFloat(own.opacity) === 0) continue;
    let visible = { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
    let element = control;
    let position = own.position;
    let cut = null;
    while (!cut && !empty(visible)) {
      let parent = element.parentElement;
      if (position === 'fixed') parent = null;
      else if (position === 'absolute') while (parent && !establishes(getComputedStyle(parent))) parent = parent.parentElement;
      if (!parent || parent === document.documentElement || parent === document.body) break;
      const style = getComputedStyle(parent);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
        const clip = clipBox(parent);
        const hides = (value) => value === 'hidden' || value === 'clip';
        const inX = visible.left >= clip.left - 1 && visible.right <= clip.right + 1;
        const inY = visible.top >= clip.top - 1 && visible.bottom <= clip.bottom + 1;
        const shown = meet(visible, clip);
        if (!empty(shown) && ((hides(style.overflowX) && !inX) || (hides(style.overflowY) && !inY))) cut = where(parent);
        visible = shown;
      }
      element = parent;
      position = style.position;
    }
    const window = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    if (!cut && !empty(visible) && !empty(meet(visible, window)) && !contains(window, visible)) cut = 'the window';
    if (cut) found.push(name(control) + ' (' + where(control) + ') cut by ' + cut);
  }
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth + 1) found.push('the window scrolls sideways (' + root.scrollWidth + ' px wide in ' + root.clientWidth + ')');
  return found;`;

// The backend's command names, from the rows of its command table (one `reg.<kind>("name", ...)` a command).
export const kCommandNames = readdirSync(path.join(root, 'src/commands'))
  .filter((file) => file.endsWith('.cpp'))
  .flatMap((file) => [...readFileSync(path.join(root, 'src/commands', file), 'utf8').matchAll(/\breg\.\w+(?:<[^>]*>)?\(\s*"([a-z][a-z0-9_]*)"/g)].map((found) => found[1]));

// Visible texts of the chrome that show a raw transport error: an HTTP status beside a body (a JSON
// body, the text after "HTTP 500:", or a status at the end of a chain of prefixed errors, not one of a
// parenthesised aside), a JSON body
// on its own, a command name, a snake_case internal key, or a lowercase "what: why" error chain.
// A file name or path (a dot, slash or @ beside the word) passes: it is the user's, not a key.
export const pageTextScript = `
  const content = arguments[0];
  const commands = new Set(arguments[1]);
  const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  const status = /\\b(?:HTTP|status(?: code)?)\\s*:?\\s*[1-5]\\d\\d\\b/i;
  const statusWithBody = /\\bHTTP\\s*[1-5]\\d\\d\\s*:\\s*\\S|\\b[1-5]\\d\\d\\b[^{[]{0,40}[{[]\\s*"/i;
  const json = /[{[]\\s*"[\\w$-]+"\\s*:/;
  const chain = /^[a-z][\\w -]{2,}: \\S/;
  // A status at the end of a chain of prefixed errors. A colon inside a parenthesis still open is
  // that aside's own ("(last gateway answer: HTTP 503)"), not a chain.
  const chainedStatus = (line) => {
    const found = status.exec(line);
    const colon = found ? line.lastIndexOf(': ', found.index) : -1;
    if (colon < 0) return false;
    let depth = 0;
    for (const c of line.slice(0, colon)) depth = c === '(' ? depth + 1 : c === ')' ? Math.max(0, depth - 1) : depth;
    return depth === 0;
  };
  const word = /(?<![\\w./@\\\\-])([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?![\\w@\\\\/-]|\\.\\w)/g;
  // Folder names other programs give, which the chrome names as the user sees them on disk.
  const folders = new Set(['node_modules', '__pycache__']);
  // Text shown as it is, not said by the chrome: code, a prompt or an artifact in a block, a file or
  // database name in code type, the model's tool call as it asked for it (titled with the tool's name).
  const verbatim = 'script, style, svg, .xterm, .monaco-editor, pre, code, kbd, samp, .tool-call-title, .tool-call-parameters';
  // A word the page shows in code type is a name the user is given (a database to type, a folder):
  // the same word in a sentence or a control's name beside it passes.
  const named = new Set();
  for (const element of document.body.querySelectorAll('code, kbd, samp')) if (shown(element)) named.add(element.textContent.trim());
  const findings = [];
  const check = (text, where) => {
    const line = text.replace(/\\s+/g, ' ').trim();
    if (line === '') return;
    const said = (why) => findings.push(JSON.stringify(line.slice(0, 160)) + ' (' + where + '): ' + why);
    if (status.test(line) && (statusWithBody.test(line) || json.test(line) || chainedStatus(line))) said('an HTTP status with a body');
    else if (json.test(line)) said('a response body');
    for (const [, key] of line.matchAll(word)) if (!folders.has(key) && !named.has(key)) said((commands.has(key) ? 'the command name ' : 'the internal key ') + key);
    for (const one of ['greet', 'orchestrate']) if (new RegExp('\\\\bcommand\\\\s+\\x60?' + one + '\\\\b|\\x60' + one + '\\x60').test(line)) said('the command name ' + one);
    if (chain.test(line)) said('a lowercase error chain');
  };
  const where = (element) => element.tagName.toLowerCase() + (element.className && typeof element.className === 'string' ? '.' + element.className.trim().split(/\\s+/).join('.') : '');
  // The text of each box (what is not laid out inline), inline children and all, so a sentence split
  // by a link or a bold word reads whole.
  const boxOf = (element) => {
    let box = element;
    while (box.parentElement && box !== document.body && getComputedStyle(box).display === 'inline') box = box.parentElement;
    return box;
  };
  const boxes = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest(content) || parent.closest(verbatim) || !shown(parent)) continue;
    const box = boxOf(parent);
    boxes.set(box, (boxes.get(box) ?? '') + node.data);
  }
  for (const [box, text] of boxes) check(text, where(box));
  // What the chrome says in attributes. A field's placeholder is passed: it shows what to type there
  // (an example of the user's own words, JSON or a tool name included).
  for (const element of document.body.querySelectorAll('[title], [aria-label]')) {
    if (element.parentElement?.closest(content) || element.closest(verbatim) || !shown(element)) continue;
    for (const attribute of ['title', 'aria-label']) {
      const value = element.getAttribute(attribute);
      if (value) check(value, where(element) + ' ' + attribute);
    }
  }
  return findings;`;

export async function pageTexts(session) {
  return timed('page texts', () => session.run(pageTextScript, kContent, kCommandNames));
}

// Marks every control a user could reach, then walks Tab from the page's start until the focus
// comes round again; answers the marked controls never reached and the reached ones without a ring.
export function tabWalk(session) {
  return timed('tab walk', () => walkTab(session));
}

// Where the focus is after each press, read in the page as it stands when the next press comes (and
// after the last one), so the presses go many to a WebDriver request. A terminal takes Tab as its own
// input (the shell completes with it): a press that comes while the focus is in one moves the focus
// on to the control after it instead, as a pointer would.
const kWalkRecorder = `
  const walk = { log: [], pressed: false };
  walk.record = () => {
    const focused = document.activeElement;
    if (!focused || focused === document.body) return walk.log.push(null);
    // Inside a terminal the focus sits in its hidden input; the ring is the screen's.
    const terminal = focused.closest('.terminal-screen');
    const element = terminal ?? focused;
    const style = getComputedStyle(element);
    const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
    walk.log.push({ id: element.getAttribute('data-look-control'), ring, what: element.outerHTML.slice(0, 100), terminal: terminal !== null });
  };
  walk.onKey = (event) => {
    if (event.key !== 'Tab') return;
    if (walk.pressed) walk.record();
    walk.pressed = true;
    const terminal = document.activeElement?.closest?.('.terminal-screen');
    if (!terminal) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const from = Number(terminal.getAttribute('data-look-control'));
    const next = [...document.querySelectorAll('[data-look-control]')].find((e) => Number(e.getAttribute('data-look-control')) > from);
    if (next) next.focus(); else document.activeElement?.blur();
  };
  if (window.__lookWalk) window.removeEventListener('keydown', window.__lookWalk.onKey, true);
  window.__lookWalk = walk;
  window.addEventListener('keydown', walk.onKey, true);`;

async function pressTabs(session, count) {
  const press = [{ type: 'keyDown', value: TAB }, { type: 'keyUp', value: TAB }];
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: Array.from({ length: count }, () => press).flat() }] });
  await session.request('DELETE', '/actions');
}

async function walkTab(session) {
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
    ${kWalkRecorder}
    return count;`);
  const reached = new Set();
  const ringless = [];
  let first = null;
  let round = false;
  const limit = total + 20;
  try {
    // Enough presses to come round on a page whose order holds just the marked controls, then a few
    // at a time; a press past the round only moves the focus on again.
    for (let pressed = 0; !round && pressed < limit; ) {
      const count = Math.min(pressed === 0 ? total + 1 : 4, limit - pressed, 60);
      await pressTabs(session, count);
      pressed += count;
      const log = await session.run(`const walk = window.__lookWalk; walk.record(); walk.pressed = false; return walk.log.splice(0);`);
      for (const at of log) {
        if (at === null) continue;
        const key = at.id ?? at.what;
        if (key === first) {
          round = true;
          break;
        }
        first ??= key;
        if (at.id !== null) reached.add(at.id);
        if (!at.ring) ringless.push(at.what);
      }
    }
  } finally {
    await session.run(`if (window.__lookWalk) window.removeEventListener('keydown', window.__lookWalk.onKey, true); delete window.__lookWalk;`);
  }
  // The walk ends on the control it began with, as after the press that came round.
  if (round) await session.run(`[...document.querySelectorAll('[data-look-control]')].find((e) => e.getAttribute('data-look-control') === arguments[0])?.focus()`, first);
  const missed = await session.run(
    `return [...document.querySelectorAll('[data-look-control]')].filter((e) => !arguments[0].includes(e.getAttribute('data-look-control'))).map((e) => e.outerHTML.slice(0, 100));`,
    [...reached],
  );
  return { total, missed, ringless };
}

export const kSettingsPanel = '.slide-panel[data-panel="settings"]';

export const currentTheme = (session) => session.run(`return document.documentElement.classList.contains('light') ? 'light' : 'dark'`);

// The theme through the Appearance section's own control, so the store applies it as a user's
// choice does. An open settings panel goes back to the section it showed; a closed one closes again.
export function chooseTheme(session, theme) {
  return timed('theme change', () => changeTheme(session, theme));
}

async function changeTheme(session, theme) {
  if ((await currentTheme(session)) === theme) return;
  assert.equal(await session.run(`return document.getElementById('root').inert`), false, 'the theme control sits under a dialog: the screen needs a leave step');
  const shown = await session.run(
    `const panel = document.querySelector(arguments[0]); return panel ? (panel.querySelector('.settings-body')?.dataset.settingsSection ?? '') : null;`,
    kSettingsPanel,
  );
  // The way to the control is pressed in the page: a pointer's press waits for its target to hold
  // still and takes a WebDriver round of its own, which made the way there the slow part of a review.
  const press = (selector) => session.run(`document.querySelector(arguments[0]).click()`, selector);
  if (shown === null) await press('button[aria-label="Settings"]');
  const entry = (id) => `${kSettingsPanel} .settings-nav-item[data-section="${id}"]`;
  await waitFor(() => session.present(entry('appearance')), { intervalMs: kPoll, what: 'the settings panel' });
  await press(entry('appearance'));
  const label = theme === 'dark' ? 'Dark' : 'Light';
  const radio = await waitFor(
    () =>
      session.run(
        `const radio = [...document.querySelectorAll('[role="radiogroup"][aria-label="Theme"] [role="radio"]')].find((r) => r.textContent.includes(arguments[0]));
         if (!radio) return null;
         radio.setAttribute('data-look-theme', arguments[0]);
         return '[data-look-theme="' + arguments[0] + '"]';`,
        label,
      ),
    { intervalMs: kPoll, what: 'the theme control' },
  );
  await session.click(radio);
  await waitFor(async () => (await currentTheme(session)) === theme, { intervalMs: kPoll, what: `the ${theme} appearance` });
  if (shown === null) {
    await press(`${kSettingsPanel} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kSettingsPanel)), { intervalMs: kPoll, what: 'the settings panel closing' });
  } else if (shown !== '' && shown !== 'appearance') {
    await press(entry(shown));
    await waitFor(() => session.present(`${kSettingsPanel} .settings-body[data-settings-section="${shown}"]`), { intervalMs: kPoll, what: `the ${shown} section again` });
  }
}

// Axe reads colours as drawn: a panel still sliding or fading in has not reached its contrast yet.
// The code editor's caret blinks for ten seconds after every change of layout and holds no text:
// waiting it out cost the editor screens most of their time.
export function settled(session) {
  return timed('settled', () => animationsEnded(session));
}

async function animationsEnded(session) {
  // Asked inside a frame, two frames on: an animation a change has only just started is listed by
  // then, and each one's state is the one the frame's styles are drawn with. Asked between frames,
  // an animation counts as ended once its time is up, while the styles still hold the value of the
  // last frame drawn, and on a busy machine that frame can be a fade's first (a dialog read at 40%
  // of its opacity).
  await waitFor(
    () =>
      session.runAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(document.getAnimations().every(
        (a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity ||
          a.effect?.target?.closest?.('.monaco-editor .cursors-layer') != null))));`),
    { what: 'the animations to end', intervalMs: 0 },
  );
}

// Per appearance, the one shown first, and per window size: axe, the screenshots and the clipping
// check; then at each size the chrome and focus checks and the Tab walk. The other appearance is
// chosen through its real control: a screen that control would disturb (a menu, a dialog, a panel
// the settings panel replaces) names how to `leave` it first and how to `reach` it again. `top`
// names a scroller brought back to its start for the pictures. The review ends at the first size.
// The display has no window manager: the keyboard focus follows the pointer, which starts at the
// display's middle, just past an 800×600 window's corner. The pointer stays inside the window while
// it changes size (a window that loses the focus draws no focus ring and closes its open menu), and
// then rests at its right edge, where it hovers over nothing but a scrollbar.
const pointAt = (x, y) => execFileSync('xdotool', ['mousemove', String(Math.round(x)), String(Math.round(y))]);
function resize(session, size) {
  return timed('resize', () => resizeTo(session, size));
}

async function resizeTo(session, size) {
  const { value: now } = await session.request('GET', '/window/rect');
  pointAt(now.x + Math.min(now.width, size.width) - 3, now.y + Math.min(now.height, size.height) / 2);
  const rect = await session.setRect(size);
  pointAt(rect.x + rect.width - 3, rect.y + rect.height / 2);
}

// `narrow: false` keeps a screen to the first size (pictured at 800×600, not checked), each such
// call saying what is not yet whole there. `end` names a scroller taken to its end at each size.
// `ends` names scrollers whose end is a state of its own (`NAME-end`): at each appearance and size
// where one of them scrolls, the screen is checked and pictured a second time with them at their
// end, then brought back; where none scrolls that state is the first one.
export function review(session, name, options = {}) {
  return timed('review, the rest', () => reviewScreen(session, name, options));
}

async function reviewScreen(session, name, { walk = true, top = null, end = null, ends = null, leave = null, reach = null, narrow = true } = {}) {
  const sizes = narrow ? kSizes : [kSizes[0]];
  // The size the window has and nothing since has moved the pointer or changed the screen.
  let now = null;
  const sizeTo = async (size) => {
    if (now === size) return;
    await resize(session, size);
    await settled(session);
    now = size;
  };
  const scrollAll = (selector, to) => session.run(`for (const e of document.querySelectorAll(arguments[0])) e.scrollTo(0, arguments[1] === 'end' ? e.scrollHeight : 0);`, selector, to);
  // Axe, the clipping check and the picture of the screen as it stands.
  const check = async (label, theme, size, checked, scrolledForPicture) => {
    const found = await runAxe(session);
    recordAxe(`${label}-${size.width}x${size.height}`, theme, found);
    const faults = found.filter((violation) => !thirdParty(violation));
    const cut = await timed('clipping check', () => session.run(clippingScript));
    // The picture first, so a finding has one.
    if (artifacts) {
      if (scrolledForPicture !== null) {
        await scrollAll(scrolledForPicture, 'start');
        await settled(session);
      }
      await timed('screenshot', () => session.screenshot(path.join(artifacts, 'look', `${label}-${theme}-${size.width}x${size.height}.png`)));
    }
    if (!checked) return;
    const at = `${label} (${theme}, ${size.width}×${size.height})`;
    assert.deepEqual(faults, [], `${at}: axe finds ${JSON.stringify(faults, null, 1)}`);
    assert.deepEqual(cut, [], `${at}: these controls are cut off`);
  };
  await sizeTo(kSizes[0]);
  const first = await currentTheme(session);
  let failed = false;
  try {
    // The words do not change with the size or the appearance: read once.
    assert.deepEqual(await pageTexts(session), [], `${name}: these texts show a raw error, a command name or an internal key`);
    for (const theme of [first, first === 'dark' ? 'light' : 'dark']) {
      if (theme !== first) {
        await sizeTo(kSizes[0]);
        await timed('leave and reach', async () => leave?.());
        await chooseTheme(session, theme);
        await timed('leave and reach', async () => reach?.());
        now = null;
      }
      for (const size of kSizes) {
        const checked = sizes.includes(size);
        // A large screen repaints a few frames after the change.
        await sizeTo(size);
        if (end !== null) {
          await scrollAll(end, 'end');
          await settled(session);
        }
        await check(name, theme, size, checked, top);
        if (ends !== null && (await session.run(`return [...document.querySelectorAll(arguments[0])].some((e) => e.scrollHeight > e.clientHeight + 1)`, ends))) {
          await scrollAll(ends, 'end');
          await settled(session);
          await check(`${name}-end`, theme, size, checked, null);
          await scrollAll(ends, 'start');
          await settled(session);
        }
      }
    }
    for (const size of [...sizes].reverse()) {
      const at = `${name} (${size.width}×${size.height})`;
      await sizeTo(size);
      const chrome = await timed('chrome and focusable checks', () => session.run(chromeScript, kContent));
      assert.deepEqual(chrome, { texts: [], markers: [] }, `${at}: the chrome shows glyphs or list markers`);
      const unfocusable = await timed('chrome and focusable checks', () => session.run(unfocusableScript, kContent));
      assert.deepEqual(unfocusable, [], `${at}: these take a press but never the focus`);
      if (walk) {
        const { total, missed, ringless } = await tabWalk(session);
        assert.ok(total > 0, `${at}: no control to walk`);
        assert.deepEqual(missed, [], `${at}: Tab never reaches these`);
        assert.deepEqual(ringless, [], `${at}: these take the focus without a visible ring`);
      }
    }
  } catch (error) {
    failed = true;
    throw error;
  } finally {
    // Back at the first size; after a failure its own error is the one to read, not this step's (a
    // page gone fails both).
    if (failed) now = null;
    await sizeTo(kSizes[0]).catch((error) => {
      if (!failed) throw error;
    });
  }
}

const signal = (pid, name) => {
  try {
    process.kill(pid, name);
  } catch {
    // Gone already.
  }
};

// Ends a window: its session, its driver, and the app the driver started with `home`. A session whose
// page went (its web process gone) takes no close, and its app stays up holding the driver's output
// pipes, which kept the whole file running to node's time limit; that app is ended here.
export async function closeWindow(driver, session, home) {
  await session?.close();
  driver?.stop();
  if (!driver || !home) return;
  // Listed once, then only those looked at again: nothing starts a copy once its session is over,
  // and listing every process of the machine at each look cost more than the close itself.
  const copies = appCopies(binary, home);
  const left = () => copies.filter((pid) => runs(pid, binary) && ofThisRun(pid, home));
  const gone = () => left().length === 0;
  const ended = await waitFor(gone, { intervalMs: kPoll, what: 'the app to close with its session', timeoutMs: 10000 }).catch(() => false);
  if (!ended) {
    for (const pid of left()) signal(pid, 'SIGTERM');
    if (!(await waitFor(gone, { intervalMs: kPoll, what: 'the app to end', timeoutMs: 10000 }).catch(() => false))) for (const pid of left()) signal(pid, 'SIGKILL');
  }
  // What the app started may still hold the pipes; its output so far is read.
  driver.child.stdout?.destroy();
  driver.child.stderr?.destroy();
}

// A window for a file's tests, signed out (or signed in as `kAccount`), started before them and ended
// after; the driver's output goes to the look artifacts as `log` when one is named.
export function signedOutWindow(name, log = null, { signIn = false } = {}) {
  const win = { driver: null, session: null, env: null };
  before(async () => {
    await timed('app start', async () => {
      win.env = freshEnv(name);
      win.driver = await Driver.start(win.env);
      win.session = await win.driver.session(binary);
      await win.session.waitForApp();
      await waitFor(() => win.session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    });
    if (signIn) await timed('sign-in', () => win.session.signIn(kAccount));
  });
  after(async () => {
    await closeWindow(win.driver, win.session, win.env?.HOME);
    if (artifacts && win.driver && log !== null) {
      mkdirSync(path.join(artifacts, 'look'), { recursive: true });
      writeFileSync(path.join(artifacts, 'look', log), win.driver.output.join(''));
    }
  });
  return win;
}

export const signedInWindow = (name, log) => signedOutWindow(name, log, { signIn: true });

export async function reviewSections(session, ids) {
  const panel = kSettingsPanel;
  await session.click('button[aria-label="Settings"]');
  await waitFor(() => session.present(panel), { intervalMs: kPoll, what: 'the settings panel' });
  for (const id of ids) {
    // The sections' code loads when the panel first opens.
    const entry = `${panel} .settings-nav-item[data-section="${id}"]`;
    // Present is not enough on a busy machine: the entry takes a press once it is laid out and no
    // dialog has made the shell inert.
    await waitFor(
      () => session.run(`const e = document.querySelector(arguments[0]); return e !== null && e.closest('[inert]') === null && e.getClientRects().length > 0;`, entry),
      { intervalMs: kPoll, what: `the ${id} entry to take a press` },
    );
    await session.click(entry);
    await waitFor(() => session.present(`${panel} .settings-body[data-settings-section="${id}"]`), { intervalMs: kPoll, what: `the ${id} section` });
    // A section's lists arrive from the backend after it mounts.
    await timed('fixed waits', () => session.runAsync(`setTimeout(() => done(true), 300);`));
    // The shortcuts list holds some two hundred controls: walking them all is the slow part of
    // this file and tells nothing the settings walk does not.
    // And scrolled to its end, where the last rows are.
    await review(session, `settings-${id}`, { walk: id !== 'shortcuts', top: `${panel} .panel-body, ${panel} .settings-body`, ends: `${panel} .settings-body` });
    if (id === 'toolsets') {
      // The create dialog, then the card of the toolset it makes.
      const create = async () => {
        await session.run(`[...document.querySelectorAll(arguments[0])].find((b) => b.textContent === '+ New Toolset').click()`, `${panel} button`);
        await waitFor(() => session.present('.create-toolset'), { intervalMs: kPoll, what: 'the create-toolset dialog' });
      };
      await create();
      const cancel = async () => {
        await session.press(ESCAPE);
        await waitFor(async () => !(await session.present('.create-toolset')), { intervalMs: kPoll, what: 'the create-toolset dialog closing' });
      };
      await review(session, 'settings-toolsets-create', { walk: false, leave: cancel, reach: create });
      await session.typeInto('.create-toolset input[placeholder="e.g., Sales Research"]', 'Research');
      await session.run(`[...document.querySelectorAll('.create-toolset button')].find((b) => b.textContent === 'Create Toolset').click()`);
      await waitFor(() => session.present(`${panel} .toolset-card`), { intervalMs: kPoll, what: 'the toolset card', timeoutMs: 30000 });
      await review(session, 'settings-toolsets-card', { top: `${panel} .panel-body, ${panel} .settings-body` });
    }
  }
  await session.click(`${panel} button[aria-label="Close panel"]`);
}

// A streamed chat answer for the stand-in's queue.
export const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
export const delta = (text) => ({ choices: [{ delta: { content: text } }] });
export const stop = { choices: [{ delta: {}, finish_reason: 'stop' }] };

// A project chat holding code, a picture, a PDF page and notes, with a reply that links to each: the
// way into the editor for the editor's look files.
export const kFilesChat = '10010010-0000-4000-8000-0000000000ed';
export const kFilesScreen = `.chat-screen[data-conversation-id="${kFilesChat}"]`;
export async function openFilesChat(session) {
  // Inside the run's own HOME, which the runner makes for this run.
  const project = path.join(process.env.HOME, 'look-files');
  mkdirSync(path.join(project, 'src'), { recursive: true });
  writeFileSync(path.join(project, 'src', 'a.ts'), 'export function one() {\n  return 1;\n}\n');
  writeFileSync(path.join(project, 'pixel.png'), pngOfSize(37, 23));
  writeFileSync(path.join(project, 'page.pdf'), pdfWithRectangle());
  writeFileSync(path.join(project, 'notes.md'), '# Notes\n\nThe **first** note, and [a link](https://example.test/).\n\n- one\n- two\n');
  await session.createProjectChat({ id: kFilesChat, title: 'Files', projectRoot: project });
  const row = `.thread-row[data-thread-id="${kFilesChat}"] .thread-title`;
  await waitFor(() => session.present(row), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
  await session.click(row);
  await waitFor(() => session.present(`${kFilesScreen} textarea`), { what: 'the project chat', timeoutMs: 30000 });
  await control('POST', '/test/chat-answers', {
    chunks: sse(delta('See [the function](./src/a.ts#L1), [the picture](./pixel.png), [the page](./page.pdf) and [the notes](./notes.md).'), stop),
  });
  await session.typeInto(`${kFilesScreen} textarea`, 'Where is it?');
  await session.press(ENTER);
  await waitFor(() => session.present(`${kFilesScreen} a.external-link[href="./page.pdf"]`), { what: 'the links of the reply', timeoutMs: 60000 });
}
