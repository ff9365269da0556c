// The Passwords settings section in the real window on the vendor stand-in's passwords service:
// create the vault from the locked view, the recovery key, a Kraken entry saved and opened again,
// the organization's employee offered as an agent, two fields granted to an agent entered by hand, Lock and unlock,
// the backend's session shown again after leaving the section, the hosted agent's access (shared, a
// changed key trusted, an invalid key refused), an account with no vault, a sign-out elsewhere
// locking the section, and neither the password nor a value in what the service received.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const control = standInControl(process.env.TAVRO_E2E_VENDOR_ORIGIN);

const kAccount = {
  email: 'vera@passwords.test',
  password: 'a vault of her own',
  user_id: 'user-vera',
  name: 'Vera Lind',
  org_id: 'org-passwords',
  org_name: 'Passwords',
};
const kMasterPassword = 'Juniper-Harbor-73-Quill!';
const kKeyValue = 'kraken-key-e2e-5b81';
const kSecretValue = 'kraken-secret-e2e-c94d';
const kSection = '.settings-body[data-settings-section="keys"]';
// An account of this file's own at the passwords service; "desktop" is given back after.
const kPasswordsAccount = 'passwords-section-e2e';
const kAgentLine = `${kSection} [data-testid="passwords-agent-access"]`;
const kShared = 'The hosted Desktop MCP agent can read and write your vaults';

const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
     if (!button) return false; button.click(); return true;`,
    `${scope} button`,
    label,
  );
const sectionText = (session) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kSection);
// Sets a React-controlled input or select the way typing does.
const setValue = (session, selector, value) =>
  session.run(
    `const el = document.querySelector(arguments[0]);
     if (!el) return false;
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
     return true;`,
    selector,
    value,
  );
async function press(session, scope, label, what) {
  await waitFor(() => clickButton(session, scope, label), { what, timeoutMs: 30000 });
}

describe('the Passwords section', () => {
  let driver;
  let session;
  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/passwords/account', { name: kPasswordsAccount });
    await control('POST', '/test/employees', { employees: [{ id: 'd0d0d0d0-0000-4000-8000-00000000e2e0', skill_slug: 'scout', name: 'Scout', mode: 'job' }] });
    driver = await Driver.start(freshEnv('passwords'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });
  after(async () => {
    await control('POST', '/test/passwords/account', { name: 'desktop' });
    await session?.close();
    driver?.stop();
    if (artifacts && driver) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(path.join(artifacts, 'passwords-driver-output.log'), driver.output.join(''));
    }
  });

  it('creates the vault, saves a Kraken entry, grants two fields, locks and unlocks', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('[data-testid="settings-section-keys"]'), { what: 'the Passwords entry', timeoutMs: 30000 });
    await session.click('[data-testid="settings-section-keys"]');
    // No vault account yet: the section asks the service first and opens on "Create your vault",
    // with no unlock tried and no error shown.
    await waitFor(() => session.present(`${kSection} #vault-new-password`), { what: 'Create your vault', timeoutMs: 30000 });
    assert.match(await sectionText(session), /Create your vault/);
    assert.equal(await session.present(`${kSection} #vault-password`), false, 'no unlock offered');
    assert.equal(await session.present(`${kSection} [role="alert"]`), false, 'no error box');
    await setValue(session, `${kSection} #vault-new-password`, kMasterPassword);
    await setValue(session, `${kSection} #vault-confirm-password`, kMasterPassword);
    await press(session, kSection, 'Create vault', 'the create button');

    const key = await waitFor(
      () => session.run(`return document.querySelector('[data-testid="passwords-recovery-key"]')?.textContent ?? null`),
      { what: 'the recovery key', timeoutMs: 60000 },
    );
    assert.equal(key.length, 64);
    // The one-time key lies inside the viewport and holds the focus.
    const sight = await waitFor(
      async () => {
        const seen = await session.run(
          `const key = document.querySelector('[data-testid="passwords-recovery-key"]');
           const box = key.getBoundingClientRect();
           return { focused: document.activeElement === key, inside: box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0 };`,
        );
        return seen.focused && seen.inside ? seen : null;
      },
      { what: 'the recovery key in sight and focused' },
    );
    assert.deepEqual(sight, { focused: true, inside: true });
    const agentText = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, kAgentLine);
    await waitFor(async () => (await agentText()).includes(kShared), { what: 'the agent line after setup', timeoutMs: 30000 });
    // The clipboard may refuse under the test's X server: the button then stays "Copy".
    await press(session, kSection, 'Copy', 'Copy');
    await press(session, kSection, 'I have saved it', 'I have saved it');
    await waitFor(async () => !(await session.present('[data-testid="passwords-recovery-key"]')), { what: 'the notice gone' });

    await press(session, kSection, 'New entry', 'New entry');
    await waitFor(() => setValue(session, `${kSection} .vault-editor select`, 'kraken'), { what: 'the template list' });
    await waitFor(
      async () => (await session.run(`return document.querySelectorAll(arguments[0]).length`, `${kSection} input[aria-label="Field value"]`)) === 2,
      { what: 'the Kraken rows' },
    );
    await session.run(
      `const values = document.querySelectorAll(arguments[0]);
       const set = (el, value) => { Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value); el.dispatchEvent(new Event('input', { bubbles: true })); };
       set(values[0], arguments[1]); set(values[1], arguments[2]);`,
      `${kSection} input[aria-label="Field value"]`,
      kKeyValue,
      kSecretValue,
    );
    await press(session, kSection, 'Save entry', 'Save entry');
    await waitFor(async () => (await sectionText(session)).includes('Saved vault entry and filled the binding references.'), {
      what: 'the saved entry',
      timeoutMs: 30000,
    });
    const countLine = () => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, `${kSection} .vault-header .vault-hint`);
    await waitFor(async () => (await countLine()) === '1 entry · unlocked this session', { what: 'the count after the save' });

    // Open it again from the list.
    await session.run(`document.querySelector(arguments[0]).click()`, `${kSection} .vault-entry`);
    await waitFor(async () => (await sectionText(session)).includes('Edit vault entry'), { what: 'the opened entry', timeoutMs: 30000 });

    // Grant both fields to an agent typed by hand.
    await press(session, kSection, 'Grant access', 'Grant access');
    // The organization's employees are offered beside the skills.
    await waitFor(
      () => session.run(`return [...document.querySelectorAll(arguments[0])].some((o) => o.value === 'agent:scout' && o.textContent === 'Scout')`, `${kSection} select[aria-label="Agent"] optgroup[label="Your agents"] option`),
      { what: 'the employee among the agents', timeoutMs: 30000 },
    );
    await waitFor(() => setValue(session, `${kSection} select[aria-label="Agent"]`, '__manual__'), { what: 'the agent list' });
    await waitFor(() => setValue(session, `${kSection} input[aria-label="Agent id"]`, 'agent:e2e-helper'), { what: 'the agent id' });
    const itemId = await session.run(`return document.querySelector(arguments[0]).options[1].value`, `${kSection} select[aria-label="Credential"]`);
    await setValue(session, `${kSection} select[aria-label="Credential"]`, itemId);
    await waitFor(async () => (await sectionText(session)).includes('agent:e2e-helper will receive these from Kraken:'), {
      what: 'the fields to grant',
      timeoutMs: 30000,
    });
    await press(session, `${kSection} .vault-grant`, 'Grant access', 'the grant');
    await waitFor(() => session.present(`${kSection} [data-testid="passwords-binding"]`), { what: 'the binding card', timeoutMs: 30000 });
    assert.match(await sectionText(session), /agent:e2e-helper/);

    // Lock, unlock, and the entry is there. Opened afresh, the section of an account with a vault
    // offers the unlock.
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock');
    await waitFor(() => session.present(`${kSection} #vault-password`), { what: 'the locked view' });
    await session.click('[data-testid="settings-section-general"]');
    await waitFor(async () => !(await session.present(kSection)), { what: 'the other section' });
    await session.click('[data-testid="settings-section-keys"]');
    await waitFor(() => session.present(`${kSection} #vault-password`), { what: 'the unlock of an account with a vault', timeoutMs: 30000 });
    assert.equal(await session.present(`${kSection} #vault-new-password`), false);
    assert.equal(await session.present(`${kSection} [role="alert"]`), false);
    await setValue(session, `${kSection} #vault-password`, kMasterPassword);
    await press(session, kSection, 'Unlock vault', 'Unlock vault');
    await waitFor(async () => (await sectionText(session)).includes('Kraken credential'), { what: 'the entry after unlock', timeoutMs: 60000 });
    await waitFor(async () => (await agentText()).includes(kShared), { what: 'the agent line after unlock', timeoutMs: 30000 });

    // Another section and back: the backend is still unlocked, and so is the section, with Lock.
    await session.click('[data-testid="settings-section-general"]');
    await waitFor(async () => !(await session.present(kSection)), { what: 'the other section' });
    await session.click('[data-testid="settings-section-keys"]');
    await waitFor(async () => (await sectionText(session)).includes('Kraken credential'), { what: 'the entries shown again', timeoutMs: 30000 });
    assert.equal(await session.present(`${kSection} #vault-password`), false);
    const state = await session.call('get_passwords_session_state');
    assert.equal(state.unlocked, true);
    const vaultId = state.vaults[0].vaultId;
    // Lock really locks the backend: an entry read is refused.
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock after coming back');
    await waitFor(() => session.present(`${kSection} #vault-password`), { what: 'the locked view' });
    const refused = await session.invoke('get_passwords_item', { vaultId, itemId });
    assert.equal(refused.kind, 'reject');
    assert.match(JSON.stringify(refused.value), /Unlock Tavro Passwords first/);

    const unlockAgain = async (what) => {
      await waitFor(() => session.present(`${kSection} #vault-password`), { what: `the locked view before ${what}` });
      await setValue(session, `${kSection} #vault-password`, kMasterPassword);
      await press(session, kSection, 'Unlock vault', `Unlock vault (${what})`);
    };

    // A new vault: its reply says the agent shares it too.
    await unlockAgain('the new vault');
    await press(session, `${kSection} .vault-header`, 'New vault', 'New vault');
    await waitFor(() => setValue(session, `${kSection} input[placeholder="Work credentials"]`, 'Second'), { what: 'the vault name' });
    await press(session, `${kSection} .vault-form`, 'Create vault', 'Create vault');
    await waitFor(async () => (await sectionText(session)).includes('Created vault "Second".'), { what: 'the new vault', timeoutMs: 30000 });
    assert.match(await agentText(), new RegExp(kShared));

    // The service names another key: refused, then trusted after the question, and the next unlock
    // gives every vault to the new key.
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock before the key change');
    await control('POST', '/test/passwords/faults', { account: kPasswordsAccount, agent_key_changed: true });
    await unlockAgain('the key change');
    await waitFor(async () => (await agentText()).includes("key changed since it was first seen"), { what: 'the refusal', timeoutMs: 60000 });
    await press(session, kAgentLine, 'Trust the new agent key', 'Trust the new agent key');
    await press(session, '[role="alertdialog"]', 'Trust the new key', 'the confirmation');
    await waitFor(async () => (await sectionText(session)).includes('The new agent key will be trusted the next time you unlock the vault.'), {
      what: 'the reset',
      timeoutMs: 30000,
    });
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock after the reset');
    await unlockAgain('the new key');
    await waitFor(async () => (await agentText()).includes(kShared), { what: 'the new key shared', timeoutMs: 60000 });
    const agent = await control('GET', `/test/passwords/agent?account=${kPasswordsAccount}`);
    assert.equal(agent.opens_every_vault, true, 'every vault sealed to the new key');

    // A key that is no public key at all: refused, and no reset is offered.
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock before the zero key');
    await control('POST', '/test/passwords/faults', { account: kPasswordsAccount, agent_key: 'zero' });
    await unlockAgain('the zero key');
    await waitFor(async () => (await agentText()).includes('not a valid public key'), { what: 'the invalid key refused', timeoutMs: 60000 });
    assert.equal(await clickButton(session, kAgentLine, 'Trust the new agent key'), false);
    await control('POST', '/test/passwords/faults', { account: kPasswordsAccount, agent_key: 'own' });

    // An account whose vaults are gone: unlocked without vaults, with the message and Lock.
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock before the vaults go');
    await control('POST', '/test/passwords/faults', { account: kPasswordsAccount, drop_vaults: true });
    await unlockAgain('no vault');
    await waitFor(async () => (await sectionText(session)).includes('No vaults are available for this account.'), { what: 'the no-vault view', timeoutMs: 60000 });
    assert.equal((await session.call('get_passwords_session_state')).unlocked, true);
    await press(session, `${kSection} .vault-header`, 'Lock', 'Lock without vaults');
    await waitFor(() => session.present(`${kSection} #vault-password`), { what: 'locked without vaults' });
    assert.equal((await session.call('get_passwords_session_state')).unlocked, false);
    await unlockAgain('no vault, before the sign-out');
    await waitFor(async () => (await sectionText(session)).includes('No vaults are available for this account.'), { what: 'unlocked again', timeoutMs: 60000 });

    // A sign-out elsewhere ends the backend session, and the section shows the locked view at once.
    const signedOut = await session.invoke('clear_token', {});
    assert.equal(signedOut.kind, 'resolve', JSON.stringify(signedOut.value));
    await waitFor(() => session.present(`${kSection} #vault-password`), {
      what: 'the section locked after the sign-out',
      timeoutMs: 30000,
    });

    const bodies = (await control('GET', '/test/passwords/bodies')).join('\n');
    for (const secret of [kMasterPassword, kKeyValue, kSecretValue]) assert.equal(bodies.includes(secret), false, `the service received ${secret}`);
    // Nor did the app's own output (its log and whatever it printed).
    const output = driver.output.join('');
    for (const secret of [kMasterPassword, kKeyValue, kSecretValue]) assert.equal(output.includes(secret), false, `the app printed ${secret}`);
  });
});

// A recovery key kept on screen when the unlock after the setup fails, and the accounts-from-vault
// import of two logins, each in a window of its own on an account of its own.
describe('the recovery key and the accounts import', () => {
  const kOwner = { email: 'ines@passwords.test', password: 'the keeper', user_id: 'user-ines', name: 'Ines Roth', org_id: 'org-keep', org_name: 'Keep' };
  const kLogins = [
    { email: 'ana@import.test', password: 'import-pass-ana-71', user_id: 'user-ana', name: 'Ana Import', org_id: 'org-ana', org_name: 'Ana Team' },
    { email: 'ben@import.test', password: 'import-pass-ben-29', user_id: 'user-ben', name: 'Ben Import', org_id: 'org-ben', org_name: 'Ben Team' },
  ];
  const kImportAccount = 'passwords-import-e2e';
  let driver;
  let session;
  before(async () => {
    await control('POST', '/test/accounts', kOwner);
    for (const login of kLogins) await control('POST', '/test/accounts', login);
    // The import signs the two logins in at the vendor: as the vendor does, that leaves this window's
    // own session open. Were it ended, whichever request of the window came next (a list it polls, the
    // calendar) would meet it, and the sign-out that follows would lock the vault in mid-import.
    await control('POST', '/test/keep-sessions', { keep: true });
    await control('POST', '/test/passwords/account', { name: kImportAccount });
    driver = await Driver.start(freshEnv('passwords-import'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kOwner);
    // This window's token stays this account's even after the import signs the two logins in.
    const current = await control('GET', '/test/session');
    await control('POST', '/test/passwords/bind', { token: current.access_token, name: kImportAccount });
  });
  after(async () => {
    await control('POST', '/test/passwords/account', { name: 'desktop' });
    await control('POST', '/test/keep-sessions', { keep: false });
    await session?.close();
    driver?.stop();
    if (artifacts && driver) {
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(path.join(artifacts, 'passwords-import-driver-output.log'), driver.output.join(''));
    }
  });

  it('keeps the recovery key through the unlock and refuses a second setup', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('[data-testid="settings-section-keys"]'), { what: 'the Passwords entry', timeoutMs: 30000 });
    await session.click('[data-testid="settings-section-keys"]');
    await waitFor(() => session.present(`${kSection} #vault-new-password`), { what: 'Create your vault', timeoutMs: 30000 });
    // The unlock that follows the setup fails: the setup's reply holds the key's only copy.
    await control('POST', '/test/script', { method: 'GET', path: '/publishers/tavro-passwords/account/secrets', status: 503, body: { error: 'busy' } });
    await setValue(session, `${kSection} #vault-new-password`, kMasterPassword);
    await setValue(session, `${kSection} #vault-confirm-password`, kMasterPassword);
    await press(session, kSection, 'Create vault', 'the create button');
    const key = await waitFor(
      () => session.run(`return document.querySelector('[data-testid="passwords-recovery-key"]')?.textContent ?? null`),
      { what: 'the kept recovery key', timeoutMs: 60000 },
    );
    assert.match(await sectionText(session), /Vault created\. Save your recovery key, then unlock your vault\./);
    assert.equal(await session.present(`${kSection} #vault-new-password`), false, 'no second setup offered');
    assert.equal(await session.present(`${kSection} #vault-password`), true, 'unlock mode');

    await setValue(session, `${kSection} #vault-password`, kMasterPassword);
    await press(session, kSection, 'Unlock vault', 'the unlock after the setup');
    await waitFor(async () => (await sectionText(session)).includes('Vault unlocked for this desktop session.'), { what: 'unlocked', timeoutMs: 60000 });
    assert.equal(await session.run(`return document.querySelector('[data-testid="passwords-recovery-key"]')?.textContent ?? null`), key);
    await press(session, kSection, 'I have saved it', 'I have saved it');
    await waitFor(async () => !(await session.present('[data-testid="passwords-recovery-key"]')), { what: 'the key dropped' });

    const again = await session.invoke('setup_passwords_vault', { request: { masterPassword: kMasterPassword, displayName: '', vaultName: 'Twice' } });
    assert.equal(again.kind, 'reject');
    assert.match(JSON.stringify(again.value), /409/);
    assert.match(JSON.stringify(again.value), /account exists/);
  });

  it('imports two logins from the vault, keeps the section unlocked, and Close locks', async () => {
    const state = await session.call('get_passwords_session_state');
    assert.equal(state.unlocked, true);
    const vaultId = state.vaults[0].vaultId;
    for (const login of kLogins) {
      await session.call('save_passwords_api_credential', {
        request: { vaultId, itemId: null, title: login.name, serviceName: '', fields: [{ name: 'email', value: login.email }, { name: 'password', value: login.password }] },
      });
    }
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:profiles:add-from-vault'))`);
    const dialog = '[data-testid="vault-account-import"]';
    await waitFor(() => session.present(`${dialog} input[type="password"]`), { what: 'the import dialog', timeoutMs: 30000 });
    await setValue(session, `${dialog} input[type="password"]`, kMasterPassword);
    await press(session, dialog, 'Unlock vault', 'the dialog unlock');
    await waitFor(
      async () => (await session.run(`return document.querySelectorAll(arguments[0]).length`, `${dialog} li[data-item-id] input[type="checkbox"]`)) === 2,
      { what: 'the two logins', timeoutMs: 60000 },
    );
    await session.run(`for (const box of document.querySelectorAll(arguments[0])) box.click();`, `${dialog} li[data-item-id] input[type="checkbox"]`);
    await press(session, dialog, 'Add 2 selected', 'Add 2 selected');
    await waitFor(
      async () => (await session.run(`return [...document.querySelectorAll(arguments[0])].filter((li) => li.textContent.includes('Ready ·')).length`, `${dialog} li[data-item-id]`)) === 2,
      { what: 'both accounts provisioned', timeoutMs: 90000 },
    );
    assert.equal((await session.call('get_passwords_session_state')).unlocked, true, 'the vault session outlived both imports');
    await press(session, dialog, 'Close', 'Close');
    await waitFor(async () => !(await session.present(dialog)), { what: 'the dialog closed' });
    await waitFor(async () => (await session.call('get_passwords_session_state')).unlocked === false, { what: 'Close locked the vault' });

    // No vault at all: the dialog says so.
    await control('POST', '/test/passwords/faults', { account: kImportAccount, drop_vaults: true });
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:profiles:add-from-vault'))`);
    await waitFor(() => session.present(`${dialog} input[type="password"]`), { what: 'the import dialog again', timeoutMs: 30000 });
    await setValue(session, `${dialog} input[type="password"]`, kMasterPassword);
    await press(session, dialog, 'Unlock vault', 'the dialog unlock without vaults');
    await waitFor(
      async () => (await session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, dialog)).includes('No vaults are available for this account.'),
      { what: 'the no-vault message', timeoutMs: 60000 },
    );
    await press(session, dialog, 'Close', 'Close without vaults');
    await waitFor(async () => (await session.call('get_passwords_session_state')).unlocked === false, { what: 'locked again' });

    const output = driver.output.join('');
    for (const secret of [kMasterPassword, ...kLogins.map((login) => login.password)]) assert.equal(output.includes(secret), false, `the app printed ${secret}`);
    const bodies = (await control('GET', '/test/passwords/bodies')).join('\n');
    assert.equal(bodies.includes(kMasterPassword), false);
  });
});
