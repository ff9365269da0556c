// Skills end to end: the skills panel lists the stand-in's catalogue, installs a skill into the user
// skills folder (its payload files included), runs it into an open terminal pane (the prompt shows
// in the backend's screen), and uninstalls it again.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);

const kAccount = {
  email: 'skills@acme.test',
  password: 'skills horse battery',
  user_id: 'user-skills-e2e',
  name: 'Sky Skills',
  org_id: 'org-skills',
  org_name: 'Skills Org',
};
const kFreshEnv = freshEnv('skills');
const skillsDir = path.join(kFreshEnv.XDG_CONFIG_HOME, 'tavro', 'skills');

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
const present = (session, selector) => session.run(`return document.querySelector(arguments[0]) !== null`, selector);
// Clicks the button of a skill row whose text is `label`.
const clickRowButton = (session, slug, label) =>
  session.run(
    `const row = document.querySelector('.skills-row[data-skill="' + arguments[0] + '"]');
     const button = row && [...row.querySelectorAll('button')].find((b) => b.textContent === arguments[1]);
     if (!button || button.disabled) return false;
     button.click();
     return true;`,
    slug,
    label,
  );

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

async function screenText(session, profileId, bufferId) {
  const snapshot = await call(session, 'terminal_grid_snapshot', { profileId, bufferId });
  const { rows, cols, cells } = snapshot.payload;
  const lines = [];
  for (let row = 0; row < rows; row++) {
    let line = '';
    for (const cell of cells.slice(row * cols, row * cols + cols)) {
      if (cell.width !== 0) line += cell.ch === 0 ? ' ' : String.fromCodePoint(cell.ch);
    }
    lines.push(line.trimEnd());
  }
  return lines.join('\n');
}

describe('skills', () => {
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
    if (process.env.TAVRO_E2E_SKILLS_DEBUG) console.log(driver?.output.join('').slice(-6000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'skills.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('installs a catalogue skill, runs it into a terminal pane and removes it', async () => {
    const profileId = (await call(session, 'profiles_get_active', {})).id;
    // A shell in its own folder first: selected, it is the active thread (with a project root) the
    // skill runs into. The page lists the backend's buffers when it starts.
    const created = await call(session, 'terminal_create_buffer', {
      profileId,
      request: { title: 'Skill target', cliKind: null, launchMode: 'normal', resume: false, inferCliKind: true, cwd: kFreshEnv.HOME, cols: 100, rows: 28 },
    });
    const bufferId = created.id;
    await session.refresh();
    await session.waitForApp();
    const rowTitle = `.thread-row[data-thread-id="${bufferId}"] button.thread-title`;
    await waitFor(() => present(session, rowTitle), { what: 'the terminal thread row', timeoutMs: 30000 });
    await click(session, rowTitle);
    await waitFor(() => present(session, `.pane-view[data-thread-id="${bufferId}"] .terminal-screen .xterm`), {
      what: 'the terminal pane',
      timeoutMs: 30000,
    });

    await click(session, 'button[aria-label="Skills"]');
    await waitFor(() => present(session, '.skills-row[data-kind="catalog"][data-skill="pdf-tools"]'), {
      what: 'the catalogue row',
      timeoutMs: 30000,
    });
    // The built-in creator comes with the panel.
    await waitFor(() => existsSync(path.join(skillsDir, 'tavro-skill-creator', 'SKILL.md')), { what: 'the skill creator', timeoutMs: 30000 });

    assert.ok(await clickRowButton(session, 'pdf-tools', 'Install'));
    await waitFor(() => present(session, '.skills-row[data-kind="installed"][data-skill="pdf-tools"]'), {
      what: 'the installed row',
      timeoutMs: 30000,
    });
    const folder = path.join(skillsDir, 'pdf-tools');
    assert.match(readFileSync(path.join(folder, 'SKILL.md'), 'utf8'), /^---\nname: pdf-tools\n/);
    assert.match(readFileSync(path.join(folder, 'scripts', 'extract.py'), 'utf8'), /^import sys\n/);
    assert.equal(readFileSync(path.join(folder, 'reference.md'), 'utf8'), '# Reference\n\nPages are numbered from 1.\n');
    const state = JSON.parse(readFileSync(path.join(folder, '.tavro-sync.json'), 'utf8'));
    assert.equal(state.upstreamSourceUrl, 'tavro-skills:pdf-tools');
    assert.deepEqual(Object.keys(state.managedFiles).sort(), ['SKILL.md', 'reference.md', 'scripts/extract.py']);
    assert.equal(await present(session, '.skills-failure'), false);

    await waitFor(() => clickRowButton(session, 'pdf-tools', 'Run'), { what: 'an enabled Run button' }).catch(async (error) => {
      // The button's title says why it is off; seen only under load.
      const run = await session
        .run(
          `const row = document.querySelector('.skills-row[data-kind="installed"][data-skill="pdf-tools"]');
           const button = row && [...row.querySelectorAll('button')].find((b) => b.textContent === 'Run');
           return JSON.stringify({ row: row !== null, button: button ? { disabled: button.disabled, title: button.title } : null, active: document.querySelector('.thread-row[aria-current="true"]')?.dataset.threadId ?? null });`,
        )
        .catch(() => null);
      throw new Error(`${error.message}; ${run}; the terminal thread ${bufferId}`);
    });
    await waitFor(async () => (await screenText(session, profileId, bufferId)).includes('Use this SKILL.md as context for pdf-tools:'), {
      what: 'the prompt in the terminal',
      timeoutMs: 20000,
    });
    assert.equal(await present(session, '.skills-failure'), false);

    await session.run(`document.querySelector('.skills-row[data-kind="installed"][data-skill="pdf-tools"] .skills-row-head').click()`);
    await waitFor(() => clickRowButton(session, 'pdf-tools', 'Uninstall'), { what: 'the Uninstall button' });
    await waitFor(() => !existsSync(folder), { what: 'the skill folder removed' });
    await waitFor(() => present(session, '.skills-row[data-kind="catalog"][data-skill="pdf-tools"]'), {
      what: 'the skill back in the catalogue',
    });
  });
});
