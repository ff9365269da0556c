// History search end to end: mod+Shift+H opens the overlay in the shell's frame with its field
// focused and Escape closes it. A saved message is in the index when the save answers; the page's
// start-up loop embeds it through the stand-in's hashed n-gram embedder, so it is found by an exact
// word and by meaning, and opening a hit selects its thread.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const ESCAPE = '\uE00C';

const kAccount = {
  email: 'search@acme.test',
  password: 'search horse battery',
  user_id: 'user-search',
  name: 'Sam Search',
  org_id: 'org-search',
  org_name: 'Search Org',
};

// A fresh app-data folder inside the run's HOME, so this account is the first profile.
const kFreshEnv = freshEnv('search');

async function control(method, route, body) {
  const response = await fetch(vendor + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${method} ${route}: HTTP ${response.status}`);
  return response.status === 204 ? null : response.json();
}

async function element(session, selector) {
  const found = await session.request('POST', '/element', { using: 'css selector', value: selector });
  const id = found.value && Object.values(found.value)[0];
  assert.ok(typeof id === 'string', `no element ${selector}: ${JSON.stringify(found.value)}`);
  return id;
}
async function type(session, selector, text) {
  await session.request('POST', `/element/${await element(session, selector)}/value`, { text });
}
async function click(session, selector) {
  await session.request('POST', `/element/${await element(session, selector)}/click`, {});
}
async function press(session, ...keys) {
  const down = keys.map((value) => ({ type: 'keyDown', value }));
  const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
  await session.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  await session.request('DELETE', '/actions');
}
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);
const kOverlay = '[role="dialog"][aria-label="Search history"]';
const overlayText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kOverlay);

describe('history search', () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(kFreshEnv);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => present(session, 'button.sign-in'), { what: 'the signed-out title bar' });
    await click(session, 'button.sign-in');
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => present(session, `${panel} input[type="email"]`), { what: 'the sign-in form' });
    await type(session, `${panel} input[type="email"]`, kAccount.email);
    await type(session, `${panel} input[type="password"]`, kAccount.password);
    await click(session, `${panel} button[type="submit"]`);
    await waitFor(async () => !(await present(session, 'button.sign-in')) && !(await present(session, panel)), {
      what: 'the signed-in shell',
      timeoutMs: 30000,
    });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'search.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens with the field focused, answers a query without matches, and closes on Escape', async () => {
    await press(session, CONTROL, SHIFT, 'H');
    await waitFor(() => present(session, kOverlay), { what: 'the search overlay' });
    await waitFor(
      () => session.run(`return document.activeElement?.getAttribute('aria-label') === 'Search history' && document.activeElement.tagName === 'INPUT'`),
      { what: 'the focused search field' },
    );

    await type(session, `${kOverlay} input[aria-label="Search history"]`, 'xylophone');
    await waitFor(async () => (await overlayText(session)).includes('No matches.'), { what: 'the empty result' });
    assert.doesNotMatch(await overlayText(session), /Semantic search unavailable/);

    await press(session, ESCAPE);
    await waitFor(async () => !(await present(session, kOverlay)), { what: 'the overlay closing' });
  });

  it('finds a saved message by an exact word and by its embedding, and opens its thread', async () => {
    const profile = await session.call('profiles_get_active');
    const conversationId = 'cccccccc-0000-4000-8000-000000000084';
    await session.call('create_conversation', { profileId: profile.id, id: conversationId, title: 'Budget planning' });
    await session.call('save_message', {
      id: 'dddddddd-0000-4000-8000-000000000084',
      conversationId,
      role: 'user',
      content: 'The quarterly report for Zanzibar is late',
      timestamp: Date.now(),
      provider: 'tavro',
    });
    // In the index as soon as the save answered.
    const exact = await session.call('search_conversations_fts', { profileId: profile.id, query: 'zanzibar' });
    assert.deepEqual(exact.map((hit) => hit.conversationId), [conversationId]);

    // The page's start embeds the new chunk through the stand-in.
    const before = (await control('GET', '/test/embedding-requests')).length;
    await session.refresh();
    await session.waitForApp();
    await waitFor(async () => (await session.call('conversation_embedding_backlog', { profileId: profile.id })).chunks === 0, {
      what: 'the chunk embedded',
      timeoutMs: 30000,
    });
    assert.ok((await control('GET', '/test/embedding-requests')).length > before, 'the page embedded the chunk');

    const openOverlay = async (query) => {
      await press(session, CONTROL, SHIFT, 'H');
      await waitFor(() => present(session, kOverlay), { what: 'the search overlay' });
      await type(session, `${kOverlay} input[aria-label="Search history"]`, query);
    };
    await openOverlay('Zanzibar');
    await waitFor(async () => (await overlayText(session)).includes('Budget planning'), { what: 'the exact hit' });
    await press(session, ESCAPE);
    await waitFor(async () => !(await present(session, kOverlay)), { what: 'the overlay closing' });

    // No word of this query is in the message: only the vector search can find it.
    await openOverlay('quarterlies reporting');
    await waitFor(
      () => session.run(`return [...document.querySelectorAll('.search-hit')].some((row) => row.textContent.includes('semantic'))`),
      { what: 'the semantic hit', timeoutMs: 30000 },
    );
    await click(session, `${kOverlay} .search-hit`);
    await waitFor(
      () => session.run(`return document.querySelector('.chat-screen[data-active="true"]')?.dataset.conversationId ?? null`).then((id) => id === conversationId),
      { what: "the hit's thread selected", timeoutMs: 30000 },
    );
  });
});
