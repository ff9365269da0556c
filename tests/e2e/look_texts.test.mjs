// The look review's page-text check on texts planted in the real window's page: what it must find
// (a transport error as the backend or a fetch wrote it, a command name, an internal key) and what it
// must let pass (a plain sentence, a Part's "(HTTP 401)", file names and paths, what a user wrote).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import { binary, closeWindow, kCommandNames, pageTexts } from './look_kit.mjs';

const plant = (session, html) =>
  session.run(
    `const holder = document.createElement('div');
     holder.id = 'planted';
     holder.style.cssText = 'position: absolute; left: 20px; top: 20px; z-index: 9999; background: canvas;';
     holder.innerHTML = arguments[0];
     document.body.append(holder);`,
    html,
  );

describe('the page-text check', () => {
  let driver;
  let session;
  let baseline;
  let env;

  before(async () => {
    env = freshEnv('looktexts');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    baseline = await pageTexts(session);
  });

  after(async () => {
    await closeWindow(driver, session, env?.HOME);
  });

  it('reads the command names from the backend table', () => {
    for (const name of ['list_conversations', 'get_index_status', 'has_project_index', 'greet']) assert.ok(kCommandNames.includes(name), name);
  });

  for (const [what, html, expected] of [
    // As the Plugins section once showed an agent the runtime does not offer.
    [
      'a command name leading an error',
      '<p class="error">provider_plugin_catalog: agent codex is not offered by this runtime No settings were changed.</p>',
      [/the internal key provider_plugin_catalog$/, /a lowercase error chain$/],
    ],
    // As the public profile once read.
    [
      'a status at the end of an error chain',
      '<p>The public profile could not be checked: Published Employees could not be loaded (HTTP 404)</p>',
      [/an HTTP status with a body$/],
    ],
    // The Part's own sentence: its status is an aside in parentheses, not the end of a chain.
    [
      "a status in a sentence's aside",
      "<p>Tavro publisher tools are off in this thread because Tavro's tool gateway is not answering (last gateway answer: HTTP 503). This affects every thread.</p>",
      [],
    ],
    ['a status with its JSON body', '<span>HTTP 500: {"error":"database unavailable"}</span>', [/an HTTP status with a body$/]],
    ['a JSON body alone', '<span>Request failed {"code": "not_found"}</span>', [/a response body$/, /the internal key not_found$/]],
    // As a meeting row once printed its stored refusal.
    ['a stored backend refusal', '<p>native microphone capture unavailable: no sound server answered: Connection refused</p>', [/a lowercase error chain$/]],
    ['an internal key in a label', '<button type="button" title="Open panel">session_expired</button>', [/\(button\): the internal key session_expired$/]],
    ['an internal key in a name', '<button type="button" aria-label="Open project_root">Open</button>', [/aria-label\): the internal key project_root$/]],
    ['a command the backend answers', '<p>Could not load: command `list_conversations` is not available yet</p>', [/the command name list_conversations$/]],
    ['a one-word command named as a command', '<p>The command `greet` is not available yet.</p>', [/the command name greet$/]],
    ['a sentence split by a bold word', '<p>Sync failed: <b>HTTP 502</b>: {"detail":"bad gateway"}</p>', [/\(p\): an HTTP status with a body$/]],
    ['a plain sentence', '<p>Plugins for Codex are not available in this build.</p>', []],
    ["a Part's status in brackets", '<p>Account verification failed (HTTP 401)</p>', []],
    ['a file name and a path', '<p>Opened look_kit.mjs in /home/lena/my_project/src and mailed lena_ortiz@look.test</p>', []],
    ["another program's folder name", '<h4>Build folders (target, node_modules)</h4>', []],
    ['a one-word command as a plain word', '<p>We greet every new teammate.</p>', []],
    ['what a user wrote', '<div class="markdown-body"><p>set use_tabs = true in the config</p></div>', []],
    ["a field's example input", '<textarea aria-label="Model config" placeholder=\'{"temperature":0.2}\'></textarea>', []],
    ['code shown as it is', '<p>Uses the database <code>tavro_desktop_history</code></p><pre>{"evidence_json": "[]"}</pre>', []],
    ['a name the page gives in code type', '<p>Type <code>tavro_desktop_history</code> to wipe.</p><input aria-label="Type tavro_desktop_history to confirm">', []],
    ["the model's tool call", '<div class="tool-call-card"><span class="tool-call-title">execute_command</span></div>', []],
  ]) {
    it(`${expected.length > 0 ? 'finds' : 'passes'} ${what}`, async () => {
      await plant(session, html);
      try {
        const found = (await pageTexts(session)).filter((entry) => !baseline.includes(entry));
        assert.equal(found.length, expected.length, JSON.stringify(found));
        expected.forEach((pattern, index) => assert.match(found[index], pattern));
      } finally {
        await session.run(`document.getElementById('planted')?.remove()`);
      }
    });
  }
});
