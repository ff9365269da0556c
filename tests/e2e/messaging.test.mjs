// The Messaging settings section in the real window, signed in against the vendor stand-in: a
// Telegram start with a token is refused by the backend (it has no bridge kinds) and the refusal
// shows under the Telegram card only; nothing runs afterwards. Then the Agent section's worktree
// housekeeping previews what it would do to an agent worktree in a git repository the test made.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'messaging@acme.test',
  password: 'messaging horse battery',
  user_id: 'user-messaging',
  name: 'Mia Messaging',
  org_id: 'org-messaging',
  org_name: 'Messaging Org',
};
const kCtrl = '\uE009';
const kPanel = '.slide-panel[data-panel="settings"]';

const control = standInControl(vendor);

const selected = (session) => session.run(`return document.querySelector('.settings-nav-item[aria-current="page"]')?.dataset.section ?? null`);
const cardText = (session, platform, selector) =>
  session.run(`return document.querySelector('${kPanel} [data-platform="${platform}"] ${selector}')?.textContent ?? null`);

// git with an identity of its own, never the caller's repository or configuration.
const git = (cwd, ...args) =>
  execFileSync('git', ['-c', 'user.name=Sweep Test', '-c', 'user.email=sweep@acme.test', '-c', 'init.defaultBranch=main', ...args], {
    cwd,
    env: Object.fromEntries(Object.entries({ ...process.env, GIT_CONFIG_NOSYSTEM: '1' }).filter(([name]) => !['GIT_DIR', 'GIT_WORK_TREE', 'GIT_INDEX_FILE'].includes(name))),
    stdio: ['ignore', 'pipe', 'pipe'],
  });

describe('the Messaging section', () => {
  let driver;
  let session;
  let env;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    env = freshEnv('messaging');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'messaging.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('shows the refusal of a Telegram start under that card', async () => {
    await waitFor(
      async () => {
        if (await session.present(`${kPanel} .settings-nav`)) return true;
        await session.press(kCtrl, ',');
        return false;
      },
      { what: 'the settings panel from Ctrl+,', intervalMs: 2000, timeoutMs: 30000 },
    );
    await session.click(`.settings-nav-item[data-section="messaging"]`);
    await waitFor(async () => (await selected(session)) === 'messaging', { what: 'the Messaging section' });
    assert.equal(await session.run(`return document.querySelector('${kPanel} [data-platform="telegram"] input').type`), 'password');

    await session.typeInto(`${kPanel} [data-platform="telegram"] input`, '123456:not-a-real-bot-token');
    await session.click(`${kPanel} [data-platform="telegram"] button`);
    await waitFor(async () => (await cardText(session, 'telegram', '[role="alert"]')) === 'Unknown or disabled platform: telegram', {
      what: 'the refusal under the Telegram card',
    });
    assert.equal(await cardText(session, 'discord', '[role="alert"]'), null);
    assert.equal(await cardText(session, 'whatsapp', '[role="alert"]'), null);
    assert.equal(await cardText(session, 'telegram', 'button'), 'Start');

    // The backend agrees: nothing runs for the signed-in profile.
    assert.deepEqual(await session.call('messaging_status_all', {}), []);
    const qr = await session.invoke('messaging_whatsapp_qr', {});
    assert.deepEqual(qr, { kind: 'reject', value: 'WhatsApp feature not enabled' });
  });

  it("previews the pruning of an idle agent worktree's build folder and changes nothing", async () => {
    const repo = path.join(env.HOME, 'projects', 'sweep-repo');
    mkdirSync(repo, { recursive: true });
    writeFileSync(path.join(repo, 'README.md'), '# sweep\n');
    git(repo, 'init', '-q');
    git(repo, 'add', 'README.md');
    git(repo, 'commit', '-q', '-m', 'first');
    const worktree = path.join(repo, '.worktrees', 'agent-5e5e5e5e');
    git(repo, 'worktree', 'add', '-q', '-b', 'feature/agent-5e5e5e5e', worktree);
    const modules = path.join(worktree, 'node_modules');
    mkdirSync(modules);
    writeFileSync(path.join(modules, 'index.js'), 'x'.repeat(4096));
    // Untouched for three days: past the 48 h idle and 6 h busy defaults.
    const threeDaysAgo = Date.now() - 3 * 24 * 3_600_000;
    for (const entry of [path.join(modules, 'index.js'), modules]) utimesSync(entry, threeDaysAgo / 1000, threeDaysAgo / 1000);
    const profileId = (await session.call('profiles_get_active')).id;
    const threadId = '5e5e5e5e-0000-4000-8000-00000000beef';
    await session.call('create_agent_conversation', {
      profileId,
      id: threadId,
      title: 'Sweep agent',
      agentType: 'claude-code',
      agentCwd: worktree,
      projectRoot: repo,
      agentSessionId: null,
      agentMetadata: null,
    });
    // The thread has been idle as long: it was made three days ago.
    execFileSync('sqlite3', [
      path.join(env.XDG_DATA_HOME, 'ai.tavro.desktop', 'chat.db'),
      `PRAGMA busy_timeout = 10000; UPDATE conversations SET created_at = ${Math.round(threeDaysAgo)} WHERE id = '${threadId}';`,
    ]);

    await session.click(`.settings-nav-item[data-section="agent"]`);
    await waitFor(async () => (await selected(session)) === 'agent', { what: 'the Agent section' });
    const block = `${kPanel} [data-testid="worktree-housekeeping"]`;
    await waitFor(() => session.present(block), { what: 'the housekeeping block' });
    // Pressed again only while it stays off: a block above that loads late can move it under the press.
    await waitFor(
      async () => {
        if (await session.run(`return document.querySelector('${block} input[data-field="enabled"]').checked`)) return true;
        await session.click(`${block} input[data-field="enabled"]`);
        return false;
      },
      { what: 'the switch on', intervalMs: 1000 },
    );
    await session.run(
      `[...document.querySelectorAll('${block} .housekeeping-actions button')].find((b) => b.textContent === 'Preview').click()`,
    );
    const decision = await waitFor(
      () => session.run(`return document.querySelector('${block} li[data-decision="' + arguments[0] + '"]')?.textContent ?? null`, worktree),
      { what: "the worktree's decision", timeoutMs: 30000 },
    );
    assert.match(decision, /Build folders pruned \(preview\)/);
    assert.match(decision, /live thread idle 7[12]h; build folders untouched for 6h or more/);
    assert.ok(
      await session.run(`return [...document.querySelectorAll('${block} .housekeeping-repository')].some((row) => row.dataset.repository === arguments[0])`, repo),
      'the repository is listed',
    );
    // A preview deletes nothing.
    assert.ok(existsSync(path.join(modules, 'index.js')));
  });
});
