// A Claude Code thread's model menu and its fork, in the real window on the product runtime: the
// pinned Claude Code CLI confined by the launcher, talking to a loopback stand-in of the Anthropic
// API. The model menu lists the models the CLI itself offers; "Fork" on the last message opens
// "Fork of …", a thread whose session resumes Claude Code's own copy of the conversation, so the
// fork's next prompt reaches the model with the earlier turn before it. In plan mode, the plan card's
// "Approve plan" lets the turn go on in the mode chosen on the card. Claude Code's own compaction
// shows the compacted-summary card, and the next turn goes on from the CLI's summary.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, standInControl, startHostedMcpStandIn, waitFor, placePinnedClaudeCli } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const kAccount = { email: 'finn@agents.test', password: 'fork pass', user_id: 'user-finn', name: 'Finn', org_id: 'org-f', org_name: 'F' };
const kChat = '6b6b6b6b-0000-4000-8000-00000000f04c';
const kPrompt = 'Write hello.txt, please.';
const kReply = 'Hello from the stand-in.';
const kDone = 'All done: hello.txt is written.';
const kForkPrompt = 'Now carry on in the fork.';
const ENTER = '\uE007';
const ESCAPE = '\uE00C';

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
      users: all('agent-user-message').map((e) => e.textContent),
      permissions: all('agent-permission-card').length,
      working: all('agent-working').length,
      streaming: all('agent-streaming').length,
      placeholder: pane.querySelector('[data-testid="agent-composer"]')?.dataset.placeholder ?? null,
      errors: all('agent-error').map((e) => e.textContent),
    };`);
const selectedThread = (session) =>
  session.run(`const row = document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]');
    return row ? { id: row.dataset.threadId, title: row.querySelector('.thread-title')?.textContent ?? '', live: row.dataset.live === 'true' } : null;`);
// Every text of the first main request of the stand-in made after `from`.
const firstTexts = (standIn, from) =>
  (standIn.requests.slice(from).find((r) => r.path.startsWith('/v1/messages') && !r.path.includes('count_tokens') && r.tools > 0)?.messageTexts ?? []).map(
    (t) => `${t.role}: ${t.text}`,
  );

describe("a Claude Code thread's model menu and fork", () => {
  let standIn;
  let hostedMcp;
  let driver;
  let session;
  let project;
  let home;
  let threadId;

  before(async () => {
    const env = freshEnv('agentfork');
    home = env.HOME;
    project = path.join(env.HOME, 'projects', 'fork-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# fork-repo\n');
    standIn = await startModelStandIn('anthropic', { text: kReply, doneText: kDone, path: path.join(project, 'hello.txt'), content: 'written by the agent\n' });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      // Its plan tool is called directly, not found through a tool search first.
      ENABLE_TOOL_SEARCH: 'false',
    });
    // The lease's gateway answers, so the thread has its publisher tools and no degraded notice.
    hostedMcp = await startHostedMcpStandIn(control);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await control('POST', '/test/accounts', kAccount);
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kChat, title: 'Fork notes', projectRoot: project });
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-6000));
    if (session && artifacts) {
      await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))').catch(() => {});
      await session.screenshot(path.join(artifacts, 'agent_fork.png')).catch(() => {});
    }
    await session?.close();
    driver?.stop();
    standIn?.close();
    await hostedMcp?.stop();
  });

  it('runs a turn in a new Claude Code thread', async () => {
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    const started = await waitFor(async () => {
      const row = await selectedThread(session);
      return row?.live ? row : null;
    }, { what: 'the Claude Code session live', timeoutMs: 120000 });
    threadId = started.id;
    await session.typeInto('[data-testid="agent-composer"] textarea', kPrompt);
    await session.press(ENTER);
    await waitFor(async () => (await pane(session))?.permissions === 1, { what: 'the permission card for the write', timeoutMs: 120000 });
    assert.ok(await clickButton(session, '[data-testid="agent-permission-card"]', 'Allow once'));
    const ended = await waitFor(async () => {
      const shown = await pane(session);
      return shown && shown.text.includes(kDone) && shown.working === 0 && shown.streaming === 0 ? shown : null;
    }, { what: 'the turn to end', timeoutMs: 120000 });
    assert.deepEqual(ended.errors, []);
  });

  it("lists the CLI's own models in the model menu", async () => {
    // The menu opens from the keyboard, as the user's Enter on the focused button does.
    await waitFor(
      () => session.run(`const b = document.querySelector('[data-testid="agent-session-controls"] button[title="Change model"]'); if (!b) return false; b.focus(); return document.activeElement === b;`),
      { what: 'the model button', timeoutMs: 60000 },
    );
    await session.press(ENTER);
    const listed = await waitFor(
      () => session.run(`const menu = document.querySelector('[data-testid="agent-model-menu"]'); return menu ? [...menu.querySelectorAll('[role^="menuitem"]')].map((i) => i.textContent) : null;`),
      { what: 'the model menu', timeoutMs: 30000 },
    );
    // The names Claude Code gives its models in its own list.
    assert.ok(listed.some((t) => t.startsWith('Default (recommended)')), JSON.stringify(listed));
    assert.ok(listed.some((t) => t.startsWith('Sonnet')), JSON.stringify(listed));
    assert.ok(listed.some((t) => t.startsWith('Opus')), JSON.stringify(listed));
    await session.press(ESCAPE);
    await waitFor(async () => !(await session.present('[data-testid="agent-model-menu"]')), { what: 'the model menu closed', timeoutMs: 30000 });
  });

  it('forks the thread at its last message into "Fork of …", which goes on from the same conversation', async () => {
    const sessionsFolder = path.join(home, '.claude', 'projects');
    const filesBefore = readdirSync(sessionsFolder, { recursive: true }).filter((f) => String(f).endsWith('.jsonl'));
    assert.equal(filesBefore.length, 1, JSON.stringify(filesBefore));
    // What the page says of a fork that does not happen, for the failure's message.
    await session.run(`window.__forkNotes = []; for (const level of ['warn', 'error', 'info']) { const was = console[level]; console[level] = (...a) => { window.__forkNotes.push(a.map((x) => (x instanceof Error ? x.message : String(x))).join(' ')); was(...a); }; }`);
    const forked = await session.run(
      `const buttons = [...document.querySelectorAll('[data-testid="agent-pane"] .agent-message-action')].filter((b) => b.textContent.trim() === 'Fork');
       const last = buttons.at(-1); if (!last) return false; last.click(); return true;`,
    );
    assert.ok(forked, 'the last message offers "Fork"');
    let seen = null;
    const row = await waitFor(async () => {
      const shown = await selectedThread(session);
      seen = {
        shown,
        rows: await session.run(`return [...document.querySelectorAll('.thread-list .thread-row')].map((r) => r.textContent)`),
        notes: await session.run(`return (window.__forkNotes ?? []).filter((n) => /fork|AgentStore/i.test(n)).slice(-8)`),
      };
      return shown && shown.id !== threadId && shown.title.includes('Fork of Claude Code Agent') && shown.live ? shown : null;
    }, { what: 'the fork selected and live', timeoutMs: 120000 }).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
    assert.match(row.title, /Fork of Claude Code Agent$/);
    // Claude Code's own copy of the conversation, under a new session id.
    const filesAfter = readdirSync(sessionsFolder, { recursive: true }).filter((f) => String(f).endsWith('.jsonl'));
    assert.equal(filesAfter.length, 2, JSON.stringify(filesAfter));
    const shown = await waitFor(async () => {
      const now = await pane(session);
      return now?.text.includes(kDone) ? now : null;
    }, { what: "the fork's copied transcript", timeoutMs: 60000 });
    assert.deepEqual(shown.users.map((t) => t.trim()), [kPrompt]);

    const from = standIn.requests.length;
    Object.assign(standIn.script, { doneText: 'Carried on.' });
    await session.typeInto('[data-testid="agent-composer"] textarea', kForkPrompt);
    await session.press(ENTER);
    // The stand-in sees the earlier turn's tool result in the history and ends the turn at once.
    await waitFor(async () => {
      const now = await pane(session);
      return now && now.text.includes('Carried on.') && now.working === 0 && now.streaming === 0;
    }, { what: "the fork's turn to end", timeoutMs: 120000 });
    const texts = firstTexts(standIn, from);
    // The earlier turn as turns of its own (a bootstrap prompt would carry it as one text).
    assert.ok(texts.some((t) => t.startsWith('user: ') && t.includes(kPrompt) && !t.includes(kForkPrompt)), JSON.stringify(texts));
    assert.ok(texts.some((t) => t.startsWith('assistant: All done')), JSON.stringify(texts));
    assert.ok(texts.some((t) => t.startsWith('user: ') && t.includes(kForkPrompt)), JSON.stringify(texts));
    assert.ok(existsSync(path.join(project, 'hello.txt')));
  });

  it('goes on in the mode chosen on the plan card once "Approve plan" is pressed', async () => {
    // Plan mode, from the thread's permission-mode menu.
    await waitFor(
      () => session.run(`const b = document.querySelector('[data-testid="agent-session-controls"] button[title="Change permission mode"]'); if (!b) return false; b.focus(); return document.activeElement === b;`),
      { what: 'the permission-mode button', timeoutMs: 60000 },
    );
    await session.press(ENTER);
    await waitFor(
      () => session.run(`const item = [...document.querySelectorAll('[role^="menuitem"]')].find((i) => i.textContent.trim().startsWith('plan')); if (!item) return false; item.click(); return true;`),
      { what: '"plan" in the permission-mode menu', timeoutMs: 30000 },
    );
    await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-session-controls"] button[title="Change permission mode"]')?.textContent.includes('plan') ?? false`), {
      what: 'the thread in plan mode',
      timeoutMs: 30000,
    });
    Object.assign(standIn.script, {
      doneText: 'Plan carried out.',
      stepsTaken: 0,
      steps: [
        { name: 'Write', input: { file_path: '{planFile}', content: '# Plan\n1. Write hello.txt\n' } },
        { name: 'ExitPlanMode', input: {} },
      ],
    });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Plan the page, please.');
    await session.press(ENTER);
    const card = await waitFor(() => session.run(`return document.querySelector('[data-testid="plan-review-card"]')?.textContent ?? null`), {
      what: 'the plan card',
      timeoutMs: 120000,
    });
    assert.match(card, /Write hello\.txt/);
    const chose = await session.run(`const select = document.querySelector('[data-testid="plan-review-card"] select'); if (!select) return false;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'acceptEdits');
      select.dispatchEvent(new Event('change', { bubbles: true })); return select.value === 'acceptEdits';`);
    assert.ok(chose, 'the card offers "Accept edits"');
    assert.ok(await clickButton(session, '[data-testid="plan-review-card"]', 'Approve plan'));
    await waitFor(async () => {
      const now = await pane(session);
      const card = await session.present('[data-testid="plan-review-card"]');
      return now && !card && now.text.includes('Plan carried out.') && now.working === 0 && now.streaming === 0;
    }, { what: 'the turn to go on after the approval', timeoutMs: 120000 });
    const results = standIn.requests.flatMap((r) => r.toolResults ?? []).map((r) => r.content);
    assert.ok(results.some((r) => r.includes('User has approved your plan')), JSON.stringify(results));
    await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-session-controls"] button[title="Change permission mode"]')?.textContent.includes('acceptEdits') ?? false`), {
      what: 'the thread in the chosen mode',
      timeoutMs: 30000,
    });
  });

  it("shows the compacted-summary card once Claude Code compacts, and the next turn goes on from its summary", async () => {
    const summaryCard = () => session.run(`return document.querySelector('[data-testid="agent-pane"] [data-testid="agent-compacted-summary"]')?.textContent ?? null`);
    assert.equal(await summaryCard(), null);
    // Claude Code's own compact command, as a prompt: the page has no command of that name.
    await session.typeInto('[data-testid="agent-composer"] textarea', '/compact');
    await session.press(ENTER);
    const card = await waitFor(summaryCard, { what: 'the compacted-summary card', timeoutMs: 120000 });
    assert.match(card, /^\d+ messages compacted/);
    await waitFor(async () => {
      const now = await pane(session);
      return now && now.working === 0 && now.streaming === 0;
    }, { what: 'the compaction turn to end', timeoutMs: 120000 });

    const from = standIn.requests.length;
    Object.assign(standIn.script, { doneText: 'Carried on after compacting.' });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Carry on, please.');
    await session.press(ENTER);
    await waitFor(async () => {
      const now = await pane(session);
      return now && now.text.includes('Carried on after compacting.') && now.working === 0 && now.streaming === 0;
    }, { what: 'the turn after the compaction to end', timeoutMs: 120000 });
    const texts = firstTexts(standIn, from);
    // The summary in place of the turns it stands for; the visible transcript keeps them.
    assert.match(texts[0] ?? '', /^user: This session is being continued from a previous conversation/, JSON.stringify(texts));
    assert.ok(!texts.some((t) => t.startsWith('user: ') && t.includes(kPrompt) && !t.includes('continued from a previous conversation')), JSON.stringify(texts));
    assert.ok(texts.some((t) => t.startsWith('user: ') && t.includes('Carry on, please.')), JSON.stringify(texts));
    assert.deepEqual((await pane(session)).errors, []);
    assert.ok((await pane(session)).users.some((t) => t.includes(kPrompt)));
  });
});
