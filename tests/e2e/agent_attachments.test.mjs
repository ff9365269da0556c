// An agent thread's composer with the user's files in the real window: signed in against the vendor
// stand-in, a Claude Code thread (the pinned CLI on a loopback stand-in of its model API) attaches a
// PNG picked in GTK's file chooser, and a picked PDF is read through the vendor's document reader
// before the prompt goes to the agent with the document's name on the user's row; one over the
// backend's 16 MiB read limit is named with its reason and attaches nothing.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, sleep, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const execFileAsync = promisify(execFile);
const kChat = '5c5c5c5c-0000-4000-8000-00000000a77a';
const ENTER = '\uE007';
// A 1×1 PNG.
const kPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==', 'base64');

const kAccount = {
  email: 'ada@attachments.test',
  password: 'files for the agent',
  user_id: 'user-ada',
  name: 'Ada Attach',
  org_id: 'org-attach',
  org_name: 'Attach',
};

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);

async function xdotool(...args) {
  const { stdout } = await execFileAsync('xdotool', args);
  return stdout.trim();
}

// Picks `file` in the "Attach Files" chooser the composer opens: the location field takes the path.
// A chooser just mapped can drop the first keys it is sent, so the whole entry is typed again, over
// what the field holds, while the chooser stays open.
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
      // The field completes as it is typed, off the keystrokes' own turn: a Return before that
      // settles can take a half-completed name.
      await sleep(700);
      // The first Return may only take the completion; the chooser closes on the next.
      for (let i = 0; i < 2; i++) {
        await xdotool('windowfocus', '--sync', window);
        await xdotool('key', '--clearmodifiers', 'Return');
        const closed = await waitFor(async () => !(await shown()), { what: 'the chooser closed', timeoutMs: 700, intervalMs: 50 }).catch(() => false);
        if (closed) return;
      }
    } catch {
      // the chooser went away between two keys
      if (!(await shown())) return;
    }
  }
}

const attachmentNames = (session) =>
  session.run(`return [...document.querySelectorAll('[data-testid="agent-composer"] .attachment-bar .chip')].map((chip) => chip.textContent.trim())`);

describe("an agent thread's attachments and documents", () => {
  let standIn;
  let driver;
  let session;
  let project;
  let png;
  let pdf;
  let bigPdf;

  before(async () => {
    await xdotool('version').catch(() => {
      throw new Error('xdotool is missing (scripts/bootstrap installs it)');
    });
    const env = freshEnv('agentattach');
    project = path.join(env.HOME, 'projects', 'attach-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# attach-repo\n');
    png = path.join(env.HOME, 'shot.png');
    writeFileSync(png, kPng);
    pdf = path.join(env.HOME, 'brief.pdf');
    writeFileSync(pdf, 'The brief says: ship on Friday.');
    // Over the backend's 16 MiB read limit, under the page's own 20 MB.
    bigPdf = path.join(env.HOME, 'big.pdf');
    writeFileSync(bigPdf, Buffer.alloc(18 * 1000 * 1000, 0x20));
    standIn = await startModelStandIn('anthropic', {
      text: 'Read it.',
      doneText: 'Done.',
      path: path.join(project, 'summary.txt'),
      content: 'summary\n',
    });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kChat, title: 'Attach notes', projectRoot: project });
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    await waitFor(() => session.present('[data-testid="agent-composer"] .attach-button'), { what: 'the agent composer', timeoutMs: 90000 });
    const threadId = await session.run(
      `return document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]')?.dataset.threadId ?? null`,
    );
    await waitFor(() => session.run(`return document.querySelector('.thread-row[data-thread-id="${threadId}"]')?.dataset.live === 'true'`), {
      what: 'the Claude Code session live',
      timeoutMs: 90000,
    });
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_attachments.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('attaches a PNG picked in the file chooser, with its thumbnail', async () => {
    await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-composer"] .attach-button')?.disabled === false`), {
      what: 'the Attach button enabled',
    });
    await click(session, '[data-testid="agent-composer"] .attach-button');
    await pickInChooser(png);
    await waitFor(async () => (await attachmentNames(session)).includes('shot.png'), { what: 'the PNG in the attachment bar', timeoutMs: 30000 }).catch(async (error) => {
      const status = await session.run(`return document.querySelector('[data-testid="agent-composer-status"]')?.textContent ?? null`);
      let shown = '';
      try {
        shown = await xdotool('search', '--onlyvisible', '--name', '.');
      } catch {}
      throw new Error(`${error.message}; status ${status}; windows ${shown}`);
    });
    const thumb = await session.run(`return document.querySelector('[data-testid="agent-composer"] .attachment-bar img')?.getAttribute('src') ?? ''`);
    assert.match(thumb, /^data:image\/png;base64,/);
    await click(session, '[data-testid="agent-composer"] .attachment-bar button[aria-label="Remove shot.png"]');
    await waitFor(async () => (await attachmentNames(session)).length === 0, { what: 'the PNG removed' });
  });

  it('names a picked PDF over the read limit with its reason in the status line, attaching nothing', async () => {
    await click(session, '[data-testid="agent-composer"] .attach-button');
    await pickInChooser(bigPdf);
    const status = await waitFor(
      async () => session.run(`return document.querySelector('[data-testid="agent-composer-status"]')?.textContent || null`),
      { what: 'the refused PDF named', timeoutMs: 30000 },
    );
    assert.equal(status, 'Could not attach big.pdf: Failed to read file: larger than 16 MiB');
    assert.deepEqual(await attachmentNames(session), []);
  });

  it("reads a picked PDF through the vendor's document reader before the prompt goes to the agent", async () => {
    const readerCalls = async () => (await control('GET', '/test/requests')).filter((request) => request.path === '/publishers/tavro-docreader/process').length;
    const before = await readerCalls();
    const turnsBefore = standIn.requests.filter((r) => r.path.startsWith('/v1/messages') && !r.path.includes('count_tokens')).length;
    await click(session, '[data-testid="agent-composer"] .attach-button');
    await pickInChooser(pdf);
    await waitFor(async () => (await attachmentNames(session)).includes('brief.pdf'), { what: 'the PDF in the attachment bar', timeoutMs: 30000 });
    await session.typeInto('[data-testid="agent-composer"] textarea', 'Summarise the brief.');
    await session.press(ENTER);
    await waitFor(
      async () =>
        (await session.run(
          `return [...document.querySelectorAll('[data-testid="agent-user-message"]')].some((row) => row.textContent.includes('brief.pdf') && row.textContent.includes('Summarise the brief.'))`,
        )) === true,
      { what: "the user's row with the document's name", timeoutMs: 60000 },
    );
    assert.equal((await readerCalls()) - before, 1);
    await waitFor(() => standIn.requests.filter((r) => r.path.startsWith('/v1/messages') && !r.path.includes('count_tokens')).length > turnsBefore, {
      what: 'the prompt at the model',
      timeoutMs: 60000,
    });
    const status = await session.run(`return document.querySelector('[data-testid="agent-composer-status"]')?.textContent ?? null`);
    assert.notEqual(status, 'Processing documents…');
    assert.deepEqual(await attachmentNames(session), []);
  });
});
