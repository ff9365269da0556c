// A chat row's own actions in the real window: Rename from its "More actions" menu (Enter keeps the
// title, a blank one keeps the old) holds across a relaunch in the sidebar and in search; Archive
// says which chat went, with an Undo that puts the row back where it was; a search hit of an
// archived chat carries its "Archived" badge, and opening it brings the chat back.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kFirst = '5a5a5a5a-0000-4000-8000-000000000193';
const kSecond = '5b5b5b5b-0000-4000-8000-000000000193';
const kThird = '5c5c5c5c-0000-4000-8000-000000000193';

describe("a chat row's actions", () => {
  let env;
  let driver;
  let session;
  let profileId;

  const startApp = async () => {
    session = await driver.session(binary);
    await session.waitForApp();
  };
  const rowOf = (id) => `.thread-row[data-thread-id="${id}"]`;
  const titleOf = (id) => session.run(`return document.querySelector(arguments[0] + ' .thread-title')?.textContent ?? null`, rowOf(id));
  const sidebarIds = () => session.run(`return [...document.querySelectorAll('.thread-list .thread-row')].map((row) => row.dataset.threadId)`);
  const chooseFromMoreActions = async (row, label) => {
    await session.run(`document.querySelector(arguments[0] + ' .thread-title').focus()`, row);
    await session.click(`${row} .thread-more`);
    const entry = `[role="menu"] [role="menuitem"][aria-label="${label}"]`;
    await waitFor(() => session.present(entry), { what: `the entry "${label}"` });
    await session.click(entry);
  };
  // Types into the focused field as the keyboard would.
  const typeKeys = async (text) => {
    const keys = [...text].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
    await session.request('DELETE', '/actions');
  };
  const rename = async (id, oldTitle, typed) => {
    await chooseFromMoreActions(rowOf(id), `Rename ${oldTitle}`);
    const field = `${rowOf(id)} [data-testid="thread-rename"]`;
    await waitFor(() => session.run(`return document.activeElement === document.querySelector(arguments[0])`, field), { what: 'the title field focused' });
    // The whole old title is selected: what is typed replaces it.
    await typeKeys(typed);
    await typeKeys('\uE007');
    await waitFor(async () => !(await session.present(field)), { what: 'the title field closed' });
  };

  before(async () => {
    env = freshEnv('thread-actions');
    driver = await Driver.start(env);
    await startApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-row', email: 'row@rows.test', displayName: 'Row', orgId: 'org-row', orgName: 'Rows' },
    });
    profileId = profile.id;
    await session.call('profiles_set_active', { profileId });
    for (const [id, title, content, createdAt] of [
      [kFirst, 'Groceries', 'buy pomegranates', 3000],
      [kSecond, 'Holiday', 'book the ferry', 2000],
      [kThird, 'Taxes', 'file the return', 1000],
    ]) {
      await session.call('create_conversation', {
        profileId, id, title, selectedModel: 'auto', selectedProvider: 'tavro', projectRoot: null, employeeId: null, routingPreference: null, createdAt,
      });
      await session.call('save_message', { id: `${id}-m0`, conversationId: id, role: 'user', content, model: null, timestamp: 1_700_000_000_000, metadata: null, provider: null });
    }
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => (await sidebarIds()).length === 3, { what: 'the three chats', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'thread_actions.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('renames a chat from its menu, a blank title keeps the old one, and the title holds after a relaunch', async () => {
    await rename(kFirst, 'Groceries', '   ');
    assert.equal(await titleOf(kFirst), 'Groceries');
    await rename(kFirst, 'Groceries', 'Market list');
    await waitFor(async () => (await titleOf(kFirst)) === 'Market list', { what: 'the new title in the row' });

    await session.close();
    await startApp();
    await waitFor(async () => (await titleOf(kFirst)) === 'Market list', { what: 'the new title after the relaunch', timeoutMs: 60000 });
    const hits = await session.call('search_conversations_fts', { profileId, query: 'pomegranates' });
    assert.deepEqual(hits.map((hit) => [hit.conversationId, hit.title]), [[kFirst, 'Market list']]);
  });

  it('archives a chat with a line naming it, and its Undo puts the row back where it was', async () => {
    assert.deepEqual(await sidebarIds(), [kFirst, kSecond, kThird]);
    await chooseFromMoreActions(rowOf(kSecond), 'Archive Holiday');
    await waitFor(async () => !(await session.present(rowOf(kSecond))), { what: 'the row archived' });
    const line = '[data-testid="thread-archived-line"]';
    await waitFor(() => session.present(line), { what: 'the archived line' });
    assert.equal(await session.run(`return document.querySelector(arguments[0]).textContent`, line), 'Archived “Holiday”Undo');
    const archivedFlag = async () => {
      const row = await session.call('get_conversation', { profileId, id: kSecond });
      return row.is_archived === true || row.is_archived === 1;
    };
    assert.equal(await archivedFlag(), true);

    await session.click(`${line} [data-testid="thread-undo"]`);
    await waitFor(async () => JSON.stringify(await sidebarIds()) === JSON.stringify([kFirst, kSecond, kThird]), { what: 'the row back in its place' });
    assert.equal(await session.present(line), false);
    assert.equal(await archivedFlag(), false);
  });

  it('marks the search hit of an archived chat, and opening it brings the chat back', async () => {
    await chooseFromMoreActions(rowOf(kThird), 'Archive Taxes');
    await waitFor(async () => !(await session.present(rowOf(kThird))), { what: 'the row archived' });
    const overlay = '[role="dialog"][aria-label="Search history"]';
    const keys = ['\uE009', '\uE008', 'H'];
    await session.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))] }],
    });
    await session.request('DELETE', '/actions');
    await waitFor(() => session.present(`${overlay} input[aria-label="Search history"]`), { what: 'the search overlay' });
    await typeKeys('return');
    await session.run(
      `[...document.querySelectorAll(arguments[0] + ' .search-filters label')].find((l) => l.textContent.includes('include archived')).querySelector('input').click()`,
      overlay,
    );
    const hit = `${overlay} .search-hit`;
    const badges = () =>
      session.run(`return [...document.querySelectorAll(arguments[0])].map((row) => [row.querySelector('.search-hit-title')?.textContent ?? '', row.querySelector('[data-testid="search-hit-archived"]') !== null])`, hit);
    const seen = await waitFor(async () => ((await badges()).length > 0 ? badges() : null), { what: 'the archived hit', timeoutMs: 30000 });
    assert.deepEqual(seen, [['ArchivedTaxes', true]]);
    await session.click(hit);
    await waitFor(() => session.present(rowOf(kThird)), { what: 'the chat back in the list', timeoutMs: 30000 });
    const row = await session.call('get_conversation', { profileId, id: kThird });
    assert.equal(row.is_archived === true || row.is_archived === 1, false);
  });
});
