// `make demo` in the real window: scripts/demo, run from a copy of the checkout (tests/demo/run
// makes it), starts the stand-in and the app; WebDriver attaches to the app it opened. The demo
// signs in with the account it printed and shows the chat it made, streams a reply with a code
// block, asks before a shell command with one prompt and none for a file written into the project,
// connects a local MCP server added through the settings form, keeps the chat for the next run, and
// leaves no process and no file outside build/demo/ behind, whether it ends by Ctrl+C or by the
// window closing. The README's "Trying it" is held to the same. Chats and prompts are answered by
// pointer clicks, as a user would.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';
import { Driver, freePort, waitFor } from '../e2e/webdriver.mjs';

const script = process.env.TAVRO_DEMO_SCRIPT;
const app = process.env.TAVRO_DEMO_APP;
const readme = readFileSync(process.env.TAVRO_DEMO_README, 'utf8');
const checkout = path.resolve(path.dirname(script), '..');
const demoHome = path.join(checkout, 'build', 'demo', 'home');
const project = path.join(demoHome, 'demo-project');
const kConversation = '99999999-9999-4999-8999-999999999999';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const sdkServers = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../mcp/servers');
// What the stand-in's write_file call writes (tests/support/vendor_stand_in.hpp).
const kDemoFileText = '# Tavro demo\n\nWritten by the write_file tool. A file inside the project needs no approval.\n';
const ENTER = '\uE007';
const run = promisify(execFile);

// The README's "Trying it" section, and the example messages it gives in backticks after "try".
const tryingIt = readme.split(/^## /m).find((section) => section.startsWith('Trying it')) ?? '';
const examples = [...tryingIt.matchAll(/\(try\s+`([^`]+)`\)/g)].map((match) => match[1]);

// Asks the X server to close the top-level window titled `title` the way a window manager would
// (WM_DELETE_WINDOW); there is no window manager under Xvfb. Prints "closed" or "absent".
const closeWindowScript = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 16)]
display = x.XOpenDisplay(None)
if not display: sys.exit('no display')
root = x.XDefaultRootWindow(display)
parent, root_out, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
wanted = sys.argv[1].encode()
for index in range(count.value):
    name = ctypes.c_char_p()
    if x.XFetchName(display, children[index], ctypes.byref(name)) and name.value == wanted:
        event = ClientMessage(type=33, window=children[index], format=32,
                              message_type=x.XInternAtom(display, b'WM_PROTOCOLS', 0))
        event.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
        x.XSendEvent(display, children[index], 0, 0, ctypes.byref(event))
        x.XFlush(display)
        print('closed')
        sys.exit(0)
print('absent')
`;

// Every file under `folder`, relative to it.
function filesUnder(folder, prefix = '') {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const relative = path.join(prefix, entry.name);
    return entry.isDirectory() ? [relative + '/', ...filesUnder(path.join(folder, entry.name), relative)] : [relative];
  });
}

// Processes started for the demo: they carry its HOME. Scoped to this run's folder, never by name.
function demoProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (environ.includes(`HOME=${demoHome}`)) found.push(`${pid} ${readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ')}`);
    } catch {
      // Gone meanwhile, or not ours.
    }
  }
  return found;
}

const refused = (origin) =>
  new Promise((resolve) => {
    const { hostname, port } = new URL(origin);
    const socket = net.connect({ host: hostname, port: Number(port) });
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(true));
  });

// Starts scripts/demo in a process group of its own (a terminal's foreground job), with the app's
// automation switch on, and reads what it prints up to the password.
async function startDemo() {
  const inspectorPort = await freePort();
  const child = spawn(script, ['--app', app], {
    env: { ...process.env, TAVRO_E2E_REMOTE_DEBUG_PORT: String(inspectorPort) },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const demo = { child, inspectorPort, out: '', err: '' };
  child.stdout.on('data', (chunk) => (demo.out += chunk));
  child.stderr.on('data', (chunk) => (demo.err += chunk));
  demo.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ?? code)));
  await waitFor(() => /^\s*password: +\S+$/m.test(demo.out) || child.exitCode !== null, {
    what: 'the printed account',
    timeoutMs: 120000,
  });
  assert.equal(child.exitCode, null, `the demo ended early: ${demo.out}\n${demo.err}`);
  demo.origin = demo.out.match(/at (http:\/\/127\.0\.0\.1:\d+)\./)?.[1];
  demo.account = { email: demo.out.match(/^\s*e-mail: +(\S+)$/m)[1], password: demo.out.match(/^\s*password: +(\S+)$/m)[1] };
  assert.ok(demo.origin, demo.out);
  return demo;
}

// WebKitWebDriver attached to the app the demo opened, once its inspector listens.
async function attach(demo) {
  const port = await freePort();
  // The driver's own GLib caches and bus go to a home of its own in the temporary folder.
  const driverHome = path.join(process.env.TMPDIR, 'driver-home');
  mkdirSync(driverHome, { recursive: true });
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=127.0.0.1:${demo.inspectorPort}`], {
    env: { ...process.env, HOME: driverHome },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const driver = new Driver(child, `http://127.0.0.1:${port}`);
  child.stdout.on('data', (chunk) => driver.output.push(chunk.toString()));
  child.stderr.on('data', (chunk) => driver.output.push(chunk.toString()));
  await waitFor(async () => (await driver.request('GET', '/status')).value?.ready, { what: 'WebKitWebDriver' });
  const session = await waitFor(() => driver.session(app), { what: 'the demo window', timeoutMs: 120000 });
  await session.waitForApp();
  return { driver, session };
}

// One run of the demo for `body`; a run the body left going is ended, so the next starts afresh.
async function withDemo(body) {
  const demo = await startDemo();
  let driver;
  try {
    const attached = await attach(demo);
    driver = attached.driver;
    await body(demo, attached.driver, attached.session);
  } finally {
    driver?.stop();
    if (demo.child.exitCode === null && demo.child.signalCode === null) {
      process.kill(-demo.child.pid, 'SIGTERM');
      await demo.exited;
    }
  }
}

const appLog = () => {
  const file = path.join(checkout, 'build', 'demo', 'app.log');
  return existsSync(file) ? readFileSync(file, 'utf8').slice(-4000) : '(no app.log)';
};

async function endedCleanly(demo, expected) {
  assert.equal(await demo.exited, expected, `${demo.out}\n${demo.err}\n${appLog()}`);
  // A child that ends with the app's pipes (the provider runtime) may take a moment after it.
  await waitFor(() => demoProcesses().length === 0, { what: 'no demo process left', timeoutMs: 30000 }).catch(() => {});
  assert.deepEqual(demoProcesses(), []);
  assert.equal(await refused(demo.origin), true, 'the stand-in still listens');
}

async function storedRows(session) {
  const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
  return rows.filter((row) => row.role === 'user' || row.role === 'assistant');
}

async function waitForStoredReply(session, pattern, what) {
  return waitFor(
    async () => {
      const failed = await session.run(`return document.querySelector(arguments[0] + ' .message-failed, ' + arguments[0] + ' .chat-error')?.textContent ?? null`, kScreen);
      if (failed !== null) throw new Error(`the turn failed: ${failed}`);
      return (await storedRows(session)).find((row) => row.role === 'assistant' && pattern.test(row.content));
    },
    { what, timeoutMs: 90000 },
  );
}

// The demo's vendor offers the day's credits once a chat is written in; the offer is dismissed as a
// user would before going on.
async function dismissOffer(session) {
  const offer = '[data-testid="daily-credit-dialog"]';
  if (await session.present(offer)) {
    await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Dismiss')?.click();`, offer);
    await waitFor(async () => !(await session.present(offer)), { what: 'the daily offer dismissed' });
  }
}

async function send(session, text) {
  await dismissOffer(session);
  await session.typeInto(`${kScreen} textarea`, text);
  await session.press(ENTER);
}

describe('make demo', () => {
  const homeBefore = filesUnder(process.env.HOME);
  const checkoutBefore = filesUnder(checkout);

  it("has the README's first block name the three make commands, and its examples to try", async () => {
    const firstBlock = readme.match(/```\n([\s\S]*?)```/)[1].trim().split('\n');
    assert.deepEqual(
      firstBlock.map((line) => line.split(/\s+/).slice(0, 2).join(' ')),
      ['make run', 'make test', 'make demo'],
    );
    const { stdout } = await run('make', ['-n', '-C', path.dirname(process.env.TAVRO_DEMO_README), 'demo']);
    assert.match(stdout, /^(JOBS=\S+ )?scripts\/demo$/m);
    assert.equal(examples.length, 3, `three "(try \`...\`)" examples in "Trying it":\n${tryingIt}`);
  });

  it('signs in with the printed account, streams a reply with a code block, asks before a command, and Ctrl+C ends it all', () =>
    withDemo(async (demo, driver, session) => {
    await waitFor(() => session.present('button.sign-in'), { what: 'the window signed out', timeoutMs: 30000 });
    await session.click('button.sign-in');
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => session.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    assert.deepEqual(
      await session.run(`return [...document.querySelectorAll(arguments[0] + ' input')].map((input) => input.value).filter((value) => value !== '')`, panel),
      [],
      'nothing is prefilled',
    );
    await session.typeInto(`${panel} input[type="email"]`, demo.account.email);
    await session.typeInto(`${panel} input[type="password"]`, demo.account.password);
    await session.click(`${panel} button[type="submit"]`);
    await waitFor(async () => !(await session.present('button.sign-in')), { what: 'the signed-in shell', timeoutMs: 60000 });
    // The first sign-in makes a chat, and it is the one on screen.
    const made = await waitFor(
      () => session.run(`const screen = document.querySelector('.chat-screen[data-active="true"]');
                         return screen?.querySelector('textarea') ? screen.dataset.conversationId : null;`),
      { what: "the made chat's screen", timeoutMs: 30000 },
    );
    assert.equal(await session.present(`.thread-row[data-thread-id="${made}"][aria-current="true"]`), true);

    mkdirSync(project, { recursive: true });
    const active = await session.call('profiles_get_active');
    await session.call('create_conversation', {
      profileId: active.id,
      id: kConversation,
      title: 'Demo',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: project,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
    const row = `.thread-row[data-thread-id="${kConversation}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the conversation in the sidebar', timeoutMs: 30000 });
    // One click on the row shows it.
    await session.click(row);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat pane', timeoutMs: 30000 });

    const [question, command, file] = examples;
    await send(session, question);
    // Part of the reply on screen before the rest has come.
    await waitFor(
      async () => {
        const text = await session.run(`return document.querySelector(arguments[0] + ' .message-row.streaming')?.textContent ?? ''`, kScreen);
        return text.includes('You asked') && !text.includes('approval card');
      },
      { what: 'the reply streaming in', timeoutMs: 90000, intervalMs: 20 },
    );
    const reply = await waitForStoredReply(session, /```python\n/, 'the stored reply');
    assert.ok(reply.content.includes(question), reply.content);
    await waitFor(() => session.present(`${kScreen} .message-row[data-message-id="${reply.id}"] .code-copy-btn`), { what: 'the rendered code block' });
    // "Highlighted" as the README says: at least two kinds of token, each in a colour of its own
    // that reads at 4.5:1 on the code's ground.
    const tokens = await waitFor(
      () =>
        session.run(
          `const block = document.querySelector(arguments[0] + ' .message-row[data-message-id="' + arguments[1] + '"] .code-block-wrapper');
           const pre = block?.querySelector('pre');
           if (!pre) return null;
           const kinds = new Map();
           for (const token of block.querySelectorAll('[class^="hljs-"]')) kinds.set(token.className, getComputedStyle(token).color);
           return kinds.size >= 2 ? { kinds: [...kinds], text: getComputedStyle(pre).color, ground: getComputedStyle(pre).backgroundColor } : null;`,
          kScreen,
          reply.id,
        ),
      { what: 'the highlighted tokens' },
    );
    const channels = (colour) => colour.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (colour) =>
      channels(colour)
        .map((c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => {
      const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (high + 0.05) / (low + 0.05);
    };
    const colours = new Set(tokens.kinds.map(([, colour]) => colour));
    assert.ok(colours.size >= 2, `the tokens share one colour: ${JSON.stringify(tokens)}`);
    assert.ok(tokens.kinds.some(([, colour]) => colour !== tokens.text), `no token leaves the text colour: ${JSON.stringify(tokens)}`);
    for (const [kind, colour] of tokens.kinds) assert.ok(ratio(colour, tokens.ground) >= 4.5, `${kind} ${colour} on ${tokens.ground}`);

    // One prompt for the command: its dialog, and no card beside it.
    await send(session, command);
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await waitFor(() => session.present(`${dialog} [data-testid="approval-approve-once"]`), { what: 'the shell prompt', timeoutMs: 90000 });
    assert.match(await session.run(`return document.querySelector(arguments[0]).textContent`, dialog), /ls -la/);
    assert.equal(await session.present(`${kScreen} .approval-card`), false, 'a card beside the prompt');
    await session.click(`${dialog} [data-testid="approval-approve-once"]`);
    // The listing of the project folder the command really ran in.
    const result = await waitForStoredReply(session, /```text\n[\s\S]*total \d+/, 'the reply with the command output');
    assert.match(result.content, /`execute_command` ran on this machine/);
    assert.equal(await session.present(`${kScreen} .approval-card`), false);

    // A file inside the project is written with no prompt, and the reply says so without claiming
    // an approval.
    await send(session, file);
    const written = await waitForStoredReply(session, /`write_file` ran/, 'the reply after the file was written');
    assert.doesNotMatch(written.content, /approv/i);
    assert.equal(readFileSync(path.join(project, 'tavro-demo.md'), 'utf8'), kDemoFileText);
    assert.equal(await session.present(dialog), false);
    assert.equal(await session.present('.approval-dialog, .approval-card'), false);

    // A local MCP server added under MCP Servers with the form's fields the README names connects
    // at once, signed in as the demo is; Ctrl+C below ends it with the rest.
    await dismissOffer(session);
    await session.run(`document.querySelector('button[aria-label="Settings"]').click()`);
    const entry = '.settings-nav-item[data-section="connectors"]';
    await waitFor(() => session.present(entry), { what: 'the settings panel', timeoutMs: 30000 });
    await session.click(entry);
    const form = '[data-testid="mcp-add-server"]';
    await waitFor(() => session.present(form), { what: 'the Add server form' });
    const labels = await session.run(`return [...document.querySelectorAll(arguments[0] + ' .ui-field-label')].map((label) => label.textContent)`, form);
    assert.deepEqual(labels, ['Name', 'Command', 'Arguments']);
    for (const label of labels) assert.match(tryingIt, new RegExp(`\\b${label}\\b`), `"Trying it" names the ${label} field`);
    await session.typeInto(`${form} input[name="name"]`, 'sdk');
    await session.typeInto(`${form} input[name="command"]`, 'node');
    await session.typeInto(`${form} textarea[name="args"]`, path.join(sdkServers, 'sdk_server.mjs'));
    await session.click(`${form} button[type="submit"]`);
    await waitFor(async () => (await session.call('mcp_is_connected', { serverName: 'sdk' })) === true, {
      what: 'the added server connected',
      timeoutMs: 60000,
    }).catch(async (error) => {
      const shown = await session.run(`return [...document.querySelectorAll('[data-testid="mcp-servers"] li, [data-testid="mcp-add-server"] [role="alert"]')].map((e) => e.textContent)`);
      const log = appLog().split('\n').filter((line) => /mcp/i.test(line)).join('\n');
      throw new Error(`${error.message}: ${JSON.stringify(shown)}\n${log}`);
    });
    // The driver goes first: ending its session could close the window itself.
    driver.stop();
    process.kill(-demo.child.pid, 'SIGINT');
    await endedCleanly(demo, 130);
  }));

  it('keeps the chat for the next run, and closing the window ends it all', () =>
    withDemo(async (demo, driver, session) => {
    const rows = await storedRows(session);
    assert.equal(rows.filter((row) => row.role === 'user').length, 3, JSON.stringify(rows));
    driver.stop();
    await waitFor(async () => (await run('python3', ['-c', closeWindowScript, 'Tavro'])).stdout.trim() === 'closed', {
      what: 'the window to close',
      timeoutMs: 60000,
    });
    await endedCleanly(demo, 0);
  }));

  it('wrote nothing outside build/demo/ and the temporary folder', () => {
    assert.deepEqual(filesUnder(process.env.HOME), homeBefore);
    const added = filesUnder(checkout).filter((file) => !checkoutBefore.includes(file));
    assert.deepEqual(
      added.filter((file) => !file.startsWith('build/demo/') && file !== 'build/'),
      [],
    );
    assert.ok(added.includes('build/demo/app.log'), added.join('\n'));
    assert.deepEqual(
      readdirSync(process.env.TMPDIR).filter((name) => name.startsWith('tavro-demo.')),
      [],
    );
  });
});
