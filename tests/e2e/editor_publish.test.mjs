// The editor header's publish button in the real window, signed in against the stand-in's skills
// catalogue: a file of an installed skill whose slug the catalogue does not hold shows "Publish",
// which opens the publish dialog; a file of a skill another user published in the catalogue shows none.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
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
  email: 'pat@publish.test',
  password: 'ship my skill',
  user_id: 'user-pat',
  name: 'Pat Publisher',
  org_id: 'org-publish',
  org_name: 'Publish',
};
const kConversation = '3e3e3e3e-0000-4000-8000-00000000e9b1';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kPanel = '[data-testid="editor-panel"]';
const kPublish = `${kPanel} [data-testid="editor-publish"]`;

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const skillMd = (name, description) => ['---', `name: ${name}`, `description: ${description}`, '---', `# ${name}`, '', description, ''].join('\n');

describe("the editor's publish button", () => {
  let driver;
  let session;
  let skillsDir;

  const activeTab = () => session.run(`return document.querySelector(arguments[0] + ' [data-testid="file-tab"][aria-selected="true"]')?.textContent.trim() ?? null`, kPanel);
  const openLink = async (href, tab) => {
    await session.run(`document.querySelector(arguments[0] + ' a.external-link[href="' + arguments[1] + '"]').click()`, kScreen, href);
    await waitFor(async () => (await activeTab())?.startsWith(tab), { what: `the ${tab} tab`, timeoutMs: 30000 });
  };

  before(async () => {
    const env = freshEnv('editor-publish');
    skillsDir = path.join(env.XDG_CONFIG_HOME, 'tavro', 'skills');
    // One skill of the user's own, not in the catalogue; one in the folder of a catalogue skill another user published.
    mkdirSync(path.join(skillsDir, 'tide-notes'), { recursive: true });
    writeFileSync(path.join(skillsDir, 'tide-notes', 'SKILL.md'), skillMd('tide-notes', 'Writes the tide tables into notes.'));
    mkdirSync(path.join(skillsDir, 'pdf-tools'), { recursive: true });
    writeFileSync(path.join(skillsDir, 'pdf-tools', 'SKILL.md'), skillMd('pdf-tools', 'Extract text and tables from PDF files.'));
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    // A chat in the skills folder: its reply's links open the skills' files in the editor.
    await session.createProjectChat({ id: kConversation, title: 'Skills', projectRoot: skillsDir });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the chat in the sidebar', timeoutMs: 30000 });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat in a pane', timeoutMs: 30000 });
    await control('POST', '/test/chat-answers', { chunks: sse(content('See [mine](./tide-notes/SKILL.md) and [theirs](./pdf-tools/SKILL.md).'), done) });
    await session.typeInto(`${kScreen} textarea`, 'Which skills are here?');
    await session.press(ENTER);
    await waitFor(() => session.present(`${kScreen} a.external-link[href="./pdf-tools/SKILL.md"]`), { what: 'the links of the reply', timeoutMs: 60000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'editor_publish.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it("shows Publish for a skill's file the catalogue does not hold, and it opens the publish dialog", async () => {
    await openLink('./tide-notes/SKILL.md', 'SKILL.md');
    await waitFor(() => session.present(kPublish), { what: 'the Publish button', timeoutMs: 30000 });
    assert.equal(await session.run(`return document.querySelector(arguments[0]).textContent.trim()`, kPublish), 'Publish');
    assert.equal(await session.run(`return document.querySelector(arguments[0]).title`, kPublish), 'Publish this skill to Tavro Skills');
    await session.click(kPublish);
    const dialog = '[role="dialog"][aria-label="Publish to Tavro Skills"]';
    await waitFor(() => session.present(dialog), { what: 'the publish dialog' });
    const shown = await session.run(`return document.querySelector(arguments[0]).textContent`, dialog);
    assert.match(shown, /Initial version/);
    assert.match(shown, /Publish and install/);
    await session.press('\uE00C');
    await waitFor(async () => !(await session.present(dialog)), { what: 'the dialog closed' });
  });

  it('shows no publish button for a skill another user published in the catalogue', async () => {
    await openLink('./pdf-tools/SKILL.md', 'SKILL.md');
    // The tab shows the other skill's file once the editor's path is that file.
    await waitFor(
      () => session.run(`return document.querySelector(arguments[0] + ' [data-testid="file-tab"][aria-selected="true"]')?.getAttribute('title') ?? document.querySelector(arguments[0] + ' .monaco-editor .view-lines')?.textContent ?? ''`, kPanel).then((t) => /pdf-tools|Extract text and tables/.test(t)),
      { what: "the other skill's file", timeoutMs: 30000 },
    );
    assert.equal(await session.present(kPublish), false);
    // And back on the user's own skill, the button is there again: its absence was the catalogue's doing.
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' [data-testid="file-tab"]')].find((t) => (t.getAttribute('title') ?? '').includes('tide-notes'))?.click()`,
      kPanel,
    );
    await waitFor(() => session.present(kPublish), { what: 'the Publish button again', timeoutMs: 30000 });
  });
});
