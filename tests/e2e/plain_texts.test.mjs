// What the real window says when something fails, signed in against the vendor stand-in: Plugins for
// an agent the runtime does not offer, and a refresh the runtime drops; an agent sign-in whose file
// the runtime cannot read, with Retry showing the sign-in once the file is mended; a meeting that could not start for want of a sound server and notes
// regenerated with no transcript; a memory interceptor that cannot start, shown once as a notice of
// the page (no native box) and on its block. Each screen is read by the look review's page-text check
// too: no status with a body, no command name, no internal key.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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

const kAccount = {
  email: 'pia@plain.test',
  password: 'say it plainly',
  user_id: 'user-pia',
  name: 'Pia Plain',
  org_id: 'org-plain',
  org_name: 'Plain',
};
const kSettings = '.slide-panel[data-panel="settings"]';
const kMeetings = '.slide-panel[data-panel="meetings"]';
const kInterceptorTitle = 'Claude Memory Interceptor';
const kSoundServerBanner =
  'No sound server answered. Meeting capture records through the sound server (PulseAudio or PipeWire), so one must be running; start it, then start capture again.';

// The runtime this app started: the process running provider-runtime.mjs with this test's HOME.
function runtimePid(home) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (!args.some((arg) => arg.endsWith('provider-runtime.mjs'))) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) return Number(entry);
    } catch {
      // Gone while read.
    }
  }
  return null;
}

// Native windows of this display with this title (a GTK message box carries the app's title for it).
async function nativeWindows(title) {
  try {
    const { stdout } = await execFileAsync('xdotool', ['search', '--onlyvisible', '--name', title]);
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

describe('plain failure texts', () => {
  let driver;
  let session;
  let env;

  const text = (selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
  const openSection = async (id) => {
    if (!(await session.present(kSettings))) await session.click('button[aria-label="Settings"]');
    const entry = `${kSettings} .settings-nav-item[data-section="${id}"]`;
    await waitFor(() => session.present(entry), { what: `the ${id} entry`, timeoutMs: 30000 });
    await session.click(entry);
    await waitFor(() => session.present(`${kSettings} .settings-body[data-settings-section="${id}"]`), { what: `the ${id} section` });
  };
  const closeSettings = async () => {
    if (await session.present(kSettings)) await session.click(`${kSettings} button[aria-label="Close panel"]`);
    await waitFor(async () => !(await session.present(kSettings)), { what: 'the settings panel closed' });
  };
  const noRawTexts = async (where) => assert.deepEqual(await pageTexts(session), [], `${where}: raw texts shown`);

  before(async () => {
    env = freshEnv('plain-texts');
    // The interceptor watches ~/.claude/projects: a file where that folder's parent goes stops its start.
    writeFileSync(path.join(env.HOME, '.claude'), 'not a folder\n');
    // Codex's sign-in file is a FIFO nobody writes: the runtime cannot read who is signed in.
    mkdirSync(path.join(env.HOME, '.codex'));
    await execFileAsync('mkfifo', [path.join(env.HOME, '.codex', 'auth.json')]);
    await control('POST', '/test/accounts', kAccount);
    // The user's sound server is where PULSE_SERVER points: a socket nobody listens on.
    driver = await Driver.start({ ...env, PULSE_SERVER: `unix:${path.join(env.HOME, 'no-sound-server', 'native')}` });
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'plain_texts.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('shows an interceptor that cannot start as a notice of the page once, and on its block, with no native box', async () => {
    const notice = '[data-testid="interceptor-start-notice"]';
    await waitFor(() => session.present(notice), { what: 'the interceptor notice', timeoutMs: 90000 });
    const shown = await text(notice);
    assert.ok(shown.startsWith(kInterceptorTitle), shown);
    const sentence = shown.slice(kInterceptorTitle.length);
    assert.match(sentence, /^[A-Z].*\.$/);
    assert.deepEqual(await nativeWindows(kInterceptorTitle), []);
    await noRawTexts('the interceptor notice');
    // The notice takes no click from the page: Settings opens beside it.
    await openSection('indexing');
    await waitFor(async () => (await text('[data-testid="interceptor-start-failure"]')) === sentence, { what: 'the failure on the block' });
    await session.click(`${notice} button[aria-label="Dismiss"]`);
    await waitFor(async () => !(await session.present(notice)), { what: 'the notice dismissed' });
    await closeSettings();
    // The next start of this launch (after signing out and in again) fails the same way: the block
    // keeps saying so and the notice stays away. The start's call and its answer are watched on the
    // page's bridge, so the check runs once that start is over.
    await session.run(`
      window.__e2eStarts = { asked: [], answered: [] };
      document.addEventListener('tavro:ipc', (event) => {
        const [id, command] = String(event.detail).split('\\u0000');
        if (command === 'claude_memory_start') window.__e2eStarts.asked.push(id);
      }, true);
      document.addEventListener('tavro:ipc-reply', (event) => {
        const id = String(event.detail).split('\\u0000')[0];
        if (window.__e2eStarts.asked.includes(id)) window.__e2eStarts.answered.push(id);
      }, true);`);
    await openSection('general');
    const signOut = await waitFor(
      () =>
        session.run(
          `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((e) => e.textContent.trim() === 'Sign Out');
           b?.setAttribute('data-e2e-sign-out', '1');
           return b ? '[data-e2e-sign-out="1"]' : null;`,
          kSettings,
        ),
      { what: 'the Sign Out button' },
    );
    await session.click(signOut);
    await waitFor(async () => !(await session.present(kSettings)), { what: 'the settings panel closed after the sign-out' });
    // Signed out with the profile kept: the switcher's "Add account…" opens the sign-in form.
    await session.click('.profile-switcher-button');
    const entry = await waitFor(
      () =>
        session.run(
          `const e = [...document.querySelectorAll('.profile-switcher-footer button')].find((o) => o.textContent.trim() === 'Add account…');
           e?.setAttribute('data-e2e-again', '1');
           return e ? '[data-e2e-again="1"]' : null;`,
        ),
      { what: '"Add account…"' },
    );
    await session.click(entry);
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => session.present(`${panel} input[type="password"]`), { what: 'the sign-in form again' });
    if ((await session.run(`return document.querySelector(arguments[0]).value`, `${panel} input[type="email"]`)) === '') await session.typeInto(`${panel} input[type="email"]`, kAccount.email);
    await session.typeInto(`${panel} input[type="password"]`, kAccount.password);
    await session.click(`${panel} button[type="submit"]`);
    await waitFor(async () => (await session.run(`return window.__e2eStarts.answered.length`)) > 0, { what: 'the next start answered', timeoutMs: 60000 });
    await session.runAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    assert.equal(await session.present(notice), false);
    await openSection('indexing');
    assert.equal(await text('[data-testid="interceptor-start-failure"]'), sentence);
    assert.deepEqual(await nativeWindows(kInterceptorTitle), []);
    await noRawTexts('Search & Indexing');
    await closeSettings();
  });

  it('says Plugins are not available for an agent the runtime does not offer, and a refresh the runtime drops in a sentence', async () => {
    await openSection('plugins');
    const body = `${kSettings} .settings-body[data-settings-section="plugins"]`;
    const agents = await session.run(
      `return [...document.querySelectorAll(arguments[0] + ' [data-testid^="plugin-runtime-"]')].map((b) => ({ id: b.dataset.testid.slice('plugin-runtime-'.length), label: b.textContent.trim() }))`,
      body,
    );
    assert.ok(agents.length > 0, 'no agent to choose');
    const settled = () =>
      session.run(
        `const body = document.querySelector(arguments[0]);
         if (body.querySelector('[data-testid="plugins-not-offered"]')) return 'not offered';
         if (body.querySelector('[data-testid="plugins-load-error"]')) return 'error';
         // The empty list says "Loading … plugins…" until the runtime answers: not an answer yet.
         if (/^Loading /.test(body.querySelector('[data-testid="plugins-empty"]')?.textContent ?? '')) return null;
         return body.querySelector('[data-testid="plugin-list"], .plugin-list, [role="listbox"], [data-testid="plugins-empty"], [data-testid="plugin-card"]') ? 'listed' : null;`,
        body,
      );
    const notOffered = [];
    for (const agent of agents) {
      await session.click(`${body} [data-testid="plugin-runtime-${agent.id}"]`);
      await waitFor(async () => (await session.run(`return document.querySelector(arguments[0])?.getAttribute('aria-pressed')`, `${body} [data-testid="plugin-runtime-${agent.id}"]`)) === 'true', {
        what: `${agent.label} chosen`,
      });
      const state = await waitFor(settled, { what: `the plugins of ${agent.label}`, timeoutMs: 30000 });
      assert.notEqual(state, 'error', `${agent.label}: ${await text(`${body} [data-testid="plugins-load-error"]`)}`);
      if (state !== 'not offered') continue;
      notOffered.push(agent);
      assert.equal(await text(`${body} [data-testid="plugins-not-offered"]`), `Plugins for ${agent.label} are not available in this build.`);
      assert.equal(await session.present(`${body} [role="alert"]`), false);
      await noRawTexts(`Plugins for ${agent.label}`);
    }
    assert.ok(notOffered.length > 0, 'the runtime offers plugins for every agent: nothing here shows the sentence');

    // A refresh whose runtime dies under it: stopped, so the call waits, then killed, so the call fails.
    // An agent without accounts of its own: one with them asks for a sign-in the runtime cannot check.
    const agent = notOffered.find((entry) => entry.id === 'gemini') ?? notOffered[0];
    await session.click(`${body} [data-testid="plugin-runtime-${agent.id}"]`);
    await waitFor(() => session.present(`${body} [data-testid="plugins-not-offered"]`), { what: 'the sentence again' });
    const pid = await waitFor(() => runtimePid(env.HOME), { what: 'the runtime process' });
    process.kill(pid, 'SIGSTOP');
    try {
      const refreshed = await session.run(
        `const button = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Refresh');
         button?.click();
         return button !== undefined;`,
        body,
      );
      assert.ok(refreshed, 'the section has its Refresh button');
    } finally {
      process.kill(pid, 'SIGKILL');
    }
    const error = `${body} [data-testid="plugins-load-error"]`;
    await waitFor(() => session.present(error), { what: 'the refresh failure', timeoutMs: 30000 });
    assert.equal(await text(`${error} strong`), ['claude-code', 'codex'].includes(agent.id) ? "Sign in to load this account's plugins" : "Couldn't refresh plugins. Try again.");
    assert.equal(await session.present(`${body} [data-testid="plugins-not-offered"]`), false);
    await noRawTexts('a failed plugins refresh');
    // Once the runtime is back, Try again reads the agent as before.
    await waitFor(() => runtimePid(env.HOME) !== null && runtimePid(env.HOME) !== pid, { what: 'the runtime restarted', timeoutMs: 60000 });
    await waitFor(
      async () => {
        if (await session.present(`${body} [data-testid="plugins-not-offered"]`)) return true;
        await session.run(`[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Try again')?.click()`, error);
        return false;
      },
      { what: 'the sentence after Try again', timeoutMs: 60000, intervalMs: 2000 },
    );
  });

  it('says "Could not check sign-in" with Retry for a sign-in the runtime cannot read, and shows it once mended', async () => {
    await openSection('agent');
    const row = '[data-testid="agent-account-row-codex-default"]';
    await waitFor(() => session.present(row), { what: 'the Codex sign-in row', timeoutMs: 30000 });
    const state = () => text(`${row} .agent-account-state`);
    await waitFor(async () => (await state())?.includes('Could not check sign-in'), { what: 'the failed check', timeoutMs: 60000 });
    assert.doesNotMatch(await state(), /checking…/);
    const retry = '[data-testid="agent-account-retry-codex-default"]';
    assert.equal(await text(retry), 'Retry');
    await noRawTexts('the agent accounts');
    // Mended: the file Codex writes at a ChatGPT sign-in, its id token naming the account and plan.
    const auth = path.join(env.HOME, '.codex', 'auth.json');
    const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
    const idToken = [part({ alg: 'RS256' }), part({ email: 'pia.codex@plain.test', 'https://api.openai.com/auth': { chatgpt_plan_type: 'plus' } }), 'c2ln'].join('.');
    rmSync(auth);
    writeFileSync(auth, JSON.stringify({ auth_mode: 'chatgpt', OPENAI_API_KEY: null, tokens: { id_token: idToken, access_token: 'at-plain', refresh_token: 'rt-plain', account_id: 'acct-plain' }, last_refresh: new Date().toISOString() }));
    await session.click(retry);
    await waitFor(async () => (await state())?.includes('Signed in'), { what: 'the sign-in after Retry', timeoutMs: 60000 });
    assert.ok((await text(row)).includes('pia.codex@plain.test'), await text(row));
    assert.ok((await state()).includes(' · Plus'), await state());
    assert.equal(await session.present(retry), false);
    await noRawTexts('the mended sign-in');
    await closeSettings();
  });

  // A refused start leaves no meeting (the meeting is made after Continue, one that never captured is
  // deleted): its reason stays in the banner, in its own sentence.
  it('shows a meeting start the sound server refused in its sentence, and leaves no meeting', async () => {
    await session.click('button[data-panel-button="meetings"]');
    await waitFor(() => session.present(`${kMeetings} .meetings-panel`), { what: 'the meetings panel' });
    const rows = () => session.run(`return document.querySelectorAll(arguments[0]).length`, `${kMeetings} .meeting-row`);
    const before = await rows();
    await session.click(`${kMeetings} button[aria-label="Start capture"]`);
    await waitFor(() => session.present('.audio-priming-dialog'), { what: 'the acknowledgment' });
    await session.run(`[...document.querySelectorAll('.audio-priming-dialog button')].find((b) => b.textContent.trim() === 'Continue')?.click()`);
    const banner = `${kMeetings} .meeting-error`;
    await waitFor(async () => (await text(banner))?.includes(kSoundServerBanner), { what: 'the refusal banner', timeoutMs: 20000 });
    await noRawTexts('the refused meeting start');
    // The banner comes with the refusal, while the meeting made for the start is still listed: it
    // is deleted after. The start is over once its button takes a press again.
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.disabled === false`, `${kMeetings} button[aria-label="Start capture"]`), {
      what: 'the start over',
      timeoutMs: 20000,
    });
    assert.equal(await rows(), before);
    await session.click(`${kMeetings} button[aria-label="Dismiss error"]`);
  });
});
