// The organization's private model catalog answering 503 in the real window, signed in against the
// vendor stand-in whose private-models policy lists two models: the chat's model picker shows the
// policy's list with the degraded notice, and a private thread whose model is no longer listed is
// moved to the organization's model, stored with the conversation.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'cai@privatecatalog.test',
  password: 'a catalog that is down',
  user_id: 'user-cai',
  name: 'Cai Catalog',
  org_id: 'org-privatecatalog',
  org_name: 'Private Catalog',
};
const kPolicy = { mode: 'off', model_id: 'org/private-2', ordered_model_ids: ['org/private-2', 'org/private-3'], hide_model_picker: false };
const kDegraded = "Live private model catalog is unavailable. Showing your organization's configured models, which may be out of date.";
const kConversation = '9a9a9a9a-0000-4000-8000-00000000c187';

describe('a private model catalog that answers 503', () => {
  let driver;
  let session;
  let profileId;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/private-policy', { policy: kPolicy });
    // The catalog's one answer: the degraded list is kept for the cache's five minutes.
    await control('POST', '/test/script', { method: 'GET', path: '/publishers/tavro-private-models/models', status: 503, body: { detail: 'unavailable' } });
    driver = await Driver.start(freshEnv('private-catalog'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    await session.call('create_conversation', {
      profileId,
      id: kConversation,
      title: 'Private thread',
      selectedModel: 'org/vanished',
      selectedProvider: 'tavro-private',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    await control('POST', '/test/private-policy', { policy: { mode: 'off', hide_model_picker: false, ordered_model_ids: [] } }).catch(() => {});
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'private_catalog.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it("moves the thread off its vanished model to the organization's and shows the notice", async () => {
    const row = `.thread-row[data-thread-id="${kConversation}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the private thread', timeoutMs: 30000 });
    await session.run(`document.querySelector(arguments[0]).click()`, row);
    const stored = await waitFor(
      async () => {
        const conversation = await session.call('get_conversation', { profileId, id: kConversation });
        return conversation?.selected_model === 'org/private-2' ? conversation : null;
      },
      { what: "the thread moved to the organization's model", timeoutMs: 30000 },
    );
    assert.equal(stored.selected_provider, 'tavro-private');
    await waitFor(async () => (await session.run(`return document.querySelector('.model-picker-button')?.textContent ?? ''`)) === 'org/private-2', {
      what: 'the picker naming the model',
    });
    await session.click('.model-picker-button');
    const dropdown = await waitFor(() => session.run(`return document.querySelector('.model-picker-dropdown')?.textContent ?? null`), {
      what: 'the picker open',
    });
    assert.ok(dropdown.includes(kDegraded), dropdown);
    const names = await session.run(`return [...document.querySelectorAll('.model-picker-list .model-name')].map((n) => n.textContent)`);
    assert.deepEqual(names, ['org/private-2', 'org/private-3']);
    if (artifacts) await session.screenshot(path.join(artifacts, 'private_catalog_notice.png'));
  });
});
