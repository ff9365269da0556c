// The project's code index filled from the page in the real window, against the stand-in's
// embedder: "Start Indexing" in the editor shows the estimate, proceeding stores what discovery
// found, and a file edited outside the app is indexed again through the folder watch. The same
// window shows the Editor section's font size, tab size and wrap in the code editor, and a chat
// with History Limit 10 sends 10 history entries.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = { email: 'ida@index.test', password: 'chunks and vectors', user_id: 'user-ida', name: 'Ida Index', org_id: 'org-index', org_name: 'Index' };
const kConversation = '99999999-9999-4999-8999-999999999999';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kPanel = '[data-testid="editor-panel"]';
const env = freshEnv('code_index');
const project = path.join(env.HOME, 'indexed-project');
const kLong = `export const long = '${'x'.repeat(400)}';`;
const kSource = ['export function one() {', '\treturn 1;', '}', '', 'function two() {', '    return 2;', '}', '', kLong, ''].join('\n');

// A Python file of a few functions, enough text for the chunker to keep.
const kPython = (name, body) =>
  [
    `def ${name}(r):`,
    `    # The ${name} of a circle of radius r,`,
    '    # in the units of r.',
    '    if r < 0:',
    '        raise ValueError(r)',
    `    ${body}`,
    '',
    '',
    'def describe(r):',
    '    # Says what the shape is.',
    '    if r == 0:',
    '        return "a point"',
    `    return f"a circle of radius {r} and ${name} {${name}(r)}"`,
    '',
  ].join('\n');
const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const text = (session, selector) => session.run(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
// The stand-in's embedder puts a text's length first; a query of every dimension's worth of
// results reads the whole index.
const everyChunk = (session) =>
  session.call('search_codebase', { projectPath: project, queryEmbedding: [1, ...new Array(1535).fill(0)], limit: 100 });

describe('the code index from the page', () => {
  let driver;
  let session;

  before(async () => {
    mkdirSync(path.join(project, 'src'), { recursive: true });
    writeFileSync(path.join(project, 'src', 'a.ts'), kSource);
    writeFileSync(path.join(project, 'src', 'b.py'), kPython('area', 'return 3.14 * r * r'));
    writeFileSync(path.join(project, 'README.md'), ['# Indexed', '', ...Array.from({ length: 8 }, (_, i) => `A fixture project whose files the index reads, line ${i}.`), ''].join('\n'));
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    const app = (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
    await session.call('set_setting', {
      store: 'settings.json',
      key: 'app',
      value: JSON.stringify({ ...app, semanticIndexingEnabled: true, editorFontSize: 20, editorTabSize: 4, editorWordWrap: false, chatMaxHistoryMessages: 10 }),
    });
    await session.createProjectChat({ id: kConversation, title: 'Indexing', projectRoot: project });
    await session.saveMessages(
      Array.from({ length: 30 }, (_, i) => ({
        id: `${kConversation}-h${i}`,
        conversationId: kConversation,
        role: i % 2 === 0 ? 'user' : 'assistant',
        content: `earlier ${i}`,
        model: null,
        timestamp: 1_700_000_000_000 + i,
        metadata: null,
        provider: null,
      })),
    );
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'code_index.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('sends the History Limit of 10 history entries with a turn', async () => {
    const before = (await control('GET', '/test/chat-requests')).length;
    await control('POST', '/test/chat-answers', { chunks: sse(content('It is in [a.ts](./src/a.ts#L1).'), done) });
    await session.typeInto(`${kScreen} textarea`, 'Where is it?');
    await session.press(ENTER);
    await waitFor(() => session.present(`${kScreen} a.external-link[href="./src/a.ts#L1"]`), { what: 'the reply', timeoutMs: 60000 });
    const sent = (await control('GET', '/test/chat-requests')).slice(before).map((request) => JSON.parse(request.body));
    assert.equal(sent.length, 1);
    const earlier = sent[0].messages.filter((message) => typeof message.content === 'string' && message.content.startsWith('earlier '));
    assert.deepEqual(
      earlier.map((message) => message.content),
      Array.from({ length: 10 }, (_, i) => `earlier ${20 + i}`),
    );
  });

  it("shows the Editor section's font size, tab size and wrap in the code editor", async () => {
    await session.run(`document.querySelector(arguments[0] + ' a.external-link[href="./src/a.ts#L1"]').click()`, kScreen);
    await waitFor(() => session.run(`return document.querySelector('${kPanel} .monaco-editor .view-lines')?.textContent.replace(/\u00a0/g, ' ').includes('return 2;') ?? false`), {
      what: 'the file in the code editor',
      timeoutMs: 30000,
    });
    const drawn = await session.run(`
      const lines = document.querySelector('${kPanel} .monaco-editor .view-lines');
      const rows = [...lines.querySelectorAll('.view-line')];
      const plain = (node) => node.textContent.replace(/\u00a0/g, ' ');
      // Where the row's first word starts. A row is drawn as one span until the language's tokens
      // reach it, and the rows are tokenized one after another: the first span with text starts
      // at the word only once its row is tokenized, while a letter is where it is drawn either way.
      const start = (needle) => {
        const row = rows.find((r) => plain(r).includes(needle));
        const word = needle.trim().split(' ')[0];
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
          const at = plain(node).indexOf(word);
          if (at < 0) continue;
          const letter = document.createRange();
          letter.setStart(node, at);
          letter.setEnd(node, at + 1);
          return letter.getBoundingClientRect().left;
        }
        return null;
      };
      const spans = (needle) => rows.find((r) => plain(r).includes(needle)).querySelectorAll('span span').length;
      return {
        fontSize: getComputedStyle(lines).fontSize,
        tabbed: start('return 1;'),
        spaced: start('return 2;'),
        rows: rows.length,
        longRows: rows.filter((r) => r.textContent.includes('xxxx')).length,
        spans: [spans('return 1;'), spans('return 2;')],
      };`);
    assert.equal(drawn.fontSize, '20px');
    // A tab is as wide as four spaces.
    assert.ok(Math.abs(drawn.tabbed - drawn.spaced) < 1, JSON.stringify(drawn));
    // Unwrapped, the 400-character line is one drawn row.
    assert.equal(drawn.longRows, 1, JSON.stringify(drawn));
  });

  it('estimates first, then stores what discovery found, on "Start Indexing"', async () => {
    await waitFor(async () => (await text(session, '[data-testid="code-index-status"]')) === 'Not indexed yet.', { what: 'the index status', timeoutMs: 30000 });
    await session.click('[data-testid="code-index-start"]');
    const estimate = await waitFor(() => text(session, '[data-testid="code-index-estimate"]'), { what: 'the estimate', timeoutMs: 30000 });
    const files = await session.call('discover_project_files', { projectPath: project });
    assert.match(estimate, new RegExp(`^${files.length} files in \\d+ chunks, about \\d+ tokens`));
    assert.equal(await session.call('has_project_index', { projectPath: project }), false, 'nothing is written before proceeding');
    await session.click('[data-testid="code-index-proceed"]');
    await waitFor(async () => (await text(session, '[data-testid="code-index-status"]'))?.startsWith(`${files.length} files · `) ?? false, {
      what: 'the status after the run',
      timeoutMs: 60000,
    }).catch(() => undefined);
    const status = await text(session, '[data-testid="code-index-status"]');
    const stored = (await everyChunk(session)).map((hit) => hit.chunk.file_path);
    const failures = await text(session, '.code-index-failures');
    assert.ok(status.startsWith(`${files.length} files · `), JSON.stringify({ status, stored, failures, files }));
    const stats = await session.call('get_index_status', { projectPath: project });
    assert.equal(stats.total_files, files.length);
    assert.ok(status.startsWith(`${files.length} files · ${stats.total_chunks} chunks`), status);
    const embedded = (await control('GET', '/test/embedding-requests')).filter((request) => request.authorized);
    assert.ok(embedded.length >= 1);
  });

  it('indexes a file edited outside the app again, through the folder watch', async () => {
    writeFileSync(path.join(project, 'src', 'b.py'), kPython('volume', 'return 4.19 * r * r * r  # edited outside'));
    await waitFor(
      async () => {
        const hits = await everyChunk(session);
        return hits.some((hit) => hit.chunk.content.includes('edited outside')) && !hits.some((hit) => hit.chunk.content.includes('def area(')) ? true : null;
      },
      { what: 'the edited file in the index', timeoutMs: 60000 },
    );
  });
});
