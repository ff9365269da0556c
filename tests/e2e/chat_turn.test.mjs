// A chat turn's main path in the real window, signed in against the stand-in: a typed message's
// reply streams in with a code block and is stored once, the model's text goes to it once (a skill
// turn's block too), a tool call the gate asks about is approved from its card and its result is
// in the model's next request, a write in a read-only sandbox is refused by the file worker, and
// the reply is still there after a reload. An error row or the error line fails every test.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'tess@turns.test',
  password: 'one turn at a time',
  user_id: 'user-tess',
  name: 'Tess Turner',
  org_id: 'org-turns',
  org_name: 'Turns',
};
const kOther = 'c0ffee00-0000-4000-8000-0000000000b2';
const kConversation = '77777777-7777-4777-8777-777777777777';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const env = freshEnv('chat-turn');
const project = path.join(env.HOME, 'notes-project');
const skillsDir = path.join(env.XDG_CONFIG_HOME, 'tavro', 'skills');

// One event-stream answer: each payload a "data:" line, then [DONE].
const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const toolCall = (id, name, args) => ({
  choices: [
    {
      delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] },
      finish_reason: 'tool_calls',
    },
  ],
});

const chatRequests = async () =>
  (await control('GET', '/test/chat-requests')).filter((request) => request.authorized).map((request) => JSON.parse(request.body));
const textOf = (message) =>
  typeof message.content === 'string' ? message.content : (message.content ?? []).map((part) => part.text ?? '').join('');

async function storedRows(session) {
  const rows = await session.call('get_messages', { conversationId: kConversation, limit: 1000 });
  return rows.filter((row) => row.role === 'user' || row.role === 'assistant');
}

// A failed reply or the error line means the turn did not run as it should.
const kShownErrors = `return {
  failed: [...document.querySelectorAll(arguments[0] + ' .message-failed')].map((row) => row.textContent),
  line: document.querySelector(arguments[0] + ' .chat-error')?.textContent ?? null,
}`;
const shownErrors = (session) => session.run(kShownErrors, kScreen);
const hasErrors = (shown) => shown.failed.length > 0 || shown.line !== null;

async function assertNoErrors(session) {
  assert.deepEqual(await shownErrors(session), { failed: [], line: null });
}

async function send(session, text) {
  await session.typeInto(`${kScreen} textarea`, text);
  await session.press(ENTER);
}

// Waits for the stored reply with this text; an error shown first fails the test at once.
async function waitForReply(session, text) {
  const ended = await waitFor(
    async () => {
      const shown = await shownErrors(session);
      if (hasErrors(shown)) return { shown };
      const reply = (await storedRows(session)).find((row) => row.role === 'assistant' && row.content.includes(text));
      return reply === undefined ? null : { reply };
    },
    { what: `the stored reply "${text}"`, timeoutMs: 60000 },
  );
  assert.equal(ended.shown, undefined, `the turn failed: ${JSON.stringify(ended.shown)}`);
  return ended.reply;
}

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

describe('a chat turn', () => {
  let driver;
  let session;

  before(async () => {
    mkdirSync(project, { recursive: true });
    mkdirSync(path.join(skillsDir, 'e2e-notes'), { recursive: true });
    writeFileSync(
      path.join(skillsDir, 'e2e-notes', 'SKILL.md'),
      ['---', 'name: e2e-notes', 'description: Tidies notes', '---', '# E2E notes', 'Sort the notes by date.', ''].join('\n'),
    );
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    // A second chat to switch to while a turn runs.
    const active = await session.call('profiles_get_active');
    await session.call('create_conversation', {
      profileId: active.id,
      id: kOther,
      title: 'Elsewhere',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now() - 1000,
    });
    await session.createProjectChat({ id: kConversation, title: 'Notes', projectRoot: project });
    await openConversation(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_turn.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('streams a reply with a code block, stores it once, sends the text once and keeps the reply after a reload', async () => {
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', {
      chunks: sse(content('Here is a script:\n\n```python\n'), content('print("hello")\n```\n'), done),
      gate_after: 1,
    });
    await send(session, 'Show me a hello script');
    // The first part has streamed in; the rest waits at the stand-in's gate.
    const streamed = await waitFor(
      async () => {
        const shown = await shownErrors(session);
        if (hasErrors(shown)) return { shown };
        const row = await session.run(`return document.querySelector(arguments[0] + ' .message-row.streaming')?.textContent ?? ''`, kScreen);
        return row.includes('Here is a script') ? { shown: null } : null;
      },
      { what: 'the streamed row', timeoutMs: 60000 },
    );
    assert.equal(streamed.shown, null, `the turn failed: ${JSON.stringify(streamed.shown)}`);
    await control('POST', '/test/chat-gate');
    const reply = await waitForReply(session, 'print("hello")');
    assert.match(reply.content, /```python\nprint\("hello"\)\n```/);
    await waitFor(() => session.present(`${kScreen} .message-row[data-message-id="${reply.id}"] .code-copy-btn`), { what: 'the rendered code block' });
    assert.equal(await session.present(`${kScreen} .message-row.streaming`), false);
    const rows = await storedRows(session);
    assert.deepEqual(
      rows.map((row) => [row.role, row.content.slice(0, 22)]),
      [
        ['user', 'Show me a hello script'],
        ['assistant', 'Here is a script:\n\n```'],
      ],
    );

    const sent = (await chatRequests()).slice(before);
    assert.equal(sent.length, 1, JSON.stringify(sent));
    const withText = sent[0].messages.filter((message) => textOf(message).includes('Show me a hello script'));
    assert.deepEqual(
      withText.map((message) => message.role),
      ['user'],
    );

    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    await waitFor(() => session.present(`${kScreen} .message-row[data-message-id="${reply.id}"] .code-copy-btn`), {
      what: 'the reply after the reload',
      timeoutMs: 30000,
    });
    await assertNoErrors(session);
  });

  it("sends a skill turn's invocation block once, without the typed command", async () => {
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(content('Sorted the notes.'), done) });
    await send(session, '/e2e-notes tidy them');
    await waitForReply(session, 'Sorted the notes.');
    const [request] = (await chatRequests()).slice(before);
    const blocks = request.messages.filter((message) => textOf(message).includes('<skill-invocation name="e2e-notes">'));
    assert.deepEqual(
      blocks.map((message) => message.role),
      ['user'],
    );
    assert.match(textOf(blocks[0]), /User request: tidy them/);
    assert.equal(request.messages.filter((message) => textOf(message).includes('/e2e-notes tidy them')).length, 0);
    // The earlier turn is in the history once.
    assert.equal(request.messages.filter((message) => textOf(message).includes('Show me a hello script')).length, 1);
  });

  it("asks for a command in the gate's one prompt, and the model's next request carries its output", async () => {
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(toolCall('call_e2e_echo', 'execute_command', { command: 'echo tavro-e2e-ok' })) });
    await control('POST', '/test/chat-answers', { chunks: sse(content('The command printed the word.'), done) });
    await send(session, 'Run the echo command');
    // The shell prompt is the dialog alone: no card is drawn beside it for the same request.
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('echo tavro-e2e-ok') ?? false`, dialog), {
      what: 'the shell prompt',
      timeoutMs: 60000,
    });
    assert.equal(await session.present('.approval-card'), false);
    const approve = await session.run(
      `const button = [...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve once');
       button?.setAttribute('data-e2e-approve', '1');
       return button !== undefined;`,
      dialog,
    );
    assert.ok(approve, 'the prompt has its Approve once button');
    await session.click(`${dialog} [data-e2e-approve="1"]`);
    await waitForReply(session, 'The command printed the word.');
    const sent = (await chatRequests()).slice(before);
    assert.equal(sent.length, 2);
    const results = sent[1].messages.filter((message) => message.role === 'tool');
    assert.equal(results.length, 1, JSON.stringify(sent[1].messages));
    assert.match(textOf(results[0]), /tavro-e2e-ok/);
    assert.equal(await session.present('.approval-card'), false);
  });

  it("gives the skill key to a script of the open project's skills folder", async () => {
    const probe = path.join(project, 'skills', 'e2e-probe', 'run.sh');
    mkdirSync(path.dirname(probe), { recursive: true });
    writeFileSync(probe, '#!/bin/sh\necho "probe:${TAVRO_API_KEY:+key-set} in $(pwd)"\n', { mode: 0o700 });
    await session.call('set_setting', { store: 'auth.json', key: 'tavro_skill_api_key', value: 'sk-e2e-skill', profileId: null });
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(toolCall('call_e2e_probe', 'execute_command', { command: `sh ${probe}` })) });
    await control('POST', '/test/chat-answers', { chunks: sse(content('The probe ran.'), done) });
    await send(session, 'Run the probe');
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('run.sh') ?? false`, dialog), {
      what: 'the shell prompt',
      timeoutMs: 60000,
    });
    // A chat's command runs in its project, and the prompt says so.
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' [data-testid="shell-approval-folder"]')?.textContent`, dialog), `Runs in ${project}`);
    await session.run(
      `[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve once')?.setAttribute('data-e2e-approve', '1');`,
      dialog,
    );
    await session.click(`${dialog} [data-e2e-approve="1"]`);
    await waitForReply(session, 'The probe ran.');
    const results = (await chatRequests()).slice(before)[1].messages.filter((message) => message.role === 'tool');
    assert.ok(textOf(results[0]).includes(`probe:key-set in ${project}`), textOf(results[0]));
    assert.doesNotMatch(textOf(results[0]), /sk-e2e-skill/);
  });

  it('refuses a file write with Settings → Agent → "Read only", and the model reads why', async () => {
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'settings' }))`);
    const agentEntry = '.settings-nav-item[data-section="agent"]';
    await waitFor(() => session.present(agentEntry), { what: 'the settings entry "agent"', timeoutMs: 30000 });
    await session.run(`document.querySelector(arguments[0]).click()`, agentEntry);
    const readOnly = '[data-testid="agent-sandbox-mode-read-only"]';
    await waitFor(() => session.present(readOnly), { what: 'the Agent settings', timeoutMs: 30000 });
    await session.run(`document.querySelector(arguments[0]).click()`, readOnly);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0]).getAttribute('aria-checked')`, readOnly)) === 'true', {
      what: 'the read-only mode',
    });
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(toolCall('call_e2e_write', 'write_file', { path: 'notes.md', content: 'written' })) });
    await control('POST', '/test/chat-answers', { chunks: sse(content('I could not write the file.'), done) });
    await send(session, 'Write the summary into notes.md');
    await waitForReply(session, 'I could not write the file.');
    const sent = (await chatRequests()).slice(before);
    assert.equal(sent.length, 2);
    const results = sent[1].messages.filter((message) => message.role === 'tool');
    assert.deepEqual(
      results.map(textOf),
      ['File write denied: Agent Sandbox Mode is Read Only.'],
    );
    assert.equal(existsSync(path.join(project, 'notes.md')), false);
  });

  it('keeps a prompt queued during a turn in its own composer when the user moved to another chat, and sends nothing for it', async () => {
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(content('Working on it.'), content(' All finished.'), done), gate_after: 1 });
    await send(session, 'Start the long one');
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0] + ' .message-row.streaming')?.textContent ?? ''`, kScreen)).includes('Working on it'),
      { what: 'the held reply streaming', timeoutMs: 60000 },
    );
    await send(session, 'And then the queued one');
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' .composer-queue')?.textContent ?? ''`, kScreen)).includes('1 message queued'), {
      what: 'the prompt queued',
    });
    await session.click(`.thread-row[data-thread-id="${kOther}"] .thread-title`);
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kOther}"][aria-current="true"]`), { what: 'the other chat shown' });
    await control('POST', '/test/chat-gate');
    await waitForReply(session, 'All finished.');
    await openConversation(session);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' textarea')?.value ?? null`, kScreen)) === 'And then the queued one', {
      what: 'the queued text back in its composer',
      timeoutMs: 30000,
    });
    assert.equal((await chatRequests()).slice(before).length, 1, 'no turn for the queued prompt');
    const users = (await storedRows(session)).filter((row) => row.role === 'user').map((row) => row.content);
    assert.ok(!users.includes('And then the queued one'), JSON.stringify(users));
  });
});
