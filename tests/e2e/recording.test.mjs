// A workflow recording in the real window, on the private X server: the titlebar's record button
// opens the dialog, the policy box unblocks the start, the toolbar counts a marker, and the stopped
// recording becomes a card in the chat composer whose text holds the skill-draft prompt. A pasted
// reply is reviewed and saved as a skill folder; a second save is refused by the backend. Settings >
// Recordings lists the recording and deletes it. Loopback only.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, sleep, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'rae@recording.test',
  password: 'record it once',
  user_id: 'user-rae',
  name: 'Rae Recorder',
  org_id: 'org-recording',
  org_name: 'Recording',
};
const kConversation = '15415415-4154-4154-8154-154154154154';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kDialog = '[role="dialog"][aria-label="Record workflow"]';
const kCard = `${kScreen} [data-testid="recording-card"]`;
const env = freshEnv('recording');

const kReply = JSON.stringify({
  title: 'Open the recorded page',
  description: 'The page shows its heading.',
  status: 'ready_to_publish',
  steps: [{ intent: 'Open the page' }],
  verification: [{ kind: 'ui_text', label: 'Heading', value: 'Welcome' }],
  recovery: [{ when: 'the page is slow', do: 'reload it' }],
});

const buttonByText = (scope, text) =>
  `return [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]) ? true : false`;
async function clickText(session, scope, text) {
  await waitFor(() => session.run(buttonByText(scope, text), scope, text), { what: `the "${text}" button` });
  await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === arguments[1]).click()`, scope, text);
}
const textOf = (session, selector) => session.run('return document.querySelector(arguments[0])?.textContent ?? null', selector);

describe('a workflow recording handed to the composer', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Recorded', projectRoot: env.HOME });
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea.composer-input`), { what: 'the chat composer', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'recording.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('records the screen and puts the prompt and the card into the composer', async () => {
    await session.typeInto(`${kScreen} textarea.composer-input`, 'Draft so far   ');
    await waitFor(() => session.run('const b = document.querySelector(".record-button"); return b !== null && !b.disabled'), { what: 'the record button enabled' });
    await session.click('.record-button');
    await waitFor(() => session.present(`${kDialog} .recorder-target`), { what: 'the dialog with its targets', timeoutMs: 30000 });
    assert.equal(await textOf(session, `${kDialog} .recorder-blocker`), 'Acknowledge the target service policy before recording.');
    await session.click(`${kDialog} .recorder-policy input`);
    await waitFor(async () => (await textOf(session, `${kDialog} .recorder-blocker`)) === null, { what: 'nothing blocking the start' });
    await clickText(session, kDialog, 'Start recording');
    await waitFor(() => session.present('.recording-toolbar'), { what: 'the recording toolbar', timeoutMs: 30000 });
    await clickText(session, '.recording-toolbar', 'Alt + 1 Varies');
    await waitFor(async () => (await textOf(session, '.recording-markers')) === '1 marker', { what: 'the marker counted' });
    await sleep(1500);
    await session.click('.record-button');
    await waitFor(() => session.present(kCard), { what: 'the recording card', timeoutMs: 60000 });
    const text = await session.run(`return document.querySelector(arguments[0] + ' textarea.composer-input').value`, kScreen);
    assert.ok(text.startsWith('Draft so far\n\nCreate a Tavro skill draft from this workflow recording.\n'), text);
    assert.match(text, /\n- trace: workflow-trace\.json \(\d+ events, 1 markers, /);
    if (artifacts) await session.screenshot(path.join(artifacts, 'recording-card.png'));
    const card = await textOf(session, kCard);
    assert.match(card, /1 marker/);
    assert.match(card, /local only/);
  });

  it('reviews a pasted reply, saves the skill once and refuses the second save', async () => {
    await clickText(session, kCard, 'Build skill');
    await session.typeInto(`${kCard} .build-skill-panel textarea`, kReply);
    await clickText(session, kCard, 'Review draft');
    await waitFor(async () => (await textOf(session, `${kCard} .draft-review summary`)) === 'Draft skill · Open the recorded page', { what: 'the review' });
    await clickText(session, kCard, 'save skill');
    const saved = await waitFor(() => textOf(session, `${kCard} .build-skill-saved`), { what: 'the saved path', timeoutMs: 30000 });
    // The backend answers the new skill's SKILL.md path.
    const shown = saved.replace(/^Saved to /, '');
    assert.ok(shown.endsWith('/open-the-recorded-page/SKILL.md'), shown);
    const folder = path.dirname(shown);
    assert.match(readFileSync(path.join(folder, 'SKILL.md'), 'utf8'), /^---\nname: "open-the-recorded-page"\n/);
    assert.ok(existsSync(path.join(folder, '.tavro-recording', 'provenance.json')));
    assert.ok(existsSync(path.join(folder, 'scripts', 'agent.py')));
    await clickText(session, kCard, 'save skill');
    await waitFor(
      async () => ((await textOf(session, `${kCard} .build-skill-panel`)) ?? '').includes("Skill folder 'open-the-recorded-page' already exists"),
      { what: 'the refusal of the second save', timeoutMs: 30000 },
    );
  });

  it('lists the recording in Settings and deletes it', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('.settings-nav [data-section="recordings"]'), { what: 'the Recordings section entry' });
    await session.click('.settings-nav [data-section="recordings"]');
    await waitFor(async () => (await textOf(session, '.local-recordings h3')) === 'Workflow recordings (1)', { what: 'the listed recording', timeoutMs: 30000 });
    await session.click('.local-recording button[aria-label="Delete recording"]');
    await waitFor(
      async () => ((await textOf(session, '.local-recordings')) ?? '').includes('No recordings yet. Use the record button in the titlebar to capture a workflow.'),
      { what: 'the emptied list' },
    );
    assert.deepEqual(await session.call('recording_list_local'), []);
  });
});
