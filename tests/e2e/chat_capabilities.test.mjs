// What a chat turn brings of the user's own in the real window, signed in against the stand-in: a
// skill dragged from the skills panel onto the chat fills the composer with its command, and a
// conversation compacted by the vendor's summarizer still shows its summary card after a reload,
// with the summarised messages left out.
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

const kAccount = {
  email: 'cara@capabilities.test',
  password: 'skills and summaries',
  user_id: 'user-cara',
  name: 'Cara Caps',
  org_id: 'org-caps',
  org_name: 'Caps',
};
const kConversation = '88888888-8888-4888-8888-888888888888';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const env = freshEnv('chat-capabilities');
const project = path.join(env.HOME, 'caps-project');
const skillsDir = path.join(env.XDG_CONFIG_HOME, 'tavro', 'skills');

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar', timeoutMs: 30000 });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

const shownRows = (session) =>
  session.run(`return [...document.querySelectorAll(arguments[0] + ' .message-row[data-message-id]')].map((row) => row.dataset.messageId)`, kScreen);

describe('a chat with the user’s skills and a compacted history', () => {
  let driver;
  let session;

  before(async () => {
    mkdirSync(path.join(skillsDir, 'caps-notes'), { recursive: true });
    mkdirSync(project, { recursive: true });
    writeFileSync(
      path.join(skillsDir, 'caps-notes', 'SKILL.md'),
      ['---', 'name: caps-notes', 'description: Keeps notes', '---', '# Caps notes', 'Sort the notes.', ''].join('\n'),
    );
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    const active = await session.call('profiles_get_active');
    await session.call('create_conversation', {
      profileId: active.id,
      id: kConversation,
      title: 'Long notes',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: project,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    // Twelve long turns: far over the tail's share of the model's window, so compaction has a prefix.
    const start = Date.now() - 60_000;
    await session.saveMessages(
      Array.from({ length: 12 }, (_, index) => ({
        id: `caps-${String(index).padStart(2, '0')}`,
        conversationId: kConversation,
        role: index % 2 === 0 ? 'user' : 'assistant',
        content: `turn ${index} `.repeat(8_000),
        model: null,
        timestamp: start + index,
        metadata: null,
        provider: null,
      })),
    );
    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_capabilities.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('fills the composer with a skill dropped on the chat', async () => {
    const dropped = await session.run(
      `const data = new DataTransfer();
       data.setData('application/x-tavro-skill', JSON.stringify({ id: 'local', slug: 'caps-notes', name: 'caps-notes', displayName: 'Caps notes', sourceUrl: null }));
       const target = document.querySelector(arguments[0] + ' textarea');
       target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data }));
       const drop = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data });
       target.dispatchEvent(drop);
       return drop.defaultPrevented;`,
      kScreen,
    );
    assert.equal(dropped, true);
    await waitFor(async () => (await session.run(`return document.querySelector(arguments[0] + ' textarea').value`, kScreen)) === '/caps-notes ', {
      what: 'the skill command in the composer',
      timeoutMs: 15000,
    });
    await session.run(`document.querySelector(arguments[0] + ' textarea').value = ''`, kScreen);
  });

  it('keeps a compacted conversation’s summary card and leaves the summarised messages out after a reload', async () => {
    await waitFor(() => session.present(`${kScreen} .context-gauge button`), { what: 'the Compact button', timeoutMs: 30000 });
    const summary = 'ACTIVE_TASK: tidy the caps notes';
    await control('POST', '/test/chat-answers', {
      content_type: 'application/json',
      chunks: [JSON.stringify({ choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: summary } }] })],
    });
    await session.run(`document.querySelector(arguments[0] + ' .context-gauge button').click()`, kScreen);
    await waitFor(() => session.present(`${kScreen} .compaction-summary-card`), { what: 'the summary card', timeoutMs: 60000 });
    const kept = await shownRows(session);
    assert.ok(kept.length > 0 && kept.length < 12, `kept ${JSON.stringify(kept)}`);
    const cardText = await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-card').textContent`, kScreen);
    assert.match(cardText, new RegExp(`${12 - kept.length} messages compacted`));

    await session.refresh();
    await session.waitForApp();
    await openConversation(session);
    await waitFor(() => session.present(`${kScreen} .compaction-summary-card`), { what: 'the summary card after the reload', timeoutMs: 30000 });
    const after = await session.run(`return document.querySelector(arguments[0] + ' .compaction-summary-card').textContent`, kScreen);
    assert.match(after, new RegExp(`${12 - kept.length} messages compacted`));
    await waitFor(async () => (await shownRows(session)).length === kept.length, { what: 'only the kept rows', timeoutMs: 30000 });
    assert.deepEqual(await shownRows(session), kept);
  });
});
