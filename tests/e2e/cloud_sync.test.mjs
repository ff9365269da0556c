// History sync and the database panel in the real window, signed in against the vendor stand-in
// whose hosted databases live on the real PostgreSQL of scripts/with-postgres: the first run
// provisions "speech-text" / "production" / "tavro_desktop_history" (through a database that is
// not ready at first), "Sync Now" after a chat turn pushes the conversation and its messages into
// the remote database, "Wipe" waits for the exact name and leaves sync off, and "/database" opens
// the panel (as "tavro:open-panel" does) whose Copy puts the connection string on the clipboard and in no log line.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const execFileAsync = promisify(execFile);
const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
assert.ok(process.env.TAVRO_TEST_PG_PORT, 'run under scripts/with-postgres (scripts/test does)');
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'syd@cloud-sync.test',
  password: 'mirror my history',
  user_id: 'user-syd',
  name: 'Syd Sync',
  org_id: 'org-cloud-sync',
  org_name: 'Cloud Sync',
};
const kConversation = '5e5e5e5e-0000-4000-8000-00000000c10d';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kSection = '.slide-panel[data-panel="settings"]';
const kPanel = '.slide-panel[data-panel="database"]';
const kDatabase = 'tavro_desktop_history';

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };

function filesUnder(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) found.push(...filesUnder(full));
    else if (entry.isFile()) found.push(full);
  }
  return found;
}

// The X clipboard as another program sees it.
async function clipboardText() {
  const { stdout } = await execFileAsync('python3', ['-c', 'import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get(), end="")']);
  return stdout;
}

describe('history sync and the database panel', () => {
  let env;
  let driver;
  let session;
  let profileId;

  const text = (selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
  const disabled = (selector) => session.run(`return document.querySelector(arguments[0])?.disabled ?? null`, selector);
  const appSettings = async () => {
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    return (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
  };
  const remoteCount = async (sql) => {
    const destination = (await appSettings()).historySyncDestinations[profileId];
    const result = await session.call('claude_memory_run_sql', { profileId, ...destination, query: sql, readOnly: true });
    return Number(result.rows[0][0]);
  };
  const setValue = (selector, value) =>
    session.run(
      `const input = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
      selector,
      value,
    );

  before(async () => {
    env = freshEnv('cloud-sync');
    await control('POST', '/test/accounts', kAccount);
    // The new database answers "database not ready" three times before it serves queries.
    await control('POST', '/test/tavro-db', { not_ready: 3 });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    const project = path.join(env.HOME, 'synced');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kConversation, title: 'Synced chat', projectRoot: project });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'cloud_sync.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('provisions the destination on the first scheduled run, waiting for the database', async () => {
    const settings = await waitFor(
      async () => {
        const app = await appSettings();
        return typeof app.historySyncLastSyncedAt === 'number' ? app : null;
      },
      { what: 'the first scheduled run', timeoutMs: 90000 },
    );
    const model = await control('GET', '/test/tavro-db');
    const project = model.projects.find((entry) => entry.name === 'speech-text');
    assert.ok(project, JSON.stringify(model));
    assert.equal(project.owner, kAccount.email, 'made by the signed-in account');
    const branch = project.branches.find((entry) => entry.name === 'production');
    assert.deepEqual(branch.databases, [kDatabase]);
    assert.deepEqual(settings.historySyncDestinations[profileId], { projectId: project.id, branchId: branch.id, databaseName: kDatabase });
    assert.ok(model.queries >= 4, `the readiness wait retried (${model.queries} queries)`);
  });

  it('"Sync Now" after a chat turn pushes the conversation and its messages', async () => {
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat on screen', timeoutMs: 30000 });
    await control('POST', '/test/chat-answers', { chunks: sse(content('Mirrored answer.'), done) });
    await session.typeInto(`${kScreen} textarea`, 'Please mirror this');
    await session.press(ENTER);
    await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: kConversation, limit: 100 });
        return rows.some((row) => row.role === 'assistant' && row.content.includes('Mirrored answer.'));
      },
      { what: 'the stored reply', timeoutMs: 60000 },
    );

    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSection} .settings-nav-item[data-section="sync"]`), { what: 'the Cloud Sync entry', timeoutMs: 30000 });
    await session.click(`${kSection} .settings-nav-item[data-section="sync"]`);
    await waitFor(() => session.present('[data-testid="cloud-sync-now"]'), { what: 'the Cloud Sync section' });
    if (artifacts) await session.screenshot(path.join(artifacts, 'cloud_sync_section.png')).catch(() => {});
    // A scheduled run may be in flight: "Sync Now" then reports zeros; the next one counts.
    let message = null;
    for (let attempt = 0; attempt < 5 && !/^Pushed [1-9]\d*, /.test(message ?? ''); attempt += 1) {
      await waitFor(async () => (await disabled('[data-testid="cloud-sync-now"]')) === false, { what: 'Sync Now enabled', timeoutMs: 60000 });
      await session.click('[data-testid="cloud-sync-now"]');
      message = await waitFor(
        async () => {
          const shown = await text('[data-testid="cloud-sync-message"]');
          const idle = (await disabled('[data-testid="cloud-sync-now"]')) === false;
          return idle && shown !== null ? shown : null;
        },
        { what: 'the manual run', timeoutMs: 60000 },
      );
    }
    assert.match(message, /^Pushed [1-9]\d*, pulled \d+, backfilled \d+, queued 0\.$/);
    assert.equal(await remoteCount(`SELECT count(*) FROM tavro_desktop.conversations WHERE id = '${kConversation}'`), 1);
    assert.ok((await remoteCount(`SELECT count(*) FROM tavro_desktop.messages WHERE conversation_id = '${kConversation}'`)) >= 2);
  });

  it('"Wipe" waits for the exact database name, wipes and leaves sync off', async () => {
    for (const typed of ['', 'Tavro_desktop_history', `${kDatabase} `]) {
      await setValue('[data-testid="cloud-sync-wipe-input"]', typed);
      assert.equal(await disabled('[data-testid="cloud-sync-wipe"]'), true, `"${typed}" enables Wipe`);
    }
    await setValue('[data-testid="cloud-sync-wipe-input"]', kDatabase);
    await waitFor(async () => (await disabled('[data-testid="cloud-sync-wipe"]')) === false, { what: 'Wipe enabled' });
    await session.click('[data-testid="cloud-sync-wipe"]');
    assert.equal(
      await waitFor(
        async () => {
          const shown = await text('[data-testid="cloud-sync-message"]');
          return shown?.startsWith('Remote') ? shown : null;
        },
        { what: 'the wipe', timeoutMs: 60000 },
      ),
      'Remote history copy wiped. Cloud sync is off — re-enable it to upload a fresh copy.',
    );
    const app = await appSettings();
    assert.equal(app.historySyncEnabled, false);
    assert.equal(app.historySyncLastSyncedAt, null);
    assert.equal(await remoteCount(`SELECT count(*) FROM tavro_desktop.conversations`), 0);
    assert.equal(await disabled('[data-testid="cloud-sync-now"]'), true);
  });

  it('"/database" opens the panel, and Copy puts the connection string on the clipboard only', async () => {
    await session.run(`document.querySelector('.slide-panel button[aria-label="Close panel"]')?.click()`);
    await waitFor(async () => !(await session.present(kSection)), { what: 'the settings closed' });
    // Asked by event, the panel opens as well.
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'database' }))`);
    await waitFor(() => session.present(`${kPanel} .database-panel-header`), { what: 'the panel asked by event', timeoutMs: 30000 });
    await session.run(`document.querySelector('.slide-panel button[aria-label="Close panel"]')?.click()`);
    await waitFor(async () => !(await session.present(kPanel)), { what: 'the database panel closed' });
    await session.typeInto(`${kScreen} textarea`, '/database ');
    await session.press(ENTER);
    await waitFor(() => session.present(kPanel), { what: 'the database panel', timeoutMs: 30000 });
    const projectRow = await waitFor(
      () =>
        session.run(
          `return [...document.querySelectorAll(arguments[0] + ' [data-project-id]')].find((row) => row.querySelector('.database-row-name')?.textContent === 'speech-text')?.dataset.projectId ?? null`,
          kPanel,
        ),
      { what: 'the speech-text project', timeoutMs: 30000 },
    );
    await session.click(`${kPanel} [data-project-id="${projectRow}"] > .database-row`);
    const branchId = await waitFor(
      () =>
        session.run(
          `return [...document.querySelectorAll(arguments[0] + ' [data-branch-id]')].find((row) => row.querySelector('.database-row-name')?.textContent === 'production')?.dataset.branchId ?? null`,
          kPanel,
        ),
      { what: 'the production branch' },
    );
    await session.click(`${kPanel} [data-branch-id="${branchId}"] > .database-row`);
    await waitFor(() => session.present(`${kPanel} [data-database-name="${kDatabase}"]`), { what: 'the history database', timeoutMs: 30000 });
    if (artifacts) await session.screenshot(path.join(artifacts, 'cloud_sync_database_panel.png')).catch(() => {});

    const { access_token: token } = await control('GET', '/test/session');
    const reply = await fetch(`${vendor}/publishers/tavro-db/projects/${projectRow}/connection_uri?branch_id=${branchId}`, {
      headers: { authorization: `Bearer ${token}` },
    });
    const uri = (await reply.json()).data.uri;
    assert.match(uri, /^postgresql:\/\/[^:]+:[^@]+@/);
    await session.click(`${kPanel} [data-branch-id="${branchId}"] button[aria-label="Copy connection string"]`);
    await waitFor(async () => (await text(`${kPanel} .database-panel-notice`)) === 'Copied!', { what: '"Copied!"' });
    assert.equal(await waitFor(async () => ((await clipboardText()) === uri ? uri : null), { what: 'the URI on the clipboard' }), uri);
    assert.equal(await session.run(`return document.body.innerText.includes(arguments[0])`, uri), false);

    // No log line, store or console output carries the string or its password.
    const password = decodeURIComponent(uri.match(/^postgresql:\/\/[^:]+:([^@]+)@/)[1]);
    const dataDir = path.join(env.XDG_DATA_HOME, 'ai.tavro.desktop');
    const holding = filesUnder(dataDir).filter((file) => statSync(file).size > 0 && readFileSync(file).includes(password));
    assert.deepEqual(holding, []);
    assert.equal(driver.output.join('').includes(password), false, 'the app printed the password');
  });
});
