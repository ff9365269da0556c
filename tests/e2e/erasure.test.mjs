// Clearing and deleting conversations in the real window, signed in at the vendor stand-in: the chat
// header's Clear (answered Yes in the GTK confirmation) empties the chat; a row's Delete… (from its
// "More actions" menu or a right press) removes a chat or an agent thread for good, its memory source
// erased once; Settings → Cloud Sync clears all history (a failure changes nothing) and erases all of
// a profile's conversation data with sync off first, leaving another profile's chats.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendorCall = standInControl(process.env.TAVRO_E2E_VENDOR_ORIGIN);
const execFileAsync = promisify(execFile);
const kCleared = '7c7c7c7c-0000-4000-8000-0000000011c7';
const kDeleted = '8d8d8d8d-0000-4000-8000-0000000011c8';
const kAgent = '8e8e8e8e-0000-4000-8000-0000000011c9';
const kOtherProfileChat = '8f8f8f8f-0000-4000-8000-0000000011ca';
const CONTROL = '\uE009';
const kAccount = {
  email: 'era@erasure.test',
  password: 'pw-era',
  user_id: 'user-era',
  name: 'Era',
  org_id: 'org-era',
  org_name: 'Era Org',
};
const kErasePath = '/publishers/tavro-memory/memories/by-source';

async function pressInDialog(title, key) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  const window = await waitFor(
    async () => {
      try {
        return (await execFileAsync('xdotool', ['search', '--onlyvisible', '--name', pattern])).stdout.trim().split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { what: `the dialog "${title}"` },
  );
  await execFileAsync('xdotool', ['windowfocus', '--sync', window]);
  await execFileAsync('xdotool', ['key', '--clearmodifiers', key]);
}

describe('clearing and deleting conversations', () => {
  let env;
  let driver;
  let session;
  let profileId;

  const startApp = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };
  const restartWith = async (faults) => {
    await session.close();
    driver.stop();
    driver = await Driver.start({ ...env, ...faults });
    await startApp();
  };
  const appSettings = async () => {
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    return (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
  };
  const makeChat = async (owner, id, title, content) => {
    await session.call('create_conversation', {
      profileId: owner, id, title, selectedModel: 'auto', selectedProvider: 'tavro', projectRoot: null, employeeId: null, routingPreference: null, createdAt: Date.now(),
    });
    await session.call('save_message', { id: `${id}-m0`, conversationId: id, role: 'user', content, model: null, timestamp: 1_700_000_000_000, metadata: null, provider: null });
  };
  const openCloudSync = async () => {
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    const entry = '.slide-panel[data-panel="settings"] .settings-nav-item[data-section="sync"]';
    await waitFor(() => session.present(entry), { what: 'the Cloud Sync entry', timeoutMs: 30000 });
    await session.click(entry);
    await waitFor(() => session.present('[data-testid="cloud-sync-erasure"]'), { what: 'the erasure block', timeoutMs: 30000 });
  };
  // The entry of the open menu whose accessible name is `label`.
  const chooseEntry = async (label) => {
    const entry = `[role="menu"] [role="menuitem"][aria-label="${label}"]`;
    await waitFor(() => session.present(entry), { what: `the entry "${label}"` });
    await session.click(entry);
  };
  // The row's More actions button shows while the pointer is over the row (or the row holds the
  // focus): the pointer is moved onto the row first, as a user's would be, then the button pressed.
  const chooseFromMoreActions = async (row, label) => {
    const at = await session.run(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`,
      row,
    );
    await session.request('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y }] }],
    });
    await session.request('DELETE', '/actions');
    await waitFor(
      () => session.run(`const b = document.querySelector(arguments[0] + ' .thread-more'); return b !== null && getComputedStyle(b).opacity === '1';`, row),
      { what: "the row's More actions button shown", timeoutMs: 15000 },
    );
    await session.click(`${row} .thread-more`);
    await chooseEntry(label);
  };
  // A real right press at the element's middle.
  const rightPress = async (selector) => {
    const at = await session.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`, selector);
    await session.request('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y }, { type: 'pointerDown', button: 2 }, { type: 'pointerUp', button: 2 }] }],
    });
    await session.request('DELETE', '/actions');
  };
  const erases = async () => (await vendorCall('GET', '/test/requests')).filter((r) => r.method === 'DELETE' && r.path === kErasePath).length;

  before(async () => {
    env = freshEnv('erasure');
    driver = await Driver.start(env);
    await startApp();
    await vendorCall('POST', '/test/accounts', kAccount);
    const signedIn = (await vendorCall('POST', '/auth/login', { email: kAccount.email, password: kAccount.password })).data;
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: kAccount.user_id, email: kAccount.email, displayName: kAccount.name, orgId: kAccount.org_id, orgName: kAccount.org_name },
    });
    profileId = profile.id;
    await session.call('store_token', { token: signedIn.access_token, profileId });
    await session.call('store_refresh_token', { token: signedIn.refresh_token, profileId });
    await session.call('profiles_set_active', { profileId });
    for (const [id, title, content] of [
      [kCleared, 'Chat to clear', 'clear me please'],
      [kDeleted, 'Chat to delete', 'delete me please'],
    ]) {
      await session.call('create_conversation', {
        profileId, id, title, selectedModel: 'auto', selectedProvider: 'tavro', projectRoot: null, employeeId: null, routingPreference: null, createdAt: Date.now(),
      });
      await session.call('save_message', { id: `${id}-m0`, conversationId: id, role: 'user', content, model: null, timestamp: 1_700_000_000_000, metadata: null, provider: null });
    }
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'erasure.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it("empties the chat with the header's Clear once the confirmation says Yes", async () => {
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kCleared}"] .thread-title`), { what: 'the chat row', timeoutMs: 30000 });
    await session.click(`.thread-row[data-thread-id="${kCleared}"] .thread-title`);
    const paneText = () => session.run(`return document.querySelector('.pane-view[data-view="chat"]')?.textContent ?? ''`);
    await waitFor(async () => (await paneText()).includes('clear me please'), { what: 'the chat with its message', timeoutMs: 30000 });
    await waitFor(
      () => session.run(`return [...document.querySelectorAll('.pane-view[data-view="chat"] .chat-header button')].some((b) => b.textContent.trim() === 'Clear' && !b.disabled)`),
      { what: 'Clear enabled', timeoutMs: 30000 },
    );
    await session.run(`[...document.querySelectorAll('.pane-view[data-view="chat"] .chat-header button')].find((b) => b.textContent.trim() === 'Clear').click()`);
    await pressInDialog('Clear Chat', 'Return');
    await waitFor(async () => !(await paneText()).includes('clear me please'), { what: 'the chat emptied', timeoutMs: 30000 });
    await waitFor(async () => (await erases()) === 1, { what: 'one memory erase for the cleared chat', timeoutMs: 30000 });
    assert.ok(await session.present(`.thread-row[data-thread-id="${kCleared}"]`), 'the thread itself stays');
  });

  it('deletes a chat from its row after the confirmation, and it stays gone after a restart', async () => {
    const row = `.thread-row[data-thread-id="${kDeleted}"]`;
    await waitFor(() => session.present(`${row} .thread-title`), { what: 'the row to delete', timeoutMs: 30000 });
    // Escape in the confirmation keeps everything.
    await chooseFromMoreActions(row, 'Delete Chat to delete');
    await pressInDialog('Delete conversation', 'Escape');
    await waitFor(async () => !(await session.present('[role="menu"]')), { what: 'the menu closed' });
    assert.ok(await session.present(row), 'a cancelled delete keeps the row');
    assert.equal(await erases(), 1);

    await rightPress(`${row} .thread-title`);
    await chooseEntry('Delete Chat to delete');
    await pressInDialog('Delete conversation', 'Return');
    await waitFor(async () => !(await session.present(row)), { what: 'the row removed', timeoutMs: 30000 });
    await waitFor(async () => (await erases()) === 2, { what: "the deleted chat's memory erase", timeoutMs: 30000 });
    await session.close();
    await startApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kCleared}"] .thread-title`), { what: 'the thread list after the restart', timeoutMs: 60000 });
    assert.equal(await session.present(row), false);
    assert.deepEqual(await session.call('search_conversations_fts', { profileId, query: 'delete' }), [], 'search finds none of its messages');
    await assert.rejects(session.call('clear_conversation_history', { profileId, conversationId: kDeleted }), /Query returned no rows/);
    assert.equal(await erases(), 2, 'no erase was repeated at the start');
  });

  it('deletes an agent thread from its row, and a terminal row offers no Delete', async () => {
    const project = path.join(path.dirname(process.env.TAVRO_E2E_ARTIFACTS ?? '/tmp'), `erasure-agent-${process.pid}`);
    mkdirSync(project, { recursive: true });
    await session.call('create_agent_conversation', {
      profileId, id: kAgent, title: 'Agent to delete', agentType: 'claude-code', agentCwd: project, projectRoot: project, agentSessionId: null, agentMetadata: null,
    });
    await session.refresh();
    await session.waitForApp();
    const row = `.thread-row[data-thread-id="${kAgent}"]`;
    await waitFor(() => session.present(`${row}[data-kind="agent"] .thread-title`), { what: 'the agent row', timeoutMs: 30000 });
    await chooseFromMoreActions(row, 'Delete Agent to delete');
    await pressInDialog('Delete conversation', 'Return');
    await waitFor(async () => !(await session.present(row)), { what: 'the agent row removed', timeoutMs: 30000 });
    await waitFor(async () => (await erases()) === 3, { what: "the agent thread's memory erase", timeoutMs: 30000 });
    const left = await session.call('list_conversations', { profileId, kind: null, projectRoot: null, limit: null });
    assert.equal(left.some((conversation) => conversation.id === kAgent), false);

    // A terminal closes; it is not a conversation to delete.
    await session.press(CONTROL, 't');
    const terminal = '.thread-row[data-kind="terminal"]';
    await waitFor(() => session.present(terminal), { what: 'the terminal row', timeoutMs: 30000 });
    assert.equal(await session.present(`${terminal} .thread-more`), false);
    assert.ok(await session.present(`${terminal} .thread-archive`));
    await session.run(`document.querySelector('.thread-row[data-kind="terminal"] .thread-archive').click()`);
    await waitFor(async () => !(await session.present(terminal)), { what: 'the terminal closed' });
  });

  it('"Clear All Chat History" keeps every chat when it fails, and deletes them for good when it works', async () => {
    const three = ['9a9a9a9a-0000-4000-8000-0000000011d1', '9a9a9a9a-0000-4000-8000-0000000011d2', '9a9a9a9a-0000-4000-8000-0000000011d3'];
    for (const [index, id] of three.entries()) await makeChat(profileId, id, `Chat ${index + 1} of three`, `three ${index + 1}`);
    // The deletion's job fails before it removes anything.
    await restartWith({ TAVRO_TEST_FAULTS: 'erasure.before_meetings=fail' });
    for (const id of three) await waitFor(() => session.present(`.thread-row[data-thread-id="${id}"]`), { what: `the chat ${id}`, timeoutMs: 60000 });
    await openCloudSync();
    await session.click('[data-testid="clear-all-history"]');
    await pressInDialog('Clear All History', 'Return');
    await waitFor(() => session.present('[data-testid="erasure-message"]'), { what: 'the failure', timeoutMs: 30000 });
    assert.equal(
      await session.run(`return document.querySelector('[data-testid="erasure-message"]').textContent`),
      'Could not delete the chat history. Nothing was removed; try again.',
    );
    for (const id of three) assert.ok(await session.present(`.thread-row[data-thread-id="${id}"]`), `${id} is still listed`);

    await restartWith({});
    await openCloudSync();
    await session.click('[data-testid="clear-all-history"]');
    await pressInDialog('Clear All History', 'Return');
    await waitFor(
      async () => (await session.run(`return document.querySelector('[data-testid="erasure-message"]')?.textContent ?? ''`)) === 'All chat history of this profile was deleted.',
      { what: 'the history cleared', timeoutMs: 30000 },
    );
    // One new chat is left, and nothing of the three.
    const chatRows = () => session.run(`return [...document.querySelectorAll('.thread-row[data-kind="chat"]')].map((row) => row.dataset.threadId)`);
    await waitFor(async () => (await chatRows()).length === 1, { what: 'one new chat in the list', timeoutMs: 30000 });
    assert.equal((await chatRows()).some((id) => three.includes(id) || id === kCleared), false);
    await restartWith({});
    await waitFor(async () => (await chatRows()).length >= 1, { what: 'the list after the restart', timeoutMs: 60000 });
    assert.equal((await chatRows()).some((id) => three.includes(id) || id === kCleared), false);
  });

  it('"Erase All Conversation Data" turns sync off first, lists the ten results and leaves another profile alone', async () => {
    const other = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-era-2', email: 'era2@erasure.test', displayName: 'Era Two', orgId: kAccount.org_id, orgName: kAccount.org_name },
    });
    await makeChat(other.id, kOtherProfileChat, 'Another profile', 'keep me');
    const mine = ['9b9b9b9b-0000-4000-8000-0000000011e1', '9b9b9b9b-0000-4000-8000-0000000011e2'];
    for (const id of mine) await makeChat(profileId, id, `Erase ${id.slice(-2)}`, 'erase me');
    await session.call('set_setting', { store: 'settings.json', key: 'app', value: JSON.stringify({ ...(await appSettings()), historySyncEnabled: true }) });
    await restartWith({});
    await openCloudSync();
    await session.click('[data-testid="erase-all-data"]');
    // A second press while the first runs starts nothing.
    await session.run(`document.querySelector('[data-testid="erase-all-data"]').click()`);
    await pressInDialog('Erase All Data', 'Return');
    await waitFor(() => session.present('[data-testid="erasure-reports"] li'), { what: 'the erasure results', timeoutMs: 60000 });
    const targets = await session.run(`return [...document.querySelectorAll('[data-testid="erasure-reports"] li')].map((li) => li.dataset.target)`);
    assert.deepEqual(targets, [
      'local_chat_db', 'meeting_recordings', 'transcript_search_index', 'conversation_index', 'cli_transcripts',
      'tool_authorization_db', 'remote_history_schema', 'cloud_memories', 'cloud_meeting_notes', 'claude_agent_preferences',
    ]);
    const lines = await session.run(`return [...document.querySelectorAll('[data-testid="erasure-reports"] li')].map((li) => li.textContent)`);
    assert.equal(lines[0], 'Conversations on this device: erased.');
    assert.match(lines[6], /^Remote history copy: Use "Wipe Remote Copy"/);
    assert.equal((await appSettings()).historySyncEnabled, false, 'sync is off');
    assert.equal(await session.run(`return document.querySelector('input[data-setting="historySyncEnabled"]').checked`), false);

    await restartWith({});
    await waitFor(() => session.present('.thread-row'), { what: 'the list after the restart', timeoutMs: 60000 });
    const left = await session.call('list_conversations', { profileId, kind: null, projectRoot: null, limit: null });
    assert.equal(left.some((conversation) => mine.includes(conversation.id)), false, 'nothing erased comes back');
    const kept = await session.call('list_conversations', { profileId: other.id, kind: null, projectRoot: null, limit: null });
    assert.deepEqual(kept.map((conversation) => conversation.id), [kOtherProfileChat]);
  });
});
