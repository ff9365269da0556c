// An employee chat's files in the real window, against the vendor stand-in: a PNG and a small text file
// holding every byte value, dropped on the chat and sent, reach the stand-in's upload route as exactly
// those bytes under the key made from them, and the stored message carries the type and size the
// upload's reply gave. A file chip's Download saves the stand-in's bytes exactly to the path typed into
// GTK's save dialog (sent with xdotool); a refused link, a refusing storage host, an expired link and a
// body past the test build's cap each show their text and leave nothing there; and the video cancel is
// answered while a download waits on the storage host.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'fay@employee-files.test',
  password: 'send the scan',
  user_id: 'user-fay',
  name: 'Fay Files',
  org_id: 'org-employee-files',
  org_name: 'File Senders',
};
const kEmployee = { id: 'dep-e2e-files', skill_slug: 'file-reader', name: 'File Reader', mode: 'always_on' };
// Runs by hand; its runs list a file artifact (one of the chat's uploads, which the storage host serves).
const kReporter = { id: 'dep-e2e-reporter', skill_slug: 'file-reporter', name: 'File Reporter', mode: 'job' };
const kReply = 'I have read both files.';
const kPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==', 'base64');
const kEveryByte = Buffer.from(Array.from({ length: 512 }, (_, index) => index % 256));
const env = freshEnv('employeefiles');

// The key the page derives: SHA-256 of name, 0, type, 0, bytes.
const uploadKey = (name, type, bytes) =>
  `desktop-file-${createHash('sha256')
    .update(Buffer.concat([Buffer.from(name), Buffer.from([0]), Buffer.from(type), Buffer.from([0]), bytes]))
    .digest('hex')}`;

const xdotool = async (...args) => (await promisify(execFile)('xdotool', args)).stdout.trim();

// Answers GTK's save dialog with `file`: the name field takes a whole path.
async function saveAs(file) {
  const window = await waitFor(
    async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', '^Save File$')).split('\n')[0] || null;
      } catch {
        return null;
      }
    },
    { what: 'the save dialog', timeoutMs: 30000 },
  );
  await xdotool('windowfocus', '--sync', window);
  await xdotool('key', '--clearmodifiers', 'ctrl+a');
  await xdotool('type', '--delay', '10', file);
  await xdotool('key', '--clearmodifiers', 'Return');
}

const activeScreen = (session) => session.run(`return document.querySelector('.chat-screen')?.getAttribute('data-conversation-id') ?? null`);

// Drops files on the page as a drag from the file manager would: the chat reads their bytes itself.
const dropFiles = (session, files) =>
  session.run(
    `const transfer = new DataTransfer();
     for (const [name, type, base64] of arguments[0]) {
       const bytes = Uint8Array.from(atob(base64), (char) => char.charCodeAt(0));
       transfer.items.add(new File([bytes], name, { type }));
     }
     document.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true, cancelable: true }));
     document.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
     return transfer.files.length;`,
    files.map(([name, type, bytes]) => [name, type, bytes.toString('base64')]),
  );

describe("an employee chat's files", () => {
  let driver;
  let session;
  let screen;
  let uploaded;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', { employees: [kEmployee, kReporter], reply: kReply });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee_files.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('uploads a PNG and a file of every byte value as their exact bytes', async () => {
    await waitFor(() => session.present(`.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`), {
      what: 'the employee in the sidebar',
      timeoutMs: 60000,
    });
    const before = await activeScreen(session);
    // Under this file's own employee: others of the stand-in may be listed before it.
    await session.run(
      `const row = document.querySelector(arguments[0]).closest('li');
       [...row.querySelectorAll('.employee-thread')].find((b) => b.textContent.trim() === 'New chat').click()`,
      `.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`,
    );
    const conversation = await waitFor(
      async () => {
        const id = await activeScreen(session);
        return id !== null && id !== before && (await session.present(`.chat-screen[data-conversation-id="${id}"] textarea`)) ? id : null;
      },
      { what: 'the new employee chat', timeoutMs: 30000 },
    );
    screen = `.chat-screen[data-conversation-id="${conversation}"]`;
    const files = [
      ['scan.png', 'image/png', kPng],
      ['bytes.txt', 'text/plain', kEveryByte],
    ];
    assert.equal(await dropFiles(session, files), 2);
    await waitFor(
      () => session.run(`return [...document.querySelectorAll(arguments[0] + ' .attachment-bar li')].length`, screen).then((count) => count === 2),
      { what: 'both files in the attachment bar', timeoutMs: 30000 },
    );
    await session.typeInto(`${screen} textarea`, 'Read these');
    await session.press(ENTER);

    const uploads = await waitFor(
      async () => {
        const all = (await control('GET', '/test/employees/uploads')).filter((upload) => upload.deployment_id === kEmployee.id);
        return all.length >= 2 ? all : null;
      },
      { what: 'both uploads at the stand-in', timeoutMs: 60000 },
    );
    for (const [name, type, bytes] of files) {
      const upload = uploads.findLast((entry) => entry.file_name === name);
      assert.ok(upload, `${name} was uploaded: ${JSON.stringify(uploads.map((entry) => entry.file_name))}`);
      assert.ok(Buffer.from(upload.body_base64, 'base64').equals(bytes), `${name} arrived as the bytes sent`);
      assert.equal(upload.content_type, type);
      assert.equal(upload.idempotency_key, uploadKey(name, type, bytes));
    }

    // The stored message's files carry what the upload's reply said of them.
    const stored = await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId: conversation, limit: 100 });
        const user = rows.find((row) => row.role === 'user');
        const metadata = typeof user?.metadata === 'string' ? JSON.parse(user.metadata) : (user?.metadata ?? {});
        const carried = metadata?.files ?? [];
        return carried.length === 2 && carried.every((file) => file.file_id) ? carried : null;
      },
      { what: 'the stored message with its files', timeoutMs: 60000 },
    );
    for (const [name, type, bytes] of files) {
      const file = stored.find((entry) => entry.name === name);
      const upload = uploads.findLast((entry) => entry.file_name === name);
      assert.deepEqual([file.file_id, file.content_type, file.size_bytes], [upload.file_id, type, bytes.length], name);
    }
    uploaded = Object.fromEntries(files.map(([name, , bytes]) => [name, { fileId: uploads.findLast((entry) => entry.file_name === name).file_id, bytes }]));
  });

  const folder = () => {
    const made = path.join(process.env.HOME, 'Downloads from employees');
    mkdirSync(made, { recursive: true });
    return made;
  };
  const chip = (name) => `${screen} button[aria-label="Download ${name}"]`;
  const chipError = (session, name) =>
    session.run(`return document.querySelector(arguments[0])?.parentElement.querySelector('.message-file-error')?.textContent ?? null`, chip(name));
  // Presses the chip's Download once it can be pressed and answers the dialog with `file`.
  async function download(name, file) {
    await waitFor(() => session.run(`const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, chip(name)), {
      what: `the Download of ${name}`,
      timeoutMs: 30000,
    });
    await saveAs(file);
  }
  const storagePath = (fileId) => `/test/storage/${fileId}`;
  const linkPath = (fileId) => `/publishers/tavro-cloud/deployments/${kEmployee.id}/files/${fileId}/downloads`;
  const storageReads = async (fileId) => (await control('GET', '/test/requests')).filter((request) => request.method === 'GET' && request.path === storagePath(fileId)).length;

  it("saves a chat file's exact bytes to the path chosen in the save dialog", async () => {
    for (const name of ['bytes.txt', 'scan.png']) {
      const file = path.join(folder(), `saved ${name}`);
      await download(name, file);
      await waitFor(() => existsSync(file) && readFileSync(file).equals(uploaded[name].bytes), { what: `${name} saved`, timeoutMs: 30000 });
      assert.equal(await chipError(session, name), null);
    }
    // Nothing but the files themselves is left in the folder (no temporary file).
    assert.deepEqual(readdirSync(folder()).sort(), ['saved bytes.txt', 'saved scan.png']);
  });

  const kOwner = "Only the Employee's owner can download this file.";
  const kGone = 'This file or download link is no longer available. Please try again for a new link.';
  const kChecking = 'This file is still being checked. Please try again in a moment.';
  const kLimit = "You've reached your download limit for now. Please try again in a minute.";
  const failures = [
    ...[
      [403, kOwner],
      [404, kGone],
      [409, kChecking],
      [410, kGone],
      [429, kLimit],
    ].flatMap(([status, text]) => [
      { what: `the link request answering ${status}`, script: (fileId) => ({ method: 'POST', path: linkPath(fileId), status, body: { message: 'no' } }), text, fetches: 0 },
      { what: `the storage host answering ${status}`, script: (fileId) => ({ method: 'GET', path: storagePath(fileId), status, body: { message: 'no' } }), text, fetches: 1 },
    ]),
    {
      what: 'an expired link',
      script: (fileId) => ({
        method: 'POST',
        path: linkPath(fileId),
        body: { data: { url: `${vendor.replace('127.0.0.1', 'localhost')}${storagePath(fileId)}`, expires_at: '2020-01-01T00:00:00Z' } },
      }),
      text: 'This download link has expired. Please try again for a new link.',
      fetches: 0,
    },
    {
      // Past the test build's 256 KiB cap.
      what: 'a body past the cap',
      script: (fileId) => ({ method: 'GET', path: storagePath(fileId), body: { padding: 'x'.repeat(300 * 1024) } }),
      text: 'This file is too large to download here.',
      fetches: 1,
    },
  ];
  for (const [index, failure] of failures.entries()) {
    it(`shows its text and saves nothing for ${failure.what}`, async () => {
      const { fileId } = uploaded['bytes.txt'];
      await control('POST', '/test/script', failure.script(fileId));
      const before = await storageReads(fileId);
      const file = path.join(folder(), `failed ${index}.txt`);
      await download('bytes.txt', file);
      await waitFor(async () => (await chipError(session, 'bytes.txt')) === failure.text, { what: failure.text, timeoutMs: 30000 });
      assert.equal(await storageReads(fileId), before + failure.fetches);
      assert.equal(existsSync(file), false);
      assert.deepEqual(readdirSync(folder()).filter((entry) => entry.startsWith('failed') || entry.startsWith('.')), []);
    });
  }

  it('answers the video cancel while a download waits on the storage host', async () => {
    const { fileId, bytes } = uploaded['bytes.txt'];
    await control('POST', '/test/script', { method: 'GET', path: storagePath(fileId), hold: true, body: { held: true } });
    const before = await storageReads(fileId);
    const file = path.join(folder(), 'held bytes.txt');
    await download('bytes.txt', file);
    await waitFor(async () => (await storageReads(fileId)) > before, { what: 'the download at the storage host', timeoutMs: 30000 });
    // The storage host holds its answer until the cancel has been answered.
    await session.call('employee_media_cancel_intro_video', { uploadId: 'no-such-upload' });
    assert.equal(existsSync(file), false);
    await control('POST', '/test/script/release');
    await waitFor(() => existsSync(file), { what: 'the held download saved', timeoutMs: 30000 });
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { held: true });
    assert.notDeepEqual(readFileSync(file), bytes);
  });

  it("saves a run's file artifact from the run detail", async () => {
    const { fileId, bytes } = uploaded['scan.png'];
    await control('POST', '/test/employees', {
      run_artifacts: { deployment_id: kReporter.id, artifacts: [{ id: 'artifact-1', artifact_type: 'file', title: 'report.png', payload: { file_id: fileId } }] },
    });
    const row = `.employees-section .employee-row[aria-label^="Open ${kReporter.name},"]`;
    await waitFor(async () => {
      if ((await session.run(`return document.querySelector('.employee-detail #employee-detail-name')?.textContent ?? ''`)) === kReporter.name) return true;
      await session.run(`document.querySelector(arguments[0])?.click()`, row);
      return false;
    }, { what: 'the detail screen of the reporter', timeoutMs: 60000 });
    const pressNamed = (label) =>
      waitFor(
        () =>
          session.run(
            `const b = [...document.querySelectorAll('.employee-detail button, .employee-run-detail button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
             if (!b) return false; b.click(); return true;`,
            label,
          ),
        { what: `"${label}"`, timeoutMs: 60000 },
      );
    await pressNamed('Run now');
    await pressNamed('Open run details');
    const button = '.employee-run-detail button[aria-label="Download report.png"]';
    await waitFor(() => session.run(`const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, button), {
      what: 'the artifact\'s Download',
      timeoutMs: 30000,
    });
    const file = path.join(folder(), 'run report.png');
    await saveAs(file);
    await waitFor(() => existsSync(file) && readFileSync(file).equals(bytes), { what: 'the artifact saved', timeoutMs: 30000 });
    await session.run(`[...document.querySelectorAll('.employee-run-detail button')].find((b) => b.textContent.trim() === 'Close')?.click()`);
  });
});
