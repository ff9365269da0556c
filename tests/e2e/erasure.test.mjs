// Clearing a chat's history and deleting a conversation in the real window, signed in at the vendor
// stand-in: the chat header's Clear (answered Yes in the GTK confirmation) empties the chat, a
// deleted conversation stays gone after a restart of the app, and the memory service was asked
// once to erase its source.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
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
  let driver;
  let session;
  let profileId;

  const startApp = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };
  const erases = async () => (await vendorCall('GET', '/test/requests')).filter((r) => r.method === 'DELETE' && r.path === kErasePath).length;

  before(async () => {
    driver = await Driver.start(freshEnv('erasure'));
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

  it('keeps a deleted conversation gone after a restart, its source erased once', async () => {
    await session.call('delete_conversation', { profileId, id: kDeleted });
    await waitFor(async () => (await erases()) === 2, { what: 'the deleted chat\'s memory erase', timeoutMs: 30000 });
    await session.close();
    await startApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kCleared}"] .thread-title`), { what: 'the thread list after the restart', timeoutMs: 60000 });
    assert.equal(await session.present(`.thread-row[data-thread-id="${kDeleted}"]`), false);
    await assert.rejects(session.call('clear_conversation_history', { profileId, conversationId: kDeleted }), /Query returned no rows/);
    assert.equal(await erases(), 2, 'no erase was repeated at the start');
  });
});
