// A small W3C WebDriver client for WebKitWebDriver driving the real tavro-desktop. The driver
// starts the app itself (the binary named in the capabilities) with its own environment, which
// carries the private HOME/XDG folders and TAVRO_E2E_REMOTE_DEBUG_PORT (the app's automation
// switch) on to the app.
import { execFile, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, symlinkSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileAsync = promisify(execFile);

// The X screen of tests/e2e/run's Xvfb.
export const kScreen = { width: 1600, height: 1200 };

// The limit of one WebDriver call (a wedged app fails the test instead of stalling the run) and of
// one call to the stand-in's control routes, and the largest answer taken: a page's texts or a
// script's value stay far below it. A kept-alive connection idle this long is let go, as fetch's
// own pool does.
const kRequestLimitMs = 20000;
const kControlLimitMs = 60000;
const kAnswerLimit = 64 * 1024 * 1024;
const kIdleMs = 4000;

// One HTTP call over `agent`'s kept-alive connections, `body` sent as JSON: the tests send thousands
// (each WebDriver look is one), and fetch spent more CPU on each than the driver, the app and the
// page together. Answers the status and the body's text.
function exchange(agent, method, url, body, limitMs) {
  const text = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (error, answer) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (error) {
        request.destroy();
        reject(error);
      } else {
        resolve(answer);
      }
    };
    const { pathname, search } = new URL(url);
    const what = `${method} ${pathname}${search}`;
    const request = http.request(url, {
      method,
      agent,
      headers: text === undefined ? { 'content-length': 0 } : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) },
    });
    const timer = setTimeout(() => finish(new Error(`${what}: no answer within ${limitMs} ms`)), limitMs);
    request.on('error', (error) => finish(error));
    request.once('response', (response) => {
      const chunks = [];
      let size = 0;
      response.on('data', (chunk) => {
        size += chunk.length;
        if (size > kAnswerLimit) finish(new Error(`${what}: an answer over ${kAnswerLimit} bytes`));
        else chunks.push(chunk);
      });
      response.on('error', (error) => finish(error));
      response.once('end', () => finish(null, { status: response.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
    });
    request.end(text);
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(check, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// The vendor stand-in's control routes (accounts, scripted replies, recorded requests).
export function standInControl(origin) {
  const agent = new http.Agent({ keepAlive: true, timeout: kIdleMs });
  return async (method, route, body) => {
    const { status, text } = await exchange(agent, method, origin + route, body, kControlLimitMs);
    if (status < 200 || status > 299) throw new Error(`${method} ${route}: HTTP ${status}`);
    return status === 204 ? null : JSON.parse(text);
  };
}

// The hosted MCP service (tests/support/hosted_mcp_server.mjs) in a process of its own, which the
// vendor stand-in's "/mcp" relays to once told (POST /test/hosted-mcp {port}); without it "/mcp"
// answers 503, so an agent's leased gateway counts as not answering.
export async function startHostedMcpStandIn(control) {
  const script = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../support/hosted_mcp_server.mjs');
  const child = spawn('node', [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(JSON.parse(text.slice(0, end)).port);
    });
    child.once('exit', (code) => reject(new Error(`the hosted MCP stand-in exited with ${code}`)));
  });
  await control('POST', '/test/hosted-mcp', { port });
  return {
    port,
    // {initializes: [{session, authorization}], calls: [{session, name, arguments, authorization}], deletes}
    log: async () => (await fetch(`http://127.0.0.1:${port}/control/log`)).json(),
    async stop() {
      await control('POST', '/test/hosted-mcp', { port: null }).catch(() => {});
      child.kill();
    },
  };
}

export class Driver {
  static async start(env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    child.stdout.on('data', (chunk) => driver.output.push(chunk.toString()));
    child.stderr.on('data', (chunk) => driver.output.push(chunk.toString()));
    await waitFor(async () => (await driver.request('GET', '/status')).value?.ready, { what: 'WebKitWebDriver' });
    return driver;
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.output = [];
    this.agent = new http.Agent({ keepAlive: true, timeout: kIdleMs });
  }

  async request(method, route, body) {
    const { text } = await exchange(this.agent, method, this.base + route, body, kRequestLimitMs);
    const json = JSON.parse(text);
    if (json.value?.error) {
      const error = new Error(`${method} ${route}: ${json.value.error}: ${json.value.message}`);
      error.webdriver = json.value.error;
      throw error;
    }
    return json;
  }

  async session(binary, args = []) {
    const created = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this, created.value.sessionId, created.value.capabilities);
  }

  stop() {
    this.agent.destroy();
    this.child.kill('SIGTERM');
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  request(method, route, body) {
    return this.driver.request(method, `/session/${this.id}${route}`, body);
  }

  // `script` runs as a function body in a task of the page's own, as the page's code runs. Run by
  // WebDriver directly, the page's microtasks would run between the listeners of any event the
  // script dispatches (a click's React render would land before React's own listener, losing the
  // click); from a page task they run after the dispatch, as for a user's click.
  async run(script, ...args) {
    const wrapped = `const args = [...arguments];
      const done = args.pop();
      setTimeout(() => {
        try {
          done({ value: (function () {\n${script}\n}).apply(null, args) });
        } catch (error) {
          done({ error: String(error?.stack ?? error) });
        }
      }, 0);`;
    const answer = (await this.request('POST', '/execute/async', { script: wrapped, args })).value;
    if (answer?.error !== undefined) {
      const error = new Error(`POST /execute: javascript error: ${answer.error}`);
      error.webdriver = 'javascript error';
      throw error;
    }
    return answer?.value ?? null;
  }

  // Sets check boxes and radio buttons with scripted clicks: `script` clicks each control not yet
  // as wanted and returns true once all are. It runs again until they stay set.
  async setControls(script, what, ...args) {
    await waitFor(() => this.run(script, ...args), { what });
  }

  // `script` ends by calling `done(value)` (the last argument WebDriver passes).
  async runAsync(script, ...args) {
    const wrapped = `const done = arguments[arguments.length - 1];\n${script}`;
    return (await this.request('POST', '/execute/async', { script: wrapped, args })).value;
  }

  // A command call over the page bridge's wire, exactly as the page's bridge module sends it.
  async invoke(command, args = {}) {
    return this.runAsync(
      `const [command, args] = arguments;
       const id = String(Math.floor(Math.random() * 1e9) + 1);
       const separator = '\\u0000';
       const onReply = (event) => {
         if (typeof event.detail !== 'string' || !event.detail.startsWith(id + separator)) return;
         document.removeEventListener('tavro:ipc-reply', onReply);
         const text = event.detail.slice(id.length + 1);
         done({ kind: text[0] === 'R' ? 'resolve' : 'reject', value: JSON.parse(text.slice(1)) });
       };
       document.addEventListener('tavro:ipc-reply', onReply);
       const taken = !document.dispatchEvent(new CustomEvent('tavro:ipc', {
         detail: id + separator + command + separator + JSON.stringify(args), cancelable: true }));
       if (!taken) done({ kind: 'unavailable' });`,
      command,
      args,
    );
  }

  // Starts collecting the payloads of the backend event `name` in the page, over the bridge's own
  // wire; `watchedEvents(name)` reads them. Answers 'R' once the page listens.
  async watchEvents(name) {
    return this.runAsync(
      `const [name] = arguments;
       window.__watched ??= {};
       window.__watched[name] = [];
       const key = String(Math.floor(Math.random() * 1e9) + 1);
       document.addEventListener('tavro:event', (event) => {
         for (const item of [].concat(JSON.parse(event.detail))) {
           if (item.event === name) window.__watched[name].push(item.payload);
         }
       });
       const onReply = (event) => {
         if (!event.detail.startsWith(key + '\\u0000')) return;
         document.removeEventListener('tavro:ipc-reply', onReply);
         done(event.detail.slice(key.length + 1, key.length + 2));
       };
       document.addEventListener('tavro:ipc-reply', onReply);
       document.dispatchEvent(new CustomEvent('tavro:ipc', {
         detail: key + '\\u0000plugin:event|listen\\u0000' + JSON.stringify({ event: name }), cancelable: true }));
       setTimeout(() => done('no answer'), 5000);`,
      name,
    );
  }

  async watchedEvents(name) {
    return this.run(`return window.__watched?.[arguments[0]] ?? []`, name);
  }

  // A command call that must resolve; answers its value.
  async call(command, args = {}) {
    const answer = await this.invoke(command, args);
    if (answer.kind !== 'resolve') throw new Error(`${command}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  // A new chat by Mod+N, shown in `screen` (a chat screen's selector); answers its conversation id.
  // The chat a sign-in made may be on screen already: the new one is the screen that replaces it.
  async openNewChat(screen) {
    const shown = () =>
      this.run(
        `const screen = document.querySelector(arguments[0]);
         return screen?.querySelector('textarea') ? (screen.dataset.conversationId ?? null) : null;`,
        screen,
      );
    const before = await shown();
    await this.press('\uE009', 'n');
    return waitFor(
      async () => {
        const id = await shown();
        return id !== null && id !== before ? id : null;
      },
      { what: 'the new chat screen', timeoutMs: 30000 },
    );
  }

  // Stores messages over the page's wire with save_message, one after the other, or `inFlight`
  // calls at once (when each row's own time orders the chat); throws on the first refusal. A couple
  // of hundred to a script, each well inside the driver's limit for one request.
  async saveMessages(messages, { inFlight = 1 } = {}) {
    for (let from = 0; from < messages.length; from += 200) {
      const failed = await this.runAsync(
        `const [messages, inFlight] = arguments;
         const separator = '\\u0000';
         let next = 0;
         let failure = null;
         const call = (args, id) => new Promise((resolve) => {
           const onReply = (event) => {
             if (!event.detail.startsWith(id + separator)) return;
             document.removeEventListener('tavro:ipc-reply', onReply);
             resolve(event.detail.charAt(id.length + 1) === 'R' ? null : event.detail);
           };
           document.addEventListener('tavro:ipc-reply', onReply);
           document.dispatchEvent(new CustomEvent('tavro:ipc', {
             detail: id + separator + 'save_message' + separator + JSON.stringify(args), cancelable: true }));
         });
         const worker = async () => {
           while (failure === null && next < messages.length) {
             const index = next++;
             const error = await call(messages[index], 'save' + String(index + 1));
             if (error !== null) failure ??= error;
           }
         };
         Promise.all(Array.from({ length: inFlight }, worker)).then(() => done(failure));`,
        messages.slice(from, from + 200),
        inFlight,
      );
      if (failed !== null) throw new Error(`save_message failed: ${failed}`);
    }
  }

  async element(selector) {
    const found = await this.request('POST', '/element', { using: 'css selector', value: selector });
    const id = found.value && Object.values(found.value)[0];
    if (typeof id !== 'string') throw new Error(`no element ${selector}: ${JSON.stringify(found.value)}`);
    return id;
  }

  present(selector) {
    return this.run(`return document.querySelector(arguments[0]) !== null`, selector);
  }

  async typeInto(selector, text) {
    return this.request('POST', `/element/${await this.element(selector)}/value`, { text });
  }

  // WebDriver presses at the point where the element was when asked: one still sliding in or pushed
  // by a section loading above it is missed. The press waits for the element to hold still over two
  // frames with no finite animation running (at most 3 s, then it presses anyway).
  async click(selector) {
    const id = await this.element(selector);
    await this.runAsync(
      `const element = document.querySelector(arguments[0]);
       if (element === null) return done(null);
       const where = () => { const r = element.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].join(); };
       const moving = () =>
         document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity && a.effect?.target?.contains?.(element));
       let last = where();
       let still = 0;
       let ended = false;
       const end = () => { if (!ended) { ended = true; done(null); } };
       // A hidden window draws no frames: the timer ends the wait there.
       setTimeout(end, 3000);
       const frame = () => requestAnimationFrame(() => {
         const now = where();
         still = now === last && !moving() ? still + 1 : 0;
         last = now;
         if (still >= 2 || !element.isConnected) end();
         else if (!ended) frame();
       });
       frame();`,
      selector,
    );
    return this.request('POST', `/element/${id}/click`, {});
  }

  // The keys pressed in order and let go in reverse, as a chord.
  async press(...keys) {
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
    await this.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
    await this.request('DELETE', '/actions');
  }

  // Through the title bar's account panel, with an account the stand-in knows.
  async signIn(account) {
    await waitFor(() => this.present('button.sign-in'), { what: 'the signed-out title bar' });
    await this.click('button.sign-in');
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => this.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    await this.typeInto(`${panel} input[type="email"]`, account.email);
    await this.typeInto(`${panel} input[type="password"]`, account.password);
    await this.click(`${panel} button[type="submit"]`);
    await waitFor(async () => !(await this.present('button.sign-in')), { what: 'the signed-in shell', timeoutMs: 30000 });
  }

  async url() {
    return (await this.request('GET', '/url')).value;
  }

  async navigate(url) {
    await this.request('POST', '/url', { url });
  }

  async refresh() {
    await this.request('POST', '/refresh', {});
  }

  // A chat of the active profile in `projectRoot`, then the page again so its sidebar lists it.
  async createProjectChat({ id, title, projectRoot, selectedModel = 'auto' }) {
    const active = await this.call('profiles_get_active');
    await this.call('create_conversation', {
      profileId: active.id,
      id,
      title,
      selectedModel,
      selectedProvider: 'tavro',
      projectRoot,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await this.refresh();
    await this.waitForApp();
  }

  async rect() {
    return (await this.request('GET', '/window/rect')).value;
  }

  async setRect(rect) {
    return (await this.request('POST', '/window/rect', rect)).value;
  }

  // The page's picture from the X screen: the web view draws straight into its window here
  // (tests/e2e/run turns compositing off), and WebDriver's own screenshot waits for a compositing
  // frame that then never comes. scrot leaves the pointer out; ffmpeg's x11grab gave the same pixels
  // for three times the CPU, most of it ffmpeg's own start.
  async screenshot(file) {
    const [rect, [width, height]] = await Promise.all([this.rect(), this.run('return [innerWidth, innerHeight]')]);
    // The page lies below the menu bar, at the window's bottom left; what is off the screen is left out.
    const x = Math.max(0, rect.x);
    const y = Math.max(0, rect.y + rect.height - height);
    const area = [x, y, Math.min(width, kScreen.width - x), Math.min(height, kScreen.height - y)].join(',');
    mkdirSync(path.dirname(file), { recursive: true });
    await execFileAsync('scrot', ['--silent', '--overwrite', '--autoselect', area, file], { timeout: 20000 });
    return file;
  }

  // Resolves once the app has rendered into #root.
  async waitForApp() {
    return waitFor(
      () => this.run("return document.readyState === 'complete' && (document.getElementById('root')?.childElementCount ?? 0) > 0"),
      { what: 'the page to render' },
    );
  }

  async close() {
    try {
      await this.request('DELETE', '');
    } catch {
      // The app may already be gone.
    }
  }
}

// An environment whose HOME and XDG folders are new folders inside the run's HOME: the app starts
// with no profile, whatever the test files before this one left behind.
export function freshEnv(prefix) {
  const home = mkdtempSync(path.join(process.env.HOME, `${prefix}-`));
  const env = { ...process.env, HOME: home };
  for (const [name, folder] of [
    ['XDG_CONFIG_HOME', '.config'],
    ['XDG_DATA_HOME', '.local/share'],
    ['XDG_CACHE_HOME', '.cache'],
    ['XDG_STATE_HOME', '.local/state'],
  ]) {
    env[name] = path.join(home, folder);
    mkdirSync(env[name], { recursive: true });
  }
  return env;
}

// The pinned Claude Code CLI of tests/agents/cli-tools laid out as the runtime installs it
// (~/.tavro/cli-tools/claude-code with npm's hidden lock, and the bin link to the native program),
// so the runtime's install step finds that version in place and goes to no registry.
export function placePinnedClaudeCli(home) {
  const tools = path.resolve('tests/agents/cli-tools');
  const folder = path.join(home, '.tavro', 'cli-tools');
  const target = path.join(folder, 'claude-code');
  if (!existsSync(path.join(tools, 'node_modules', '.bin', 'claude'))) throw new Error('run scripts/bootstrap: the pinned Claude Code CLI is missing');
  mkdirSync(path.join(folder, 'bin'), { recursive: true });
  mkdirSync(target, { recursive: true });
  copyFileSync(path.join(tools, 'package-lock.json'), path.join(target, 'package-lock.json'));
  copyFileSync(path.join(tools, 'package.json'), path.join(target, 'package.json'));
  symlinkSync(path.join(tools, 'node_modules'), path.join(target, 'node_modules'));
  symlinkSync(
    path.join('..', 'claude-code', 'node_modules', '@anthropic-ai', 'claude-code-linux-x64', 'claude'),
    path.join(folder, 'bin', 'claude'),
  );
}

// Whether a process was started with this run's HOME or one below it (freshEnv's), or with `home`
// itself when one is named (one window's). Groups of files run side by side, each with a HOME of its
// own, so this tells this run's processes from theirs.
export function ofThisRun(pid, home = null) {
  const run = process.env.HOME;
  try {
    return readFileSync(`/proc/${pid}/environ`, 'utf8')
      .split('\0')
      .some((entry) => (home !== null ? entry === `HOME=${home}` : entry === `HOME=${run}` || entry.startsWith(`HOME=${run}/`)));
  } catch {
    return false;
  }
}

// Whether the process `pid` runs the executable `binary` (a zombie runs nothing).
export function runs(pid, binary) {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === path.resolve(binary);
  } catch {
    return false;
  }
}

// This run's running copies of the app (or those of one window's `home`): the processes whose
// executable is `binary`, but not the app's own forks (the reaper it keeps above a child runtime is
// one), whose parent is a copy.
export function appCopies(binary, home = null) {
  const isApp = (pid) => runs(pid, binary);
  const parentOf = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
    } catch {
      return '';
    }
  };
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry) && isApp(entry) && !isApp(parentOf(entry)) && ofThisRun(entry, home))
    .map(Number);
}

// A script expression for the title bar profile switcher's accessible name: its text, the avatar's
// initials being hidden from assistive technology; null without a switcher.
export const kSwitcherName =
  "(() => { const button = document.querySelector('.profile-switcher-button'); return button === null ? null : [...button.childNodes].filter((node) => node.nodeType !== 1 || node.getAttribute('aria-hidden') !== 'true').map((node) => node.textContent).join('').trim(); })()";
