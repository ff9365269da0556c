// Controls over areas this build lacks, in the real window: "tavro:open-panel" for a panel with no
// body opens nothing (the database and meetings panels have their own files), /tools says what the
// next turn offers, the memory controls are on and a memory switch stores its setting; of an
// 18 MB PDF and a PNG picked in GTK's file chooser, the PNG attaches and the PDF is named with the
// backend's reason.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, sleep, waitFor } from './webdriver.mjs';

const execFileAsync = promisify(execFile);
// A 1×1 PNG.
const kPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==', 'base64');

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

// Picks `file` in the "Attach Files" chooser through its location field (as the agent's test does).
async function pickInChooser(file) {
  const shown = async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', '^Attach Files$')).split('\n')[0] || null;
    } catch {
      return null;
    }
  };
  const window = await waitFor(shown, { what: 'the file chooser', timeoutMs: 30000 });
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      await xdotool('windowfocus', '--sync', window);
      await xdotool('key', '--clearmodifiers', 'ctrl+l');
      await sleep(300);
      await xdotool('key', '--clearmodifiers', 'ctrl+a');
      await xdotool('type', '--delay', '20', file);
      await sleep(700);
      for (let i = 0; i < 2; i++) {
        await xdotool('windowfocus', '--sync', window);
        await xdotool('key', '--clearmodifiers', 'Return');
        await sleep(700);
        if (!(await shown())) return;
      }
    } catch {
      if (!(await shown())) return;
    }
  }
}

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kChat = '7c7c7c7c-0000-4000-8000-0000000011d1';
const kScreen = `.chat-screen[data-conversation-id="${kChat}"]`;
const kEnter = '\uE007';
const kSettings = '.slide-panel[data-panel="settings"]';

describe('controls over areas this build lacks', () => {
  let driver;
  let session;

  const openPanel = () => session.run(`return document.querySelector('.slide-panel')?.dataset.panel ?? null`);
  const status = () => session.run(`return document.querySelector(arguments[0] + ' .composer-status')?.textContent ?? null`, kScreen);

  let png;
  let bigPdf;

  before(async () => {
    await xdotool('version').catch(() => {
      throw new Error('xdotool is missing (scripts/bootstrap installs it)');
    });
    const env = freshEnv('chat-reasons');
    png = path.join(env.HOME, 'shot.png');
    writeFileSync(png, kPng);
    // Over the backend's 16 MiB read limit, under the page's own 20 MB.
    bigPdf = path.join(env.HOME, 'big.pdf');
    writeFileSync(bigPdf, Buffer.alloc(18 * 1000 * 1000, 0x20));
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-rea', email: 'rea@reasons.test', displayName: 'Rea', orgId: 'org-r', orgName: 'R' },
    });
    await session.call('profiles_set_active', { profileId: profile.id });
    await session.call('create_conversation', {
      profileId: profile.id,
      id: kChat,
      title: 'Reasons chat',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: null,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the chat in the sidebar', timeoutMs: 30000 });
    await session.click(`.thread-row[data-thread-id="${kChat}"] .thread-title`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat on screen', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_reasons.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens nothing for a bodiless panel asked by event', async () => {
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-panel', { detail: 'tasks' }))`);
    await sleep(500);
    assert.equal(await openPanel(), null);
  });

  it('answers /tools with what the next turn offers', async () => {
    await session.typeInto(`${kScreen} textarea`, '/tools ');
    await session.press(kEnter);
    const tools = await waitFor(async () => ((await status())?.startsWith('Next turn: ') ? status() : null), { what: 'the answer of /tools' });
    assert.match(tools, /^Next turn: \d+ tools; (no MCP servers connected|MCP servers: .+)\.$/);
  });

  it('attaches a picked PNG and names a picked 18 MB PDF with the reason it was refused', async () => {
    const attach = `${kScreen} .attach-button`;
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.disabled === false`, attach), { what: 'Attach enabled', timeoutMs: 30000 });
    await session.run(`document.querySelector(arguments[0]).click()`, attach);
    await pickInChooser(bigPdf);
    const error = await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' .chat-error span')?.textContent ?? null`, kScreen), {
      what: 'the refused PDF named',
      timeoutMs: 30000,
    });
    assert.equal(error, 'Could not attach big.pdf: Failed to read file: larger than 16 MiB');
    await session.run(`document.querySelector(arguments[0]).click()`, attach);
    await pickInChooser(png);
    const names = () => session.run(`return [...document.querySelectorAll(arguments[0] + ' .attachment-bar li span')].map((n) => n.textContent)`, kScreen);
    assert.deepEqual(await waitFor(async () => ((await names()).length > 0 ? names() : null), { what: 'the PNG attached', timeoutMs: 30000 }), ['shot.png']);
  });

  it('offers the memory controls, and a memory switch stores its setting', async () => {
    const stored = async () => JSON.parse((await session.call('get_setting', { store: 'settings.json', key: 'app' })) ?? '{}');
    const before = await stored();
    await session.run(`window.dispatchEvent(new CustomEvent('tavro:open-settings'))`);
    await waitFor(() => session.present(`${kSettings} .settings-nav`), { what: 'the settings panel', timeoutMs: 30000 });
    await session.click('.settings-nav-item[data-section="indexing"]');
    await waitFor(() => session.present(`${kSettings} [data-setting="sourceRetentionEnabled"]`), { what: 'the memory block' });
    const controls = await session.run(`
      const panel = document.querySelector(arguments[0]);
      const button = (text) => [...panel.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
      const fields = ['memoryEnabled', 'sourceRetentionEnabled', 'claudeMemoryInterceptEnabled', 'claudeMemoryMigrateOnStartup'];
      const all = [button('Recheck'), button('Migrate Existing Files'), ...fields.map((f) => panel.querySelector('[data-setting="' + f + '"]'))];
      return { disabled: all.map((control) => control.disabled), reason: panel.querySelector('[data-memory-unavailable]') !== null };`,
      kSettings,
    );
    assert.deepEqual(controls, { disabled: [false, false, false, false, false, false], reason: false });
    const was = before.sourceRetentionEnabled === true;
    await session.click(`${kSettings} [data-setting="sourceRetentionEnabled"]`);
    await waitFor(async () => (await stored()).sourceRetentionEnabled === !was, { what: 'the stored switch' });
    await session.click(`${kSettings} [data-setting="sourceRetentionEnabled"]`);
    await waitFor(async () => (await stored()).sourceRetentionEnabled === was, { what: 'the switch stored back' });
  });
});
