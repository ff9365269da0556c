// Agent accounts in the real window with the real runtime and the pinned Codex CLI: Add account opens
// the CLI's own sign-in in a terminal with the new account's folder (a stand-in terminal on PATH
// records what it was asked to run, since the sign-in itself needs OpenAI's service), the CLI signing
// in there shows the account signed in; Remove signs it out and deletes its folder; removing the
// built-in Codex entry signs the machine's Codex out, as the CLI itself then says.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';
import { pageTexts } from './look_kit.mjs';

const execFileAsync = promisify(execFile);
const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
assert.ok(process.env.TAVRO_TEST_PG_PORT, 'run under scripts/with-postgres (scripts/test does)');
const control = standInControl(vendor);

const kAccount = { email: 'ada@accounts.test', password: 'two sign-ins', user_id: 'user-ada', name: 'Ada Accounts', org_id: 'org-accounts', org_name: 'Accounts' };
const kSettings = '.slide-panel[data-panel="settings"]';
const kDialog = '.agent-account-dialog';
const kCliBin = path.resolve('tests/agents/cli-tools/node_modules/.bin');

describe('agent accounts', () => {
  let driver;
  let session;
  let env;
  let records;

  const text = (selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
  const codex = (args, codexHome, input) =>
    new Promise((resolve) => {
      const child = execFile(path.join(kCliBin, 'codex'), args, { env: { ...env, ...(codexHome ? { CODEX_HOME: codexHome } : {}) }, timeout: 60000 }, (error, stdout, stderr) =>
        resolve(`${stdout}${stderr}`),
      );
      if (input !== undefined) child.stdin.end(input);
    });
  const clickButton = (within, label) =>
    session.run(
      `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent.trim() === arguments[1] && !e.disabled);
       if (!b) return false;
       b.click();
       return true;`,
      within,
      label,
    );
  const launches = () => readdirSync(records).filter((name) => name.endsWith('.json')).sort();

  before(async () => {
    env = freshEnv('agent-accounts');
    // The terminal the runtime opens the sign-in in: records its arguments and the account folder.
    const terminalBin = path.join(env.HOME, 'terminal-bin');
    records = path.join(env.HOME, 'terminal-records');
    mkdirSync(terminalBin, { recursive: true });
    mkdirSync(records, { recursive: true });
    writeFileSync(
      path.join(terminalBin, 'x-terminal-emulator'),
      `#!/bin/sh
out="${records}/$(date +%s%N).json"
{ printf '{"CODEX_HOME":"%s","argv":[' "$CODEX_HOME"; sep=''; for a in "$@"; do printf '%s"%s"' "$sep" "$a"; sep=','; done; printf ']}'; } > "$out.part"
mv "$out.part" "$out"
`,
    );
    chmodSync(path.join(terminalBin, 'x-terminal-emulator'), 0o755);
    env.PATH = `${terminalBin}:${kCliBin}:${env.PATH}`;
    // The machine's own Codex sign-in, made by the CLI with a key.
    await codex(['login', '--with-api-key'], null, 'sk-proj-machine-key\n');
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.click('button[aria-label="Settings"]');
    const entry = `${kSettings} .settings-nav-item[data-section="agent"]`;
    await waitFor(() => session.present(entry), { what: 'the agent entry', timeoutMs: 30000 });
    await session.click(entry);
    await waitFor(() => session.present(`${kSettings} [data-testid="agent-accounts"]`), { what: 'the agent accounts' });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_accounts.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('adds a Codex account whose sign-in opens in a terminal with its own folder, and removes it with its folder', async () => {
    const opened = await session.run(
      `const h = [...document.querySelectorAll('[data-testid="agent-accounts"] h4')].find((e) => e.textContent.startsWith('Codex'));
       h?.querySelector('button')?.click();
       return Boolean(h);`,
    );
    assert.ok(opened, 'the Codex header');
    await waitFor(() => session.present(kDialog), { what: 'the add-account dialog' });
    assert.ok(await clickButton(kDialog, 'Sign in'), 'Sign in takes a press');
    await waitFor(async () => (await text(kDialog))?.includes('Waiting for the sign-in to finish in the Terminal window that just opened.'), { what: 'the waiting text' });
    await waitFor(() => launches().length === 1, { what: 'the terminal opened', timeoutMs: 30000 });
    const launch = JSON.parse(readFileSync(path.join(records, launches()[0]), 'utf8'));
    const match = /\/\.tavro\/agent-accounts\/([0-9a-f]{16})\/codex$/.exec(launch.CODEX_HOME);
    assert.ok(match && launch.CODEX_HOME.startsWith(env.HOME), launch.CODEX_HOME);
    const id = match[1];
    assert.deepEqual(launch.argv, ['-e', realpathSync(path.join(kCliBin, 'codex')), 'login']);
    assert.ok(existsSync(launch.CODEX_HOME), 'the account folder was made first');

    // The sign-in finishing in that terminal: the CLI writes it into the account's folder.
    await codex(['login', '--with-api-key'], launch.CODEX_HOME, 'sk-proj-account-key\n');
    await waitFor(async () => (await text(kDialog))?.includes('Signed in as an account the agent did not name.'), { what: 'the signed-in result', timeoutMs: 30000 });
    assert.ok(await clickButton(kDialog, 'Done'));
    const row = `[data-testid="agent-account-row-codex-${id}"]`;
    await waitFor(async () => (await text(`${row} .agent-account-state`))?.includes('Signed in'), { what: 'the signed-in row' });
    assert.ok((await text(row)).includes(`agent-accounts/${id.slice(0, 4)}…/codex`), await text(row));
    assert.deepEqual(await pageTexts(session), []);

    await session.click(`[data-testid="agent-account-remove-codex-${id}"]`);
    assert.ok((await text(row)).includes("Sign out and delete this account's folder and the agent's transcripts in it?"));
    await session.click(`[data-testid="agent-account-confirm-remove-codex-${id}"]`);
    await waitFor(async () => !(await session.present(row)), { what: 'the row gone', timeoutMs: 60000 });
    assert.equal(existsSync(path.join(env.HOME, '.tavro', 'agent-accounts', id)), false);
    // The machine's own sign-in was not touched.
    assert.match(await codex(['login', 'status']), /API key configured/);
  });

  it("removing the built-in Codex entry signs the machine's Codex out", async () => {
    const row = '[data-testid="agent-account-row-codex-default"]';
    await waitFor(async () => (await text(`${row} .agent-account-state`))?.includes('Signed in'), { what: 'the machine sign-in', timeoutMs: 30000 });
    await session.click('[data-testid="agent-account-remove-codex-default"]');
    assert.ok((await text(row)).includes('Sign Codex out on this computer, in the terminal too?'), await text(row));
    await session.click('[data-testid="agent-account-confirm-remove-codex-default"]');
    await waitFor(async () => (await text(`${row} .agent-account-state`))?.includes('Sign-in needed'), { what: 'the machine signed out', timeoutMs: 60000 });
    assert.match(await codex(['login', 'status']), /Not logged in/);
    assert.equal(await session.present(`${row} [role="alert"]`), false);
  });
});
