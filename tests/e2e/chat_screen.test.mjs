// The chat screen end to end, signed in against the stand-in: a typed message is stored with its
// input history, its turn ends in the stand-in's reply, and both are back after a reload; stored replies render inert; a running tool call
// saved with its result shows as one finished card; a dropped large PNG attaches shrunk; Save to
// Notes reaches the vendor.
import assert from 'node:assert/strict';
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
  email: 'cleo@chat.test',
  password: 'talk to me',
  user_id: 'user-cleo',
  name: 'Cleo Park',
  org_id: 'org-chat',
  org_name: 'Chat',
};

const kScreen = '.chat-screen[data-active="true"]';
async function reload(session) {
  await session.refresh();
  await session.waitForApp();
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the chat screen after the reload', timeoutMs: 30000 });
}

describe('chat screen', () => {
  let driver;
  let session;
  let conversationId;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('chat-screen'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    conversationId = await session.openNewChat(kScreen);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'chat_screen.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('stores a typed message with its input history, and shows it again after a reload', async () => {
    // Where the keyboard goes from here on, for the failure below.
    await session.run(`window.__focusLog = [];
      document.addEventListener('focusin', (event) => {
        const at = event.target;
        window.__focusLog.push([Math.round(performance.now()), at.tagName, at.getAttribute?.('aria-label') ?? '', String(at.className ?? ''), (at.textContent ?? '').slice(0, 40)].join(' | '));
      });`);
    await session.typeInto(`${kScreen} textarea`, 'Hello from the composer');
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.value === 'Hello from the composer'`, `${kScreen} textarea`), {
      what: 'the typed text in the composer',
    });
    await session.press(ENTER);
    const stored = await waitFor(
      async () => {
        const rows = await session.call('get_messages', { conversationId, limit: 1000 });
        return rows.find((row) => row.role === 'user' && row.content === 'Hello from the composer') ?? null;
      },
      { what: 'the stored user message' },
    ).catch(async (error) => {
      // What the screen holds and what the app said, for a failure seen only under load.
      const screen = await session
        .run(
          `const s = document.querySelector(arguments[0]); return JSON.stringify({ conversation: s?.dataset.conversationId, composer: s?.querySelector('textarea')?.value, focused: document.activeElement?.tagName, rows: [...(s?.querySelectorAll('.message-row, [data-role]') ?? [])].length, error: s?.querySelector('.chat-error')?.textContent ?? null, panel: document.querySelector('.slide-panel')?.dataset.panel ?? null, focusLog: window.__focusLog, now: Math.round(performance.now()) })`,
          kScreen,
        )
        .catch(() => null);
      throw new Error(`${error.message}; expected conversation ${conversationId}; screen ${screen}; app log: ${driver.output.join('').slice(-3000)}`);
    });
    assert.ok(stored.id);
    assert.deepEqual(await session.call('get_input_history', { conversationId }), ['Hello from the composer']);
    // The turn ends in the stand-in's stored reply; a failed-reply row or the error line fails the test.
    const ended = await waitFor(
      async () => {
        const failure = await session.run(
          `return document.querySelector(arguments[0] + ' .message-failed')?.textContent ?? document.querySelector(arguments[0] + ' .chat-error')?.textContent ?? null`,
          kScreen,
        );
        if (failure !== null) return { failure };
        const rows = await session.call('get_messages', { conversationId, limit: 1000 });
        return rows.some((row) => row.role === 'assistant' && row.content === 'ok') ? { failure: null } : null;
      },
      { what: 'the stored reply', timeoutMs: 30000 },
    );
    assert.equal(ended.failure, null, 'the turn failed');
    await reload(session);
    await waitFor(
      () =>
        session.run(
          `return [...document.querySelectorAll(arguments[0] + ' .message-row[data-type="user"]')].some((row) => row.textContent.includes('Hello from the composer'))`,
          kScreen,
        ),
      { what: 'the user message after the reload' },
    );
  });

  it('shows a stored reply with a script, a javascript: link and an image as inert text and links', async () => {
    const content = [
      'Look <script>window.__chatXss = true</script> here.',
      '',
      '[click me](javascript:window.__chatXss=true) and ![tracker](https://tracker.example/pixel.png)',
      '',
      '```python',
      'print("hi")',
      '```',
    ].join('\n');
    await session.call('save_message', {
      id: 'aaaaaaaa-0000-4000-8000-000000000001',
      conversationId,
      role: 'assistant',
      content,
      model: 'auto',
      timestamp: Date.now(),
      metadata: null,
      provider: 'tavro',
    });
    await reload(session);
    const row = `${kScreen} .message-row[data-message-id="aaaaaaaa-0000-4000-8000-000000000001"]`;
    await waitFor(() => session.present(`${row} .markdown-body`), { what: 'the stored reply' });
    const seen = await session.run(
      `const row = document.querySelector(arguments[0]);
       return {
         scripts: row.querySelectorAll('script').length,
         images: row.querySelectorAll('img').length,
         javascriptLinks: [...row.querySelectorAll('a')].filter((a) => /^\\s*javascript:/i.test(a.getAttribute('href') ?? '')).length,
         text: row.textContent,
         imageLink: [...row.querySelectorAll('a')].some((a) => (a.getAttribute('href') ?? a.dataset.externalUrl ?? '').includes('tracker.example')),
         xss: window.__chatXss === true,
       };`,
      row,
    );
    assert.deepEqual(
      { scripts: seen.scripts, images: seen.images, javascriptLinks: seen.javascriptLinks, xss: seen.xss },
      { scripts: 0, images: 0, javascriptLinks: 0, xss: false },
    );
    assert.ok(seen.text.includes('<script>'), seen.text);
    assert.ok(seen.text.includes('click me'), seen.text);
    assert.ok(seen.imageLink, 'the image shows as a link');
    await waitFor(() => session.present(`${row} .code-copy-btn`), { what: 'the rendered code block' });
    // The page's content security policy lets the render worker start, and it renders.
    const rendered = await session.runAsync(
      `const script = [...document.scripts].find((s) => s.src.includes('/assets/index-'));
       fetch(script.src).then((r) => r.text()).then((code) => {
         const name = code.match(/markdown\\.worker-[\\w-]+\\.js/)[0];
         const worker = new Worker(new URL('/assets/' + name, script.src), { type: 'module' });
         worker.onmessage = (event) => { worker.terminate(); done(event.data); };
         worker.onerror = (event) => done({ error: String(event.message ?? 'worker error') });
         worker.postMessage({ id: 'probe', markdown: '# Title', version: 1 });
       }, (error) => done({ error: String(error) }));`,
    );
    assert.equal(rendered.id, 'probe', JSON.stringify(rendered));
    assert.match(rendered.html, /<h1[^>]*>Title<\/h1>/);
  });

  it('shows a running tool call saved with its result as one completed card', async () => {
    const save = (id, type, call, timestamp) =>
      session.invoke('save_message', {
        id,
        conversationId,
        role: 'assistant',
        content: type === 'tool_result' ? 'file contents' : '',
        model: 'auto',
        timestamp,
        metadata: JSON.stringify({ v: 1, message_type: type, tool_call: call }),
        provider: 'tavro',
      });
    const now = Date.now();
    assert.equal(
      (await save('bbbbbbbb-0000-4000-8000-000000000001', 'tool_call', { id: 'call-1', name: 'read_file', title: 'Read file', kind: 'read', status: 'running' }, now)).kind,
      'resolve',
    );
    assert.equal(
      (await save('bbbbbbbb-0000-4000-8000-000000000002', 'tool_result', { id: 'call-1', result: 'file contents' }, now + 1)).kind,
      'resolve',
    );
    await reload(session);
    await waitFor(() => session.present(`${kScreen} .tool-call-card`), { what: 'the tool-call card' });
    const cards = await session.run(
      `return [...document.querySelectorAll(arguments[0] + ' .tool-call-card')].map((card) => card.dataset.status)`,
      kScreen,
    );
    assert.deepEqual(cards, ['Completed']);
  });

  it('attaches a dropped 3,000 × 1,500 PNG as 1,024 × 512', async () => {
    await session.runAsync(
      `const canvas = document.createElement('canvas');
       canvas.width = 3000;
       canvas.height = 1500;
       canvas.getContext('2d').fillRect(0, 0, 10, 10);
       canvas.toBlob((blob) => {
         const transfer = new DataTransfer();
         transfer.items.add(new File([blob], 'wide.png', { type: 'image/png' }));
         document.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
         done(true);
       }, 'image/png');`,
    );
    const size = await waitFor(
      () =>
        session.run(
          `const image = document.querySelector(arguments[0] + ' .attachment-thumb');
           return image && image.complete && image.naturalWidth > 0 ? [image.naturalWidth, image.naturalHeight] : null;`,
          kScreen,
        ),
      { what: 'the attached image', timeoutMs: 30000 },
    );
    assert.deepEqual(size, [1024, 512]);
  });

  it('saves the conversation to Notes at the vendor', async () => {
    const saveButton = await session.run(
      `const button = [...document.querySelectorAll(arguments[0] + ' .chat-header button')].find((b) => b.textContent === 'Save to Notes');
       button?.click();
       return button !== undefined;`,
      kScreen,
    );
    assert.ok(saveButton, 'the Save to Notes button');
    await waitFor(
      async () => (await control('GET', '/test/requests')).some((r) => r.method === 'POST' && r.path === '/publishers/tavro-notes/notes'),
      { what: 'the note at the vendor', timeoutMs: 30000 },
    );
  });
});
