// An employee chat's files in the real window, against the vendor stand-in: a PNG and a small text file
// holding every byte value, dropped on the chat and sent, reach the stand-in's upload route as exactly
// those bytes under the key made from them, and the stored message carries the type and size the
// upload's reply gave.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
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
const kReply = 'I have read both files.';
const kPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==', 'base64');
const kEveryByte = Buffer.from(Array.from({ length: 512 }, (_, index) => index % 256));
const env = freshEnv('employeefiles');

// The key the page derives: SHA-256 of name, 0, type, 0, bytes.
const uploadKey = (name, type, bytes) =>
  `desktop-file-${createHash('sha256')
    .update(Buffer.concat([Buffer.from(name), Buffer.from([0]), Buffer.from(type), Buffer.from([0]), bytes]))
    .digest('hex')}`;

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

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', { employees: [kEmployee], reply: kReply });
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
    const screen = `.chat-screen[data-conversation-id="${conversation}"]`;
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
  });
});
