// A Claude Code thread in the real window, on the product runtime: the pinned Claude Code CLI
// (tests/agents/cli-tools, as if installed under ~/.tavro/cli-tools) started confined by the
// launcher and talking to a loopback stand-in of the Anthropic API. The user opens a project, starts
// the thread from the New menu, types a prompt and sees the reply stream, the tool calls grouped
// and the permission card for the write; approving it writes the file into the project and ends
// the turn; after a reload the transcript is back, and the write is rewound from the prompt's
// file checkpoint. After a restart, the thread's commands answer without starting the agent again.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { createRequire } from 'node:module';
import { Driver, freshEnv, standInControl, startHostedMcpStandIn, waitFor, placePinnedClaudeCli } from './webdriver.mjs';

const WebSocket = createRequire(path.resolve('frontend/package.json'))('ws');

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kAccount = { email: 'cleo@agents.test', password: 'agent pass', user_id: 'user-cleo', name: 'Cleo', org_id: 'org-c', org_name: 'C' };
const kChat = '6b6b6b6b-0000-4000-8000-00000000c4a7';
const kPrompt = 'Write hello.txt, please.';
const kReply = 'Hello from the stand-in.';
const kDone = 'All done: hello.txt is written.';
// The last reply of the thread: the question card's turn ends with it.
const kAnswered = 'Blue it is.';
const ENTER = '\uE007';
const execFileAsync = promisify(execFile);
const xdotool = async (...args) => (await execFileAsync('xdotool', args)).stdout.trim();
const visibleWindow = async (name) => {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', name)).split('\n')[0] || null;
  } catch {
    return null;
  }
};

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
     if (!button) return false; button.click(); return true;`,
    scope,
    label,
  );

// The status lines of the processes whose environment names this variable and value: the CLI our
// stand-in serves, whatever else runs on the machine.
function processesWith(variable, value) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environment = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (!environment.includes(`${variable}=${value}`)) continue;
      const command = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      found.push({ pid: Number(entry), command, status: readFileSync(`/proc/${entry}/status`, 'utf8') });
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// Types a slash command into the agent composer, sends it, and reads the status line it leaves.
async function command(session, text) {
  await session.run(`const s = document.querySelector('[data-testid="agent-composer-status"]'); if (s) s.textContent = '';`);
  await session.typeInto('[data-testid="agent-composer"] textarea', text);
  // A space closes the command menu, so Enter sends the text rather than picking an entry.
  await session.typeInto('[data-testid="agent-composer"] textarea', ' ');
  await session.press(ENTER);
  return {
    status: () => session.run(`return document.querySelector('[data-testid="agent-composer-status"]')?.textContent || null`),
    text: () => session.run(`return document.querySelector('[data-testid="agent-composer"] textarea')?.value ?? null`),
  };
}

// The X clipboard as another program sees it.
async function clipboardText() {
  const { stdout } = await execFileAsync('python3', ['-c', 'import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get(), end="")']);
  return stdout;
}

// What the agent pane shows, read in one go.
const pane = (session) =>
  session.run(`
    const pane = document.querySelector('[data-testid="agent-pane"]');
    if (!pane) return null;
    const all = (id) => [...pane.querySelectorAll('[data-testid="' + id + '"]')];
    return {
      text: pane.querySelector('[data-testid="agent-messages"]')?.textContent ?? '',
      streaming: all('agent-streaming').map((e) => e.textContent),
      users: all('agent-user-message').map((e) => e.textContent),
      assistants: all('agent-assistant-message').map((e) => e.textContent),
      groups: all('agent-tool-group').map((e) => e.textContent),
      permissions: all('agent-permission-card').map((e) => e.textContent),
      working: all('agent-working').length,
      placeholder: pane.querySelector('[data-testid="agent-composer"]')?.dataset.placeholder ?? null,
      errors: all('agent-error').map((e) => e.textContent),
    };`);

describe('a Claude Code thread in the window', () => {
  let standIn;
  let driver;
  let session;
  let project;
  let written;
  let threadId;
  let tap;
  let home;
  let hostedMcp;
  const tapped = [];

  before(async () => {
    const env = freshEnv('agentthread');
    home = env.HOME;
    project = path.join(env.HOME, 'projects', 'claude-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# claude-repo\n');
    writeFileSync(path.join(project, 'NOTES.md'), 'Say hello.\n');
    written = path.join(project, 'hello.txt');
    standIn = await startModelStandIn('anthropic', {
      text: kReply,
      doneText: kDone,
      path: written,
      content: 'written by the agent\n',
      // Two reads beside the write (reads in the project ask nothing): three calls in a row, one group.
      readsFirst: [
        { name: 'Read', input: { file_path: path.join(project, 'README.md') } },
        { name: 'Read', input: { file_path: path.join(project, 'NOTES.md') } },
      ],
    });
    placePinnedClaudeCli(env.HOME);
    // The thread's lease gives Claude Code Tavro's tool gateway: it answers, so the thread tells of no outage.
    hostedMcp = await startHostedMcpStandIn(control);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      // No update checks, telemetry or other calls off the machine.
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      // Its question tool is called directly, not found through a tool search first.
      ENABLE_TOOL_SEARCH: 'false',
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    // Signed in, so the wallet has a balance to tell.
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/wallet', { balance_atomic: 7_650_000, can_claim: false });
    await session.signIn(kAccount);
    // A chat in the project: selecting it opens the project's folder in the window.
    await session.createProjectChat({ id: kChat, title: 'Project notes', projectRoot: project });
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) {
      console.log(driver?.output.join('').slice(-6000));
      console.log(JSON.stringify(standIn?.requests.map((r) => ({ path: r.path, tools: r.toolNames, results: r.toolResults }))));
      console.log(JSON.stringify(tapped));
      console.log(JSON.stringify(await hostedMcp?.log().catch(() => null)));
    }
    tap?.close();
    if (session && artifacts) {
      // Two frames, so the picture is of what the last step left and not of a frame before it.
      await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))').catch(() => {});
      await session.screenshot(path.join(artifacts, 'agent_thread.png')).catch(() => {});
    }
    await session?.close();
    driver?.stop();
    standIn?.close();
    await hostedMcp?.stop();
  });

  it('starts a Claude Code thread from the New menu in the open project', async () => {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    await waitFor(async () => (await pane(session))?.placeholder, { what: 'the agent pane with its composer', timeoutMs: 90000 });
    threadId = await session.run(
      `return document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]')?.dataset.threadId ?? null`,
    );
    assert.ok(threadId, 'the new thread is the selected row');
    const config = await session.call('provider_runtime_get_config', {});
    assert.ok(config.port > 0);
    if (process.env.TAVRO_E2E_VERBOSE) {
      tap = new WebSocket(config.wsBaseUrl);
      tap.on('open', () => tap.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'auth', params: { token: config.token } })));
      tap.on('message', (data) => {
        const frame = JSON.parse(String(data));
        if (frame.method) tapped.push([frame.method, JSON.stringify(frame.params).slice(0, 300)]);
      });
    }
  });

  it('streams the reply, groups the tool calls, asks before the write, and ends the turn once approved', async () => {
    await waitFor(
      async () => {
        const live = await session.run(`return document.querySelector('.thread-row[data-thread-id="${threadId}"]')?.dataset.live === 'true'`);
        return live;
      },
      { what: 'the Claude Code session live', timeoutMs: 90000 },
    );
    await session.typeInto('[data-testid="agent-composer"] textarea', kPrompt);
    await session.press(ENTER);
    const asked = await waitFor(
      async () => {
        const shown = await pane(session);
        // The card, the streamed text and the calls arrive apart (text and calls batched).
        return shown?.permissions.length === 1 && shown.text.includes(kReply) && shown.groups.length > 0 ? shown : null;
      },
      { what: 'the permission card for the write beside the reply and the calls', timeoutMs: 120000 },
    );
    assert.deepEqual(asked.users.map((t) => t.trim()), [kPrompt]);
    assert.ok(asked.text.includes(kReply), `the streamed reply: ${asked.text}`);
    assert.match(asked.permissions[0], /Permission Required/);
    assert.match(asked.permissions[0], /hello\.txt/);
    assert.equal(asked.groups.length, 1, `one group: ${JSON.stringify(asked)}`);
    assert.match(asked.groups[0], /3 tools/);
    assert.equal(existsSync(written), false, 'nothing written before the approval');
    // The CLI waits on the card: it runs confined, started through the launcher (Landlock needs no_new_privs).
    const cli = processesWith('ANTHROPIC_BASE_URL', standIn.baseUrl).filter((p) => p.command.some((arg) => arg.includes('claude')));
    assert.ok(cli.length > 0, 'the Claude Code process is running');
    for (const p of cli) assert.match(p.status, /^NoNewPrivs:\s+1$/m, `${p.command.join(' ')} runs unconfined`);

    assert.ok(await clickButton(session, '[data-testid="agent-permission-card"]', 'Allow once'), 'the card offers "Allow once"');
    const ended = await waitFor(
      async () => {
        const shown = await pane(session);
        return shown && shown.text.includes(kDone) && shown.working === 0 && shown.streaming.length === 0 && !shown.placeholder.includes('queue') ? shown : null;
      },
      { what: 'the turn to end', timeoutMs: 120000 },
    );
    assert.equal(readFileSync(written, 'utf8'), 'written by the agent\n');
    assert.deepEqual(ended.permissions, []);
    assert.deepEqual(ended.errors, []);
    assert.match(ended.groups[0], /Done \(/);
    // The CLI went to its stand-in: the first request with the tools, the second with their results.
    const turns = standIn.requests.filter((r) => r.path.startsWith('/v1/messages') && !r.path.includes('count_tokens') && r.tools > 0);
    assert.ok(turns.length >= 2, JSON.stringify(standIn.requests));
    assert.equal(turns.at(-1).toolResults.length, 3);
  });

  it('shows the transcript again after a reload', async () => {
    await session.refresh();
    await session.waitForApp();
    const back = await waitFor(
      async () => {
        const shown = await pane(session);
        return shown && shown.text.includes(kDone) && shown.users.length === 1 ? shown : null;
      },
      { what: 'the transcript after the reload', timeoutMs: 60000 },
    );
    assert.deepEqual(back.users.map((t) => t.trim()), [kPrompt]);
    assert.ok(back.text.includes(kReply));
    assert.equal(back.groups.length, 1);
    assert.match(back.groups[0], /3 tools/);
  });

  it('rewinds the write from the user message\'s checkpoint after its preview, keeping the conversation', async () => {
    await waitFor(() => click(session, '[data-testid="agent-pane"] [data-testid="agent-rewind"]:not([disabled])'), {
      what: '"Rewind" on the user message',
      timeoutMs: 60000,
    });
    const preview = await waitFor(() => session.run(`return document.querySelector('[data-testid="file-rewind-dialog"]')?.textContent ?? null`), {
      what: 'the rewind preview',
      timeoutMs: 60000,
    });
    assert.match(preview, /Rewind Claude's file changes\?/);
    assert.match(preview, /1 file will change/);
    assert.ok(preview.includes(written), preview);
    assert.ok(existsSync(written), 'the preview changes nothing');
    assert.ok(await clickButton(session, '[data-testid="file-rewind-dialog"]', 'Rewind files'));
    await waitFor(() => !existsSync(written), { what: 'the file gone again', timeoutMs: 60000 });
    const after = await waitFor(
      async () => {
        const shown = await pane(session);
        const dialog = await session.run(`return document.querySelector('[data-testid="file-rewind-dialog"]') !== null`);
        return shown && !dialog && shown.text.includes('↶ Rewound 1 file') ? shown : null;
      },
      { what: 'the rewind receipt', timeoutMs: 60000 },
    );
    assert.ok(after.text.includes(kDone), 'the conversation is kept');
  });

  it("answers Claude's question on its card, and the turn goes on with the answer", async () => {
    Object.assign(standIn.script, {
      readsFirst: [],
      doneText: kAnswered,
      stepsTaken: 0,
      steps: [
        {
          name: 'AskUserQuestion',
          input: {
            questions: [
              {
                question: 'Which colour?',
                header: 'Colour',
                multiSelect: false,
                options: [
                  { label: 'Red', description: 'warm' },
                  { label: 'Blue', description: 'cool' },
                ],
              },
            ],
          },
        },
      ],
    });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Pick a colour for the page.');
    await session.press(ENTER);
    const card = await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-question-card"]')?.textContent ?? null`), {
      what: "Claude's question card",
      timeoutMs: 120000,
    });
    assert.match(card, /Claude needs your input/);
    assert.match(card, /Which colour\?/);
    const chose = await session.run(
      `const label = [...document.querySelectorAll('[data-testid="agent-question-card"] label')].find((l) => l.textContent.startsWith('Blue'));
       if (!label) return false; label.querySelector('input').click(); return true;`,
    );
    assert.ok(chose, 'the card offers "Blue"');
    await waitFor(() => clickButton(session, '[data-testid="agent-question-card"]', 'Submit answer'), { what: '"Submit answer" enabled', timeoutMs: 30000 });
    let seen = null;
    const ended = await waitFor(
      async () => {
        const shown = await pane(session);
        const open = await session.present('[data-testid="agent-question-card"]');
        seen = { open, ...shown };
        return shown && !open && shown.text.includes(kAnswered) && shown.working === 0 && shown.streaming.length === 0 ? shown : null;
      },
      { what: 'the turn to go on with the answer', timeoutMs: 120000 },
    ).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(seen).slice(-1500)}`);
    });
    assert.deepEqual(ended.errors, []);
    const results = standIn.requests.flatMap((r) => r.toolResults ?? []).map((r) => r.content);
    assert.ok(results.some((r) => r.includes('"Which colour?"="Blue"')), JSON.stringify(results));
  });

  it('runs the slash commands of the agent panel from its composer', async () => {
    const typed = await session.run(`return document.querySelector('[data-testid="agent-composer"] textarea')?.value ?? null`);
    assert.equal(typed, '');
    const help = await command(session, '/help');
    const lines = await waitFor(async () => (await help.status())?.split('\n') ?? null, { what: 'the /help status', timeoutMs: 30000 });
    assert.equal(lines.length, 13, lines.join('\n'));
    assert.equal(lines[0], '/model — Switch AI model');
    assert.equal(await help.text(), '');

    const copy = await command(session, '/copy');
    assert.equal(await waitFor(() => copy.status(), { what: 'the /copy status', timeoutMs: 30000 }), 'Response copied to clipboard.');

    // "/attach" opens this composer's file chooser; closing it attaches nothing.
    await xdotool('version');
    await command(session, '/attach');
    const chooser = await waitFor(() => visibleWindow('^Attach Files$'), { what: 'the file chooser', timeoutMs: 30000 });
    await xdotool('windowfocus', '--sync', chooser).catch(() => {});
    await xdotool('key', '--clearmodifiers', 'Escape');
    await waitFor(async () => (await visibleWindow('^Attach Files$')) === null, { what: 'the chooser closed', timeoutMs: 30000 });

    await command(session, '/settings');
    await waitFor(() => session.present('.settings-nav-item[data-section="agent"]'), { what: 'the settings panel', timeoutMs: 30000 });
  });

  // With the agent's CLI gone at the restart, the window's own resume of the thread fails and the
  // thread stays without a session; a command that tried to start the agent would answer with
  // another failed start instead of its own answer, and mark the thread running meanwhile.
  it('answers /help, /copy and /balance after a restart without starting the agent', async () => {
    const cli = () => processesWith('ANTHROPIC_BASE_URL', standIn.baseUrl).filter((p) => p.command.some((arg) => arg.includes('claude')));
    const launcher = path.join(home, '.tavro', 'cli-tools', 'bin', 'claude');
    await session.close();
    await waitFor(() => cli().length === 0, { what: 'the agent gone with the app', timeoutMs: 30000 });
    renameSync(launcher, `${launcher}.away`);
    session = await driver.session(binary);
    await session.waitForApp();
    // The window opens on the thread it showed last, with its transcript, and tries to resume it:
    // without the CLI that start fails and says so. The commands are typed once it has.
    await waitFor(async () => (await pane(session))?.text.includes(kDone), { what: 'the thread transcript', timeoutMs: 60000 });
    await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-session-error"], [data-testid="agent-session-auth-error"]')?.textContent ?? null`), {
      what: "the window's own failed resume",
      timeoutMs: 60000,
    });
    // And the sign-in is back (the wallet shows its balance), so nothing of the start-up is still to come.
    await waitFor(async () => (await session.run(`return document.querySelector('[data-testid="status-balance"]')?.textContent ?? null`)) === '$7.65', {
      what: 'the balance in the status bar',
      timeoutMs: 30000,
    });
    const idle = async () => {
      const row = await session.run(`return document.querySelector('.thread-row[data-thread-id="${threadId}"]')?.dataset.live ?? null`);
      const shown = await pane(session);
      return { cli: cli().length, live: row === 'true', working: shown.working };
    };
    const before = await idle();
    assert.deepEqual(before, { cli: 0, live: false, working: 0 });

    const help = await command(session, '/help');
    const lines = await waitFor(async () => (await help.status())?.split('\n') ?? null, { what: 'the /help status', timeoutMs: 30000 });
    assert.equal(lines.length, 13, lines.join('\n'));
    assert.deepEqual(await idle(), before, 'no agent started, the thread not running');

    const copy = await command(session, '/copy');
    assert.equal(await waitFor(() => copy.status(), { what: 'the /copy status', timeoutMs: 30000 }), 'Response copied to clipboard.');
    // The thread's last reply is the answered question's.
    assert.equal(await waitFor(async () => ((await clipboardText()) === kAnswered ? kAnswered : null), { what: 'the reply on the clipboard', timeoutMs: 15000 }), kAnswered);

    const balance = await command(session, '/balance');
    assert.equal(await waitFor(() => balance.status(), { what: 'the /balance status', timeoutMs: 30000 }), 'Balance: $7.65');
    assert.equal(await session.run(`return document.querySelector('[data-testid="agent-composer-status"]')?.getAttribute('role') ?? null`), 'status');
    assert.deepEqual(await idle(), before, 'still no agent started');
  });
});
