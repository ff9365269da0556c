// The profile switcher end to end: profiles made through the backend show in the title bar's
// switcher, and choosing one there makes it active in the backend and in the window.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, kSwitcherName, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;

const shellReady = (session) =>
  waitFor(() => session.run(`return document.querySelector('[role="tablist"][aria-label="Workspaces"]') !== null`), {
    what: 'the page shell',
  });

const switcherName = (session) =>
  session.run(`return ${kSwitcherName}`);

async function create(session, input) {
  const answer = await session.invoke('profiles_create', { input: { state: 'ready', ...input } });
  assert.equal(answer.kind, 'resolve', JSON.stringify(answer.value));
  return answer.value;
}

describe('profile switcher', () => {
  let driver;
  let session;

  before(async () => {
    // Its own HOME: the switcher must list only the two profiles this test makes.
    driver = await Driver.start(freshEnv('profiles'));
    session = await driver.session(binary);
    await session.waitForApp();
    await shellReady(session);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'profiles-switcher.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('lists the backend profiles and switches between them', async () => {
    const ana = await create(session, {
      accountUserId: 'user-ana',
      email: 'ana@acme.test',
      displayName: 'Ana Lima',
      orgId: 'org-acme',
      orgName: 'Acme',
    });
    const bo = await create(session, {
      accountUserId: 'user-bo',
      email: 'bo@globex.test',
      displayName: 'Bo Chen',
      orgId: 'org-globex',
      orgName: 'Globex',
    });
    assert.equal((await session.invoke('profiles_set_active', { profileId: ana.id })).kind, 'resolve');

    // The window reads the registry at start.
    await session.refresh();
    await session.waitForApp();
    await shellReady(session);
    await waitFor(async () => (await switcherName(session)) === 'Ana Lima · Acme', { what: 'the active profile in the title bar' });

    await session.run(`document.querySelector('.profile-switcher-button').click()`);
    const listed = await waitFor(
      () =>
        session.run(`const rows = [...document.querySelectorAll('[role="listbox"] [role="option"]')];
                     return rows.length === 2 ? rows.map((row) => row.dataset.profileId) : null;`),
      { what: 'both profiles in the switcher' },
    );
    assert.deepEqual([...listed].sort(), [ana.id, bo.id].sort());

    assert.equal(await session.watchEvents('tavro:profile-activated'), 'R');
    await session.run(`document.querySelector('[role="option"][data-profile-id="${bo.id}"]').click()`);
    const activated = await waitFor(
      async () => {
        const seen = await session.watchedEvents('tavro:profile-activated');
        return seen.length > 0 ? seen : null;
      },
      { what: 'the "tavro:profile-activated" event' },
    );
    assert.deepEqual(activated, [bo.id]);
    await waitFor(async () => (await switcherName(session)) === 'Bo Chen · Globex', { what: 'the new active profile in the title bar' });
    // The list closes once the switch, the session's included, has finished.
    await waitFor(() => session.run(`return document.querySelector('[role="listbox"]') === null`), {
      what: 'the switcher to close',
    });
    const active = await session.invoke('profiles_get_active');
    assert.equal(active.value?.id, bo.id);
  });
});
