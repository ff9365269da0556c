// The thread list end to end: conversations made through the backend show in the sidebar grouped
// by project, mod+N makes a chat the backend keeps, the selection survives a reload, archiving
// reaches the backend, and each profile lists only its own threads.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const CONTROL = '\uE009';

async function press(session, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await session.request('DELETE', '/actions');
}

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

const sidebarGroups = (session) =>
  session.run(`return [...document.querySelectorAll('.thread-list .thread-group')].map((group) => ({
    name: group.querySelector('.thread-group-name')?.textContent ?? '',
    ids: [...group.querySelectorAll('.thread-row')].map((row) => row.dataset.threadId),
  }));`);

const activeRow = (session) =>
  session.run(`return document.querySelector('.thread-list .thread-row[aria-current="true"]')?.dataset.threadId ?? null`);

async function reload(session) {
  await session.refresh();
  await session.waitForApp();
}

describe('thread list', () => {
  let driver;
  let session;
  let ana;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
    ana = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ana', email: 'ana@acme.test', displayName: 'Ana', orgId: 'org-a', orgName: 'A' },
    });
    await call(session, 'profiles_set_active', { profileId: ana.id });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'threads.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('groups the conversations by project, "No project" last, and keeps the selection across a reload', async () => {
    const make = (id, title, projectRoot, createdAt) =>
      call(session, 'create_conversation', {
        profileId: ana.id,
        id,
        title,
        selectedModel: 'auto',
        selectedProvider: 'tavro',
        projectRoot,
        employeeId: null,
        routingPreference: null,
        createdAt,
      });
    await make('11111111-1111-4111-8111-111111111111', 'Alpha chat', '/work/alpha', 3000);
    await make('22222222-2222-4222-8222-222222222222', 'Beta chat', '/work/beta', 2000);
    await make('33333333-3333-4333-8333-333333333333', 'Loose chat', null, 1000);
    await reload(session);
    const groups = await waitFor(
      async () => {
        const found = await sidebarGroups(session);
        return found.length === 3 ? found : null;
      },
      { what: 'three groups in the sidebar' },
    );
    assert.deepEqual(groups.map((group) => group.name).sort(), ['No project', 'alpha', 'beta'].sort());
    assert.equal(groups.at(-1).name, 'No project');
    assert.deepEqual(groups.at(-1).ids, ['33333333-3333-4333-8333-333333333333']);

    await session.run(`document.querySelector('.thread-row[data-thread-id="22222222-2222-4222-8222-222222222222"] .thread-title').click()`);
    await waitFor(async () => (await activeRow(session)) === '22222222-2222-4222-8222-222222222222', { what: 'the selection' });
    await reload(session);
    await waitFor(async () => (await activeRow(session)) === '22222222-2222-4222-8222-222222222222', {
      what: 'the selection after a reload',
    });
  });

  it('makes a "New Chat" with mod+N that the backend lists', async () => {
    const before = await call(session, 'list_conversations', { profileId: ana.id, kind: 'chat', projectRoot: null, limit: null });
    await session.run(`document.body.focus()`);
    await press(session, CONTROL, 'n');
    const created = await waitFor(
      async () => {
        const rows = await call(session, 'list_conversations', { profileId: ana.id, kind: 'chat', projectRoot: null, limit: null });
        return rows.length === before.length + 1 ? rows.find((row) => !before.some((old) => old.id === row.id)) : null;
      },
      { what: 'the new chat in the backend' },
    );
    assert.equal(created.title, 'New Chat');
    await waitFor(async () => (await activeRow(session)) === created.id, { what: 'the new chat selected' });
  });

  it('archives a row in the backend and drops it from the list', async () => {
    const id = '11111111-1111-4111-8111-111111111111';
    await session.run(`document.querySelector('.thread-row[data-thread-id="${id}"] .thread-archive').click()`);
    await waitFor(() => session.run(`return document.querySelector('.thread-row[data-thread-id="${id}"]') === null`), {
      what: 'the archived row to leave the list',
    });
    const row = await call(session, 'get_conversation', { profileId: ana.id, id });
    assert.ok(row.is_archived === true || row.is_archived === 1, JSON.stringify(row));
  });

  it('lists only the threads of the active profile', async () => {
    const bo = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-bo', email: 'bo@globex.test', displayName: 'Bo', orgId: 'org-b', orgName: 'B' },
    });
    await call(session, 'create_conversation', {
      profileId: bo.id,
      id: '44444444-4444-4444-8444-444444444444',
      title: 'Bo chat',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: 5000,
    });
    await call(session, 'profiles_set_active', { profileId: bo.id });
    await reload(session);
    const ids = await waitFor(
      async () => {
        const found = (await sidebarGroups(session)).flatMap((group) => group.ids);
        return found.includes('44444444-4444-4444-8444-444444444444') ? found : null;
      },
      { what: "Bo's thread in the sidebar" },
    );
    assert.deepEqual(ids, ['44444444-4444-4444-8444-444444444444']);
  });
});
