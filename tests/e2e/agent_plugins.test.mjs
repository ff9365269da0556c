// Settings > Plugins in the real window, on the product runtime: a Claude Code plugin that the
// pinned CLI installed into the window's home is listed as active; switched off, it shows
// "Inactive", still after a refresh, and Claude Code's own listing has it disabled.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const claude = path.resolve('tests/agents/cli-tools/node_modules/.bin/claude');
const kPlugin = 'tidy@fixture-market';

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

function write(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

// A one-plugin marketplace in a folder, added and installed by Claude Code itself.
async function installFixturePlugin(env) {
  const market = path.join(env.HOME, 'fixture-market');
  write(
    path.join(market, '.claude-plugin', 'marketplace.json'),
    JSON.stringify({ name: 'fixture-market', owner: { name: 'Fixture Owner' }, plugins: [{ name: 'tidy', source: './plugins/tidy' }] }),
  );
  write(path.join(market, 'plugins/tidy/.claude-plugin/plugin.json'), JSON.stringify({ name: 'tidy', version: '1.2.0', description: 'Keeps a project tidy' }));
  write(path.join(market, 'plugins/tidy/skills/tidy-up/SKILL.md'), '---\nname: tidy-up\ndescription: Tidy the files\n---\nTidy up.\n');
  const cliEnv = { ...env, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1' };
  const run = (args) => promisify(execFile)(claude, args, { env: cliEnv, cwd: env.HOME, timeout: 90_000 });
  await run(['plugin', 'marketplace', 'add', market, '--json']);
  await run(['plugin', 'install', kPlugin, '--json', '-y']);
  return async () => JSON.parse((await run(['plugin', 'list', '--json'])).stdout).find((plugin) => plugin.id === kPlugin)?.enabled;
}

const card = `[data-testid="plugin-card"][data-plugin-id="${kPlugin}"]`;
const status = (session) => session.run(`return document.querySelector(${JSON.stringify(`${card} [data-testid="plugin-status"]`)})?.textContent ?? null`);

describe('agent plugin settings', () => {
  let driver;
  let session;
  let enabledInClaude;

  before(async () => {
    const env = freshEnv('agent-plugins');
    enabledInClaude = await installFixturePlugin(env);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    const profile = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ada', email: 'ada@plugins.test', displayName: 'Ada', orgId: 'org-a', orgName: 'A' },
    });
    await call(session, 'profiles_set_active', { profileId: profile.id });
    await session.run(`localStorage.setItem('tavro:slide_panel', 'settings')`);
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent-plugins.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('lists the installed Claude plugin, and off shows "Inactive" after a refresh', async () => {
    const entry = '.settings-nav-item[data-section="plugins"]';
    await waitFor(() => session.run(`return document.querySelector(${JSON.stringify(entry)}) !== null`), { what: 'the Plugins entry', timeoutMs: 30000 });
    await session.run(`document.querySelector(${JSON.stringify(entry)}).click()`);
    const agentButton = '[data-testid="plugin-runtime-claude-code"]';
    await waitFor(() => session.run(`return document.querySelector(${JSON.stringify(agentButton)}) !== null`), { what: 'the Claude agent button', timeoutMs: 30000 });
    await session.run(`document.querySelector(${JSON.stringify(agentButton)}).click()`);
    await waitFor(async () => (await status(session)) === 'Active', { what: 'the fixture plugin listed as active', timeoutMs: 60000 });
    assert.match(await session.run(`return document.querySelector(${JSON.stringify(card)}).textContent`), /Keeps a project tidy/);

    await session.run(`document.querySelector(${JSON.stringify(`${card} [role="switch"]`)}).click()`);
    await waitFor(async () => (await status(session)) === 'Inactive', { what: 'the plugin switched off', timeoutMs: 60000 });
    assert.equal(
      await session.run(`return document.querySelector('[data-testid="plugins-settings"] [role="status"]')?.textContent ?? null`),
      'tidy is off for new conversations.',
    );

    // Refresh asks the runtime again, forced. A quick answer can reach the page before the emptied list
    // is drawn, and the card is then drawn once, in place: so the answer itself is watched for, on the
    // page's socket to the runtime, and the card is read once the page has drawn after it.
    await session.run(
      `window.__catalogRefresh = { asked: false, answered: false };
       const send = WebSocket.prototype.send;
       WebSocket.prototype.send = function (data) {
         let request = null;
         try { request = JSON.parse(data); } catch {}
         if (request?.method === 'provider_plugin_catalog' && request.params?.forceRefresh === true) {
           window.__catalogRefresh.asked = true;
           this.addEventListener('message', (event) => {
             let reply = null;
             try { reply = JSON.parse(event.data); } catch {}
             if (reply?.id === request.id) window.__catalogRefresh.answered = true;
           });
         }
         return send.call(this, data);
       };`,
    );
    await session.run(`[...document.querySelectorAll('[data-testid="plugins-settings"] button')].find((b) => b.textContent.includes('Refresh')).click()`);
    await waitFor(() => session.run('return window.__catalogRefresh.answered'), { what: "the runtime's answer to the refresh", timeoutMs: 60000 });
    await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
    assert.equal(await status(session), 'Inactive', 'the plugin listed again after a refresh, still off');
    assert.equal(await enabledInClaude(), false);
  });
});
