// Where a chat's shell command runs, in the real window signed in against the stand-in: a chat with
// no project runs `pwd` in the project folder the window has open (the default one, ~/Tavro, opens at
// start), never in the app's own working folder, and its approval names that folder before anything
// runs. (With no folder open at all it runs in the home folder: the page cannot get there while the
// default folder opens at start, so the backend's table holds that case.)
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';
import { pageTexts } from './look_kit.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'hal@home-folder.test',
  password: 'no project here',
  user_id: 'user-hal',
  name: 'Hal Home',
  org_id: 'org-home',
  org_name: 'Home',
};
const kConversation = '4f4f4f4f-0000-4000-8000-00000000f01d';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kDialog = '[role="dialog"][aria-label="Confirm Shell Command"]';

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const toolCall = (id, name, args) => ({
  choices: [{ delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }, finish_reason: 'tool_calls' }],
});
const textOf = (message) => (typeof message.content === 'string' ? message.content : (message.content ?? []).map((part) => part.text ?? '').join(''));
const chatRequests = async () => (await control('GET', '/test/chat-requests')).filter((request) => request.authorized).map((request) => JSON.parse(request.body));

describe("a chat's command folder", () => {
  let driver;
  let session;
  let env;

  before(async () => {
    env = freshEnv('chat-folder');
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'No project', projectRoot: null });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the chat in the sidebar', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat in a pane', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_folder.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('runs `pwd` of a chat with no project in the open project folder, and the approval names it', async () => {
    const folder = realpathSync(path.join(env.HOME, 'Tavro'));
    const before = (await chatRequests()).length;
    await control('POST', '/test/chat-answers', { chunks: sse(toolCall('call_e2e_pwd', 'execute_command', { command: 'pwd' })) });
    await control('POST', '/test/chat-answers', { chunks: sse(content('That is where it ran.'), done) });
    await session.typeInto(`${kScreen} textarea`, 'Where does a command run?');
    await session.press(ENTER);
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('pwd') ?? false`, kDialog), {
      what: 'the shell prompt',
      timeoutMs: 60000,
    });
    assert.equal(await session.run(`return document.querySelector(arguments[0] + ' [data-testid="shell-approval-folder"]')?.textContent`, kDialog), `Runs in ${folder}`);
    assert.deepEqual(await pageTexts(session), []);
    await session.run(
      `[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve once')?.setAttribute('data-e2e-approve', '1');`,
      kDialog,
    );
    await session.click(`${kDialog} [data-e2e-approve="1"]`);
    const sent = await waitFor(
      async () => {
        const requests = (await chatRequests()).slice(before);
        return requests.length >= 2 ? requests : null;
      },
      { what: "the model's second request", timeoutMs: 60000 },
    );
    const results = sent[1].messages.filter((message) => message.role === 'tool');
    assert.equal(results.length, 1, JSON.stringify(sent[1].messages));
    const printed = textOf(results[0]);
    assert.ok(printed.split(/\s+/).includes(folder), printed);
    // Not the folder the app itself was started in (the runner's: the source tree).
    assert.ok(!printed.includes(process.cwd()), printed);
  });
});
