// An employee's credentials in the real window, against the vendor stand-in's employees and its
// passwords service: an employee edited onto Codex signs in with ChatGPT (the device code shown
// while the sign-in is pending) and its proposal is applied once although the first apply's reply
// is lost, then read back; a publisher credential is previewed, created, sent
// to Passwords, approved there and applied from the Passwords section's "Publisher credentials";
// a Slack connector is verified live (a revoked token first), stored in the employee's own vault,
// approved and attached, and read back.
// A browser of the test's own writes down the addresses the app opens.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'cora@credentials.test',
  password: 'keys never pass the page',
  user_id: 'user-cora',
  name: 'Cora Keys',
  org_id: 'org-credentials',
  org_name: 'Credentials',
};
// One managed employee on Tavro Models for every flow (each employee a file adds lengthens every
// sidebar of the group): granted one operation of a publisher that takes a BYOK header.
const kScout = {
  id: 'c0dec0de-0000-4000-8000-00000000c0de',
  skill_slug: 'codex-scout',
  name: 'Codex Scout',
  mode: 'job',
  organization_id: kAccount.org_id,
  active_revision_id: 'rev-scout-1',
  tool_refs: [{ kind: 'publisher', publisher_slug: 'acme-data', operation_id: 'get_quotes' }],
};
const kPublisher = {
  id: 'pub-acme-data',
  slug: 'acme-data',
  name: 'Acme Data',
  description: 'Market quotes',
  allowed_passthrough_headers: ['X-Acme-Key'],
};
const kMasterPassword = 'Cobalt-Lantern-58-Wren!';
// The stand-in's Slack verify knows this one token (EmployeesModel::kGoodSlackToken).
const kGoodSlackToken = 'xoxb-stand-in-good-token';
const kBadSlackToken = 'xoxb-revoked-e2e-token';
const kDialog = '[role="dialog"]';
const kConnectors = '[data-testid="employee-connectors"]';
const kPanel = '[data-testid="model-credential-setup"]';
const kSection = '.settings-body[data-settings-section="keys"]';
const kPublisherBlock = '[data-testid="passwords-publisher-credentials"]';

// A browser that writes down what it was asked to open.
function registerBrowser(env) {
  const opened = path.join(env.HOME, 'opened.txt');
  const program = path.join(env.HOME, 'browser.sh');
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(program, 0o755);
  const applications = path.join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    path.join(applications, 'e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${program} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  writeFileSync(
    path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\nx-scheme-handler/http=e2e-browser.desktop\n',
  );
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

const clickButton = (session, scope, label) =>
  session.run(
    `const button = [...document.querySelectorAll(arguments[0])].find((b) => b.textContent.trim() === arguments[1] && !b.disabled);
     if (!button) return false; button.click(); return true;`,
    `${scope} button`,
    label,
  );
async function press(session, scope, label) {
  await waitFor(() => clickButton(session, scope, label), { what: `the "${label}" button`, timeoutMs: 30000 });
}
// "More actions" → "Edit", once the detail has loaded (the entry is disabled until then).
async function openEditor(session) {
  const trigger = '.employee-detail button[aria-label="More actions"]';
  await waitFor(() => session.present(trigger), { what: 'the "More actions" menu', timeoutMs: 30000 });
  await waitFor(
    async () => {
      if (!(await session.present('[role="menu"]'))) await session.click(trigger);
      return session.run(
        `const item = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find((entry) => entry.textContent.trim() === 'Edit');
         if (!item || item.hasAttribute('data-disabled')) return false; item.click(); return true;`,
      );
    },
    { what: 'the "Edit" entry', timeoutMs: 30000 },
  );
}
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
const textOf = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? ''`, selector);
const writesTo = async (pattern) => (await control('GET', '/test/employees/writes')).filter((write) => pattern.test(write.target));
const appliedCount = async (proposalId) => (await control('GET', `/test/employees/applied?proposal_id=${encodeURIComponent(proposalId)}`)).count;

describe("an employee's credentials", () => {
  let driver;
  let session;
  let opened;
  let switchedAccount = false;
  let appLog = '';

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', { employees: [kScout] });
    await control('POST', '/test/publishers', { publishers: [kPublisher], connections: [] });
    const env = freshEnv('credentials');
    appLog = path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
    opened = registerBrowser(env);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee-credentials.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    if (switchedAccount) await control('POST', '/test/passwords/account', { name: 'desktop' });
  });

  it("moves an employee to Codex through a ChatGPT sign-in, applied once and read back", async () => {
    // The sign-in connects at its second read, so the code stays on screen for one poll.
    await control('POST', '/test/employees/approve', { sign_in_polls: 2 });
    const row = `.employees-section .employee-row[aria-label^="Open ${kScout.name},"]`;
    await waitFor(() => session.present(row), { what: 'the employee in the sidebar', timeoutMs: 60000 });
    await session.run(`document.querySelector(arguments[0]).click()`, row);
    await openEditor(session);
    await waitFor(() => session.present(`${kDialog} .employee-model select`), { what: 'the employee editor', timeoutMs: 30000 });
    // The stand-in's managed record has no instruction files: the edit gives it its SKILL.md.
    await session.typeInto(`${kDialog} textarea`, 'Review the pull requests each morning.');
    await waitFor(() => setValue(session, `${kDialog} .employee-model select`, 'codex'), { what: 'the provider list' });
    await session.setControls(
      `const radio = [...document.querySelectorAll('[role="dialog"] input[name="codex-auth"]')][0];
       if (!radio) return false; if (!radio.checked) radio.click(); return radio.checked;`,
      'the ChatGPT subscription',
    );
    await waitFor(() => setValue(session, `${kDialog} .employee-model input[placeholder="e.g. gpt-5.3-codex"]`, 'gpt-5.3-codex'), { what: 'the model id' });
    // The first apply is applied but its reply is lost: the page sends it again under the same key.
    await control('POST', '/test/employees', { lose_next_apply_reply: true });
    await press(session, kDialog, 'Continue to approval');

    await waitFor(() => session.present(kPanel), { what: 'the model-credential setup', timeoutMs: 60000 });
    await press(session, kPanel, 'Sign in with ChatGPT');
    const code = await waitFor(
      async () => {
        const shown = /enter this code: (TAVR-\d{4})/.exec(await textOf(session, kPanel));
        return shown === null ? null : shown[1];
      },
      { what: 'the device code', timeoutMs: 30000 },
    );
    assert.match(code, /^TAVR-\d{4}$/);
    await waitFor(async () => (await textOf(session, kPanel)).includes('The ChatGPT sign-in is bound and verified on the live deployment.'), {
      what: 'the verified binding',
      timeoutMs: 60000,
    });
    assert.ok(
      opened().some((url) => url.endsWith('/test/chatgpt-device')),
      `the sign-in page was opened: ${JSON.stringify(opened())}`,
    );

    const [proposal] = await writesTo(new RegExp(`/deployments/${kScout.id}/model-credential/proposals$`));
    assert.ok(proposal, 'a model-credential proposal was created');
    const sent = JSON.parse(proposal.body);
    assert.equal(sent.operation, 'configure');
    assert.equal(sent.auth_method, 'chatgpt_subscription');
    assert.equal(sent.model_id, 'gpt-5.3-codex');
    assert.equal(sent.expected_active_revision_id, kScout.active_revision_id);
    assert.match(sent.oauth_connection_id, /^chatgpt-connection-\d+$/);
    assert.equal(sent.secret_ref, null);
    const applies = await writesTo(new RegExp(`/deployments/${kScout.id}/model-credential/proposals/[^/]+/apply$`));
    assert.equal(applies.length, 2, 'the apply whose reply was lost was sent again');
    assert.equal(applies[1].target, applies[0].target);
    const proposalId = /\/proposals\/([^/]+)\/apply$/.exec(applies[0].target)[1];
    assert.equal(await appliedCount(proposalId), 1, 'the stand-in applied it once');
    await press(session, kPanel, 'Done');
    await waitFor(async () => !(await session.present(kDialog)), { what: 'the editor closed' });
  });

  it('applies a publisher credential approved in Passwords and reads it back', async () => {
    await session.click('button[aria-label="Settings"]');
    await waitFor(() => session.present('[data-testid="settings-section-keys"]'), { what: 'the Passwords entry', timeoutMs: 30000 });
    await session.click('[data-testid="settings-section-keys"]');
    await waitFor(() => session.present(`${kSection} #publisher-credentials-choice`), { what: 'the publisher credentials block', timeoutMs: 60000 });
    await waitFor(() => session.run(`return [...document.querySelectorAll('#publisher-credentials-choice option')].some((o) => o.value === arguments[0])`, kScout.id), {
      what: 'the managed employee offered',
      timeoutMs: 30000,
    });
    await setValue(session, `${kSection} #publisher-credentials-choice`, kScout.id);
    const publisherSelect = `${kPublisherBlock} label select:not(#publisher-credentials-choice)`;
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' option')].some((o) => o.value === 'acme-data' && !o.disabled)`, publisherSelect), {
      what: 'the granted publisher',
      timeoutMs: 60000,
    });
    await setValue(session, publisherSelect, 'acme-data');
    const block = () => textOf(session, kPublisherBlock);
    await waitFor(async () => (await block()).includes('Adds a scoped reference'), { what: 'the add decision' });

    await press(session, kPublisherBlock, 'Preview binding');
    await waitFor(async () => (await block()).includes('Preview loaded from Tavro Cloud. No Employee authority has changed yet.'), { what: 'the preview', timeoutMs: 30000 });
    await press(session, kPublisherBlock, 'Bind: create proposal');
    await waitFor(async () => (await block()).includes('Proposal created. Continue in Passwords to select and approve the secret field.'), {
      what: 'the proposal',
      timeoutMs: 30000,
    });
    assert.match(await block(), /Requested fields: ACME_DATA_CREDENTIAL/);
    await press(session, kPublisherBlock, 'Open Tavro Passwords');
    await waitFor(async () => (await block()).includes('Opened Passwords with 1 revision-bound field.'), { what: 'the Passwords setup', timeoutMs: 30000 });
    const setupBody = (await writesTo(/\/managed-agent-secrets\/setups$/)).map((write) => JSON.parse(write.body)).find((body) => body.deployment_id === kScout.id);
    assert.ok(setupBody, 'a secrets setup for the employee');
    assert.equal(setupBody.deployment_id, kScout.id);
    assert.match(setupBody.publisher_credential_proposal_id, /^pcp-\d+$/);
    assert.ok(
      opened().some((url) => url.includes('/test/passwords-setup/')),
      `the Passwords setup was opened: ${JSON.stringify(opened())}`,
    );

    // Before the custodian approves, the refresh waits; the approval maps the field.
    await press(session, kPublisherBlock, 'Refresh and apply');
    await waitFor(async () => (await block()).includes('This Passwords review has not started yet. Open Passwords, finish the review, then refresh.'), {
      what: 'the review not started',
      timeoutMs: 30000,
    });
    const approval = await control('POST', '/test/employees/approve', {});
    assert.equal(approval.status, 'approved');
    await press(session, kPublisherBlock, 'Refresh and apply');
    const verified = await waitFor(
      async () => {
        const text = await block();
        return text.includes('Verified on revision') || text.includes('Could not') || text.includes('read-back does not show') ? text : null;
      },
      { what: 'the applied credential', timeoutMs: 60000 },
    );
    assert.match(verified, /Verified on revision rev-\d+: acme-data → X-Acme-Key; publisher tool refs are preserved exactly/);

    const proposalId = setupBody.publisher_credential_proposal_id;
    const applies = await writesTo(new RegExp(`/credentials/proposals/${proposalId}/apply$`));
    assert.equal(applies.length, 1);
    assert.deepEqual(JSON.parse(applies[0].body), {
      secret_resolution_result_id: approval.result_id,
      effective_mapping: approval.effective_mapping.map((entry) => ({
        environment_name: entry.environment_name,
        vault_id: entry.vault_id,
        item_id: entry.item_id,
        field: entry.field,
        ref_uri: entry.ref_uri,
        field_group: entry.field_group,
      })),
    });
    assert.equal(await appliedCount(proposalId), 1);
  });

  it('attaches a Slack connector through the live verify and the Passwords approval', async () => {
    // The typed token is stored in the employee's own vault, which wants an unlocked vault session: of a
    // passwords account of this file's own, so that the Passwords test keeps the default one vault-less.
    await control('POST', '/test/passwords/account', { name: 'credentials-e2e' });
    switchedAccount = true;
    await session.click('[data-testid="settings-section-keys"]');
    // No vault account yet: the section opens on "Create your vault".
    await waitFor(() => session.present(`${kSection} #vault-new-password`), { what: 'Create your vault', timeoutMs: 30000 });
    await setValue(session, `${kSection} #vault-new-password`, kMasterPassword);
    await setValue(session, `${kSection} #vault-confirm-password`, kMasterPassword);
    await press(session, kSection, 'Create vault');
    await waitFor(() => session.present('[data-testid="passwords-recovery-key"]'), { what: 'the recovery key', timeoutMs: 60000 });
    await press(session, kSection, 'I have saved it');
    await waitFor(async () => !(await session.present('[data-testid="passwords-recovery-key"]')), { what: 'the notice gone' });

    await session.click('[data-testid="settings-section-connectors"]');
    await waitFor(() => session.present(`${kConnectors} select`), { what: 'the connectors list', timeoutMs: 60000 });
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' select option')].some((o) => o.value === arguments[1])`, kConnectors, kScout.id), {
      what: 'the employee offered',
      timeoutMs: 30000,
    });
    await setValue(session, `${kConnectors} select`, kScout.id);
    await press(session, kConnectors, 'Slack');
    const token = `${kConnectors} input[placeholder="xoxb-..."]`;
    await waitFor(() => setValue(session, token, kBadSlackToken), { what: 'the bot token field', timeoutMs: 30000 });
    await session.setControls(
      `const radio = [...document.querySelectorAll(arguments[0] + ' input[name="slack-mode"]')][1];
       if (!radio) return false; if (!radio.checked) radio.click(); return radio.checked;`,
      'unrestricted Slack access',
      kConnectors,
    );
    const section = () => textOf(session, kConnectors);
    await press(session, kConnectors, 'Verify and continue');
    await waitFor(async () => (await section()).includes('The provider rejected these credentials: invalid_auth.'), { what: 'the rejected token', timeoutMs: 30000 });
    await setValue(session, token, kGoodSlackToken);
    await press(session, kConnectors, 'Verify and continue');
    await waitFor(async () => (await section()).includes('Verified as tavro-bot in Stand-in Workspace.'), { what: 'the verified identity', timeoutMs: 30000 });
    await press(session, kConnectors, 'Request approval');
    await waitFor(async () => (await section()).includes('Status: pending'), { what: 'the approval step', timeoutMs: 60000 });
    assert.ok(
      opened().some((url) => url.includes('/test/passwords-setup/')),
      `the Passwords setup was opened: ${JSON.stringify(opened())}`,
    );

    const approval = await control('POST', '/test/employees/approve', {});
    assert.equal(approval.deployment_id, kScout.id);
    assert.deepEqual(
      approval.effective_mapping.map((entry) => entry.environment_name),
      ['SLACK_BOT_TOKEN'],
    );
    await press(session, kConnectors, 'Refresh and apply');
    const done = await waitFor(
      async () => {
        const text = await section();
        return text.includes('Slack is attached.') || text.includes('read-back does not show') || text.includes('could not') ? text : null;
      },
      { what: 'the attached connector', timeoutMs: 60000 },
    );
    assert.match(done, /Slack is attached\. Tavro provisions the inbound webhook route automatically\./);

    // The employee was given the connector's tool ref, then the approved reference.
    const patches = (await writesTo(new RegExp(`^PATCH /publishers/tavro-agent/deployments/${kScout.id}/managed$`))).map((write) => JSON.parse(write.body));
    const attachBody = patches.find((body) => body.secret_resolution_result_id !== undefined);
    assert.ok(attachBody, JSON.stringify(patches));
    assert.equal(attachBody.secret_resolution_result_id, approval.result_id);
    assert.equal(attachBody.agent_identity_id, approval.agent_identity_id);
    assert.deepEqual(attachBody.credentials, [
      { name: 'SLACK_BOT_TOKEN', ref_uri: approval.effective_mapping[0].ref_uri, binding: 'reference_env', binding_target: 'SLACK_BOT_TOKEN', kind: 'api_key' },
    ]);
    assert.ok(attachBody.tool_refs.some((ref) => ref.kind === 'connector' && ref.connector_ref === 'slack'), JSON.stringify(attachBody.tool_refs));
    // The typed token went to the verify call only: neither the employee's writes nor Passwords saw it.
    const writes = (await control('GET', '/test/employees/writes')).filter((write) => !write.target.endsWith('/verify'));
    const everything = JSON.stringify(writes) + (await control('GET', '/test/passwords/bodies')).join('\n');
    assert.equal(everything.includes(kGoodSlackToken), false);
    // Nor did the app's log or the window's storage keep it.
    assert.ok(existsSync(appLog), `the app writes its log at ${appLog}`);
    assert.equal(readFileSync(appLog, 'utf8').includes(kGoodSlackToken), false);
    const stored = await session.run(
      `const all = []; for (let i = 0; i < localStorage.length; i++) { const key = localStorage.key(i); all.push(key, localStorage.getItem(key)); }
       for (let i = 0; i < sessionStorage.length; i++) { const key = sessionStorage.key(i); all.push(key, sessionStorage.getItem(key)); }
       return all.join(' ');`,
    );
    assert.equal(stored.includes(kGoodSlackToken), false);
    assert.equal(stored.includes(kBadSlackToken), false);
    const verifies = (await control('GET', '/test/requests')).filter((request) => request.path === '/publishers/tavro-cloud/connectors/slack/verify');
    assert.equal(verifies.length, 2);
  });
});
