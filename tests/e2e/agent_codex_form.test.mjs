// A Codex thread in the real window, on the product runtime: the pinned Codex CLI (tests/agents/
// cli-tools, laid out as if installed under ~/.tavro/cli-tools) started confined by the launcher
// and talking to a loopback stand-in of the OpenAI Responses API, with the user's stdio MCP server
// from the settings. Codex asks before it runs that server's tool with a form; the form's "Submit"
// on its card lets the call go through, the tool's result reaches the model and the turn ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, standInControl, startHostedMcpStandIn, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kAccount = { email: 'cass@agents.test', password: 'codex pass', user_id: 'user-cass', name: 'Cass', org_id: 'org-k', org_name: 'K' };
const kChat = '6b6b6b6b-0000-4000-8000-00000000c0de';
const kPrompt = 'Ping the echo server, please.';
const kReply = 'Asking the echo server.';
const kDone = 'All done: the echo server answered.';
const ENTER = '\uE007';

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]);
     if (!button) return false; button.click(); return true;`,
    scope,
    label,
  );
const pane = (session) =>
  session.run(`
    const pane = document.querySelector('[data-testid="agent-pane"]');
    if (!pane) return null;
    const all = (id) => [...pane.querySelectorAll('[data-testid="' + id + '"]')];
    return {
      text: pane.querySelector('[data-testid="agent-messages"]')?.textContent ?? '',
      forms: all('agent-elicitation-card').map((e) => e.textContent),
      permissions: all('agent-permission-card').length,
      working: all('agent-working').length,
      streaming: all('agent-streaming').length,
      errors: all('agent-error').map((e) => e.textContent),
    };`);
const selectedThread = (session) =>
  session.run(`const row = document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]');
    return row ? { id: row.dataset.threadId, title: row.querySelector('.thread-title')?.textContent ?? '', live: row.dataset.live === 'true' } : null;`);

// The pinned Codex CLI laid out as the runtime installs it: ~/.tavro/cli-tools/codex with npm's
// lock, and the bin link to its launcher, so the runtime finds that version in place.
function placePinnedCodexCli(home) {
  const tools = path.resolve('tests/agents/cli-tools');
  const folder = path.join(home, '.tavro', 'cli-tools');
  const target = path.join(folder, 'codex');
  mkdirSync(path.join(folder, 'bin'), { recursive: true });
  mkdirSync(target, { recursive: true });
  copyFileSync(path.join(tools, 'package-lock.json'), path.join(target, 'package-lock.json'));
  copyFileSync(path.join(tools, 'package.json'), path.join(target, 'package.json'));
  symlinkSync(path.join(tools, 'node_modules'), path.join(target, 'node_modules'));
  symlinkSync(path.join('..', 'codex', 'node_modules', '.bin', 'codex'), path.join(folder, 'bin', 'codex'));
}

// The window offers only Codex's own models, which find an MCP server's tools with Codex's tool
// search: the stand-in searches for the tool first, then calls what the search handed back.
describe("a Codex thread's MCP tool form in the window", () => {
  let standIn;
  let hostedMcp;
  let driver;
  let session;
  let project;

  before(async () => {
    const env = freshEnv('agentcodex');
    project = path.join(env.HOME, 'projects', 'codex-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# codex-repo\n');
    execFileSync('git', ['init', '--quiet', project]);
    standIn = await startModelStandIn('openai', {
      text: kReply,
      doneText: kDone,
      path: path.join(project, 'hello.txt'),
      content: 'written by the agent\n',
      // The user's server's tool, as Codex declares it to the model.
      call: { name: 'mcp__echo_server/echo', input: { text: 'ping' } },
    });
    placePinnedCodexCli(env.HOME);
    // The lease's gateway answers, so the thread has its publisher tools and no outage notice.
    hostedMcp = await startHostedMcpStandIn(control);
    Object.assign(env, { OPENAI_BASE_URL: `${standIn.baseUrl}/v1`, OPENAI_API_KEY: 'sk-stand-in' });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await control('POST', '/test/accounts', kAccount);
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kChat, title: 'Codex notes', projectRoot: project });
    // The user's stdio MCP server, enabled in the settings: every agent session is started with it.
    const server = { name: 'echo-server', type: 'local', enabled: true, autoConnect: false, command: process.execPath, args: [path.resolve('tests/mcp/servers/sdk_server.mjs')] };
    await session.call('set_setting', { store: 'settings.json', key: 'mcp', value: JSON.stringify({ servers: [server] }) });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) {
      console.log(driver?.output.join('').slice(-6000));
      console.log(JSON.stringify(standIn?.requests.map((r) => ({ path: r.path, tools: r.toolNames, results: r.toolResults }))));
    }
    if (session && artifacts) {
      await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))').catch(() => {});
      await session.screenshot(path.join(artifacts, 'agent_codex_form.png')).catch(() => {});
    }
    await session?.close();
    driver?.stop();
    standIn?.close();
    await hostedMcp?.stop();
  });

  it('asks with the MCP server\'s form, and "Submit" lets the tool run and the turn end', async () => {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-codex-agent"]'), { what: 'Codex in the New menu', timeoutMs: 60000 });
    await waitFor(async () => (await selectedThread(session))?.live === true, { what: 'the Codex session live', timeoutMs: 120000 });
    // A model of Codex's list that calls tools directly (Codex's newest run theirs through a code
    // tool of their own), chosen with the panel's model command.
    await session.typeInto('[data-testid="agent-composer"] textarea', '/model gpt-5.5');
    await session.press(ENTER);
    await waitFor(
      () => session.run(`return document.querySelector('[data-testid="agent-session-controls"] button[title="Change model"]')?.textContent.toLowerCase().includes('gpt-5.5') ?? false`),
      { what: 'the thread on gpt-5.5', timeoutMs: 30000 },
    );
    await session.typeInto('[data-testid="agent-composer"] textarea', kPrompt);
    await session.press(ENTER);
    let seen = null;
    const asked = await waitFor(async () => {
      seen = await pane(session);
      return seen?.forms.length === 1 ? seen : null;
    }, { what: 'the MCP form card', timeoutMs: 120000 }).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify({ seen, requests: standIn.requests.map((r) => ({ path: r.path, tools: r.toolNames })) })}`);
    });
    assert.match(asked.forms[0], /echo-server needs your input/);
    // Nothing reached the server yet.
    assert.ok(!standIn.requests.some((r) => (r.toolResults ?? []).some((t) => t.content.includes('echo: ping'))));
    assert.ok(await clickButton(session, '[data-testid="agent-elicitation-card"]', 'Submit'));
    const ended = await waitFor(async () => {
      const shown = await pane(session);
      return shown && shown.forms.length === 0 && shown.text.includes(kDone) && shown.working === 0 && shown.streaming === 0 ? shown : null;
    }, { what: 'the turn to end after the form', timeoutMs: 120000 });
    assert.deepEqual(ended.errors, []);
    const results = standIn.requests.flatMap((r) => r.toolResults ?? []).map((r) => r.content);
    assert.ok(results.some((r) => r.includes('echo: ping')), JSON.stringify(results));
    // The tool was not offered up front: Codex's tool search handed it to the model.
    assert.ok(!standIn.requests.some((r) => r.path.endsWith('/responses') && (r.toolNames ?? []).includes('mcp__echo_server/echo') && !(r.toolSearches ?? []).length));
    assert.ok(standIn.requests.some((r) => (r.toolSearches ?? []).flat().includes('mcp__echo_server/echo')), JSON.stringify(standIn.requests.map((r) => r.toolSearches)));
  });
});
