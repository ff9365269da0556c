// The editor in the real window, in a project folder the test makes: a file link in a reply opens
// the file in the editor pane; typing and Ctrl+S change the file on disk; a PNG shows its natural
// size and a PDF page renders; the editor's and the PDF renderer's workers start from the page's
// own origin without a content-policy violation; "Add to Chat" puts the selection's card in the
// composer; after a restart the tabs come back, without the one whose file was deleted. axe finds
// nothing in the editor pane with code, a picture, a PDF and the Markdown preview, in either
// appearance, and the code editor's theme follows the appearance; the tabs go by arrow keys.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { pdfWithRectangle, pngOfSize } from './editor_fixtures.mjs';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const axeSource = readFileSync(path.join(root, 'frontend/node_modules/axe-core/axe.min.js'), 'utf8');
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const HOME = '\uE011';
const DOWN = '\uE015';

const kAccount = {
  email: 'eda@editor.test',
  password: 'tabs and tabs',
  user_id: 'user-eda',
  name: 'Eda Tabs',
  org_id: 'org-editor',
  org_name: 'Editor',
};
const kConversation = '88888888-8888-4888-8888-888888888888';
const kScreen = `.chat-screen[data-conversation-id="${kConversation}"]`;
const kPanel = '[data-testid="editor-panel"]';
const env = freshEnv('editor');
const project = path.join(env.HOME, 'editor-project');
const source = path.join(project, 'src', 'a.ts');
const kSource = ['export function one() {', '  return 1;', '}', '', 'export const two = 2;', ''].join('\n');

const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };

// Every worker the page starts, every worker error and every policy violation, recorded from
// before the editor's code first loads (it loads on first use).
const kWatchPage = `
  if (window.__editorWatch) return;
  window.__editorWatch = { workers: [], errors: [], violations: [] };
  document.addEventListener('securitypolicyviolation', (event) =>
    window.__editorWatch.violations.push(event.violatedDirective + ' ' + event.blockedURI));
  const Original = window.Worker;
  window.Worker = class extends Original {
    constructor(url, options) {
      super(url, options);
      window.__editorWatch.workers.push(String(url));
      this.addEventListener('error', (event) => window.__editorWatch.errors.push(String(url) + ': ' + (event.message ?? 'error')));
    }
  };`;

async function openConversation(session) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${kConversation}"] .thread-title`), { what: 'the conversation in the sidebar' });
  await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
  await waitFor(() => session.present(`${kScreen} textarea`), { what: 'the conversation in a chat pane', timeoutMs: 30000 });
}

const tabNames = (session) => session.run(`return [...document.querySelectorAll('${kPanel} [data-testid="file-tab"] .file-tab-name')].map((tab) => tab.textContent)`);
const activeTab = (session) => session.run(`return document.querySelector('${kPanel} [data-testid="file-tab"][aria-selected="true"] .file-tab-name')?.textContent ?? null`);

// axe over the editor pane in the dark and then the light appearance (the classes the appearance
// store puts on the root), any impact; with code on screen, its editor's theme follows.
// The code editor's drawn text colours (each token colour on screen, the line numbers) against the
// grounds its theme gives text (background, current line, selection), read in the window: axe cannot
// tell the grounds under Monaco's layered lines. Answers the pairs under 4.5:1.
const kEditorContrast = `
  const editor = document.querySelector(arguments[0]);
  const parse = (value) => {
    const text = value.trim();
    if (text.startsWith('#')) return [1, 3, 5].map((at) => parseInt(text.slice(at, at + 2), 16));
    const match = text.match(/rgba?\\(([^)]+)\\)/);
    return match ? match[1].split(/[ ,/]+/).slice(0, 3).map(Number) : null;
  };
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((c) => c / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const style = getComputedStyle(editor);
  const grounds = {
    background: style.getPropertyValue('--vscode-editor-background'),
    'current line': style.getPropertyValue('--vscode-editor-lineHighlightBackground'),
    selection: style.getPropertyValue('--vscode-editor-selectionBackground'),
  };
  const texts = {};
  for (const span of editor.querySelectorAll('.view-lines span[class*="mtk"]')) {
    if (span.textContent.trim() !== '') texts['token ' + span.className + ' "' + span.textContent.trim().slice(0, 12) + '"'] = getComputedStyle(span).color;
  }
  for (const number of editor.querySelectorAll('.line-numbers')) texts['line number ' + number.className] = getComputedStyle(number).color;
  const low = [];
  for (const [ground, under] of Object.entries(grounds)) {
    const back = parse(under);
    if (back === null) { low.push(ground + ': unreadable ' + under); continue; }
    for (const [text, color] of Object.entries(texts)) {
      const ratio = contrast(parse(color), back);
      if (ratio < 4.5) low.push(text + ' ' + color + ' over the ' + ground + ' ' + under + ': ' + ratio.toFixed(2));
    }
  }
  return { low, texts: Object.keys(texts).length };`;

async function editorPassesAxe(session, what) {
  if (!(await session.run('return typeof window.axe === "object"'))) await session.run(`${axeSource}\nreturn true;`);
  for (const theme of ['dark', 'light']) {
    await session.run(`document.documentElement.classList.toggle('dark', arguments[0] === 'dark');
                       document.documentElement.classList.toggle('light', arguments[0] === 'light');`, theme);
    if (await session.present(`${kPanel} .monaco-editor`)) {
      const base = theme === 'light' ? 'vs' : 'vs-dark';
      await waitFor(() => session.run(`return document.querySelector(arguments[0]).classList.contains(arguments[1])`, `${kPanel} .monaco-editor`, base), {
        what: `the ${theme} editor theme`,
      });
      const drawn = await session.run(kEditorContrast, `${kPanel} .monaco-editor`);
      assert.ok(drawn.texts > 2, `${what} (${theme}): no text colours read`);
      assert.deepEqual(drawn.low, [], `${what} (${theme}): text under 4.5:1`);
    }
    await session.runAsync(`requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    const found = await session.runAsync(
      `const brief = (v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => [n.target.join(' '), n.failureSummary]) });
       window.axe.run(document.querySelector(arguments[0]), { resultTypes: ['violations'] }).then(
         (result) => done(result.violations.map(brief)),
         (error) => done({ error: String(error) }));`,
      kPanel,
    );
    assert.deepEqual(found, [], `${what} (${theme}): axe finds ${JSON.stringify(found, null, 1)}`);
  }
  await session.run(`document.documentElement.classList.replace('light', 'dark')`);
}

// While the editor is laid out (on opening, after a split) its text takes no click.
async function clickEditorText(session) {
  await waitFor(
    () =>
      session.click(`${kPanel} .monaco-editor .view-lines`).then(
        () => true,
        (error) => {
          if (error.webdriver === 'element not interactable') return false;
          throw error;
        },
      ),
    { what: "the editor's text to take a click" },
  );
}

async function clickLink(session, href) {
  await session.run(`document.querySelector(arguments[0] + ' a.external-link[href="' + arguments[1] + '"]').click()`, kScreen, href);
}

describe('the editor', () => {
  let driver;
  let session;

  before(async () => {
    mkdirSync(path.dirname(source), { recursive: true });
    writeFileSync(source, kSource);
    writeFileSync(path.join(project, 'pixel.png'), pngOfSize(37, 23));
    writeFileSync(path.join(project, 'page.pdf'), pdfWithRectangle());
    writeFileSync(path.join(project, 'notes.md'), '# Notes\n');
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await session.createProjectChat({ id: kConversation, title: 'Editing', projectRoot: project });
    await openConversation(session);
    await session.run(kWatchPage);
    await control('POST', '/test/chat-answers', {
      chunks: sse(content('See [the function](./src/a.ts#L3), [the picture](./pixel.png), [the page](./page.pdf) and [notes](./notes.md:1).'), done),
    });
    await session.typeInto(`${kScreen} textarea`, 'Where is it?');
    await session.press(ENTER);
    await waitFor(() => session.present(`${kScreen} a.external-link[href="./page.pdf"]`), { what: 'the links of the reply', timeoutMs: 60000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'editor.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it("opens a reply's file link in the editor pane, and saves typing with Ctrl+S", async () => {
    await clickLink(session, './src/a.ts#L3');
    await waitFor(async () => (await activeTab(session)) === 'a.ts', { what: 'the a.ts tab', timeoutMs: 30000 });
    await waitFor(() => session.run(`return document.querySelector('${kPanel} .monaco-editor .view-lines')?.textContent.replace(/\u00a0/g, ' ').includes('return 1;') ?? false`), {
      what: 'the file in the code editor',
      timeoutMs: 30000,
    });
    await clickEditorText(session);
    await session.press(CONTROL, HOME);
    await session.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'typing', actions: [...'// typed\n'].flatMap((ch) => [{ type: 'keyDown', value: ch === '\n' ? ENTER : ch }, { type: 'keyUp', value: ch === '\n' ? ENTER : ch }]) }],
    });
    await session.request('DELETE', '/actions');
    await waitFor(async () => (await session.run(`return document.querySelector('${kPanel} [data-testid="editor-status"]')?.textContent`)) === 'Unsaved changes', {
      what: 'the unsaved mark',
    });
    await session.press(CONTROL, 's');
    await waitFor(() => readFileSync(source, 'utf8').startsWith('// typed\nexport function one()'), { what: 'the saved file on disk' });
    await waitFor(async () => (await session.run(`return document.querySelector('${kPanel} [data-testid="editor-status"]')?.textContent`)) === 'Saved', {
      what: 'the saved mark',
    });
    if (artifacts) await session.screenshot(path.join(artifacts, 'editor_code.png'));
    await editorPassesAxe(session, 'the code editor');
  });

  it('runs the TypeScript worker from the page origin: a type error is underlined', async () => {
    await session.press(CONTROL, HOME);
    await session.request('POST', '/actions', {
      actions: [{ type: 'key', id: 'typing', actions: [..."const wrong: number = 'x';"].flatMap((ch) => [{ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch }]) }],
    });
    await session.request('DELETE', '/actions');
    await waitFor(() => session.present(`${kPanel} .monaco-editor .squiggly-error`), { what: "the TypeScript worker's diagnostic", timeoutMs: 30000 });
    const watch = await session.run('return window.__editorWatch');
    assert.ok(watch.workers.some((url) => /ts\.worker/.test(url)), JSON.stringify(watch));
    assert.ok(watch.workers.every((url) => !url.startsWith('blob:') && !url.startsWith('data:')), JSON.stringify(watch));
    assert.deepEqual(watch.errors, []);
    assert.deepEqual(watch.violations, []);
  });

  it('hands the selected lines to the chat with "Add to Chat"', async () => {
    await session.press(CONTROL, HOME);
    await session.press(SHIFT, DOWN);
    await session.press(SHIFT, DOWN);
    await session.press(CONTROL, SHIFT, 'c');
    const card = await waitFor(() => session.run(`return document.querySelector('${kScreen} ~ * [data-testid="editor-selection-card"], [data-testid="editor-selection-card"]')?.textContent ?? null`), {
      what: 'the editor-selection card',
    });
    assert.match(card, new RegExp(`^Context from ${source.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(lines 1-3\\)`));
    if (artifacts) await session.screenshot(path.join(artifacts, 'editor_selection_card.png'));
  });

  // On Linux Ctrl+Shift+E is also the window's "split down", whose listener sees the keys before
  // the editor: the chord explains the code and splits the pane. Ctrl+Shift+I reaches the editor.
  it('reaches "Explain Code" and "Improve Code" by their keys, Ctrl+Shift+E splitting the pane as well', async () => {
    const seen = {};
    for (const key of ['e', 'i']) {
      await session.run(`document.querySelector('[data-testid="editor-selection-card"] button')?.click()`);
      await waitFor(async () => !(await session.present('[data-testid="editor-selection-card"]')), { what: 'the cleared card' });
      await clickEditorText(session);
      await session.press(CONTROL, HOME);
      await session.press(SHIFT, DOWN);
      const before = await session.run(`return document.querySelectorAll('.pane').length`);
      await session.press(CONTROL, SHIFT, key);
      const card = await waitFor(() => session.run(`return document.querySelector('[data-testid="editor-selection-card"]')?.textContent ?? null`), {
        what: `the card after Ctrl+Shift+${key.toUpperCase()}`,
      });
      seen[key] = { lines: /\(lines 1-2\)/.test(card), split: (await session.run(`return document.querySelectorAll('.pane').length`)) - before };
    }
    assert.deepEqual(seen, { e: { lines: true, split: 1 }, i: { lines: true, split: 0 } });
  });

  it("shows a PNG at its natural size and renders a PDF page, the renderer's worker from the page origin", async () => {
    await clickLink(session, './pixel.png');
    const size = await waitFor(() => session.run(`return document.querySelector('${kPanel} [data-testid="image-size"]')?.textContent ?? null`), {
      what: 'the picture size',
      timeoutMs: 30000,
    });
    assert.equal(size, '37 × 23');
    await editorPassesAxe(session, 'the picture');
    await clickLink(session, './page.pdf');
    const painted = await waitFor(
      () =>
        session.run(`
          const canvas = document.querySelector('${kPanel} [data-testid="pdf-canvas"]');
          if (!canvas || canvas.hidden || canvas.width === 0) return null;
          const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let dark = 0;
          for (let i = 0; i < pixels.length; i += 4) if (pixels[i + 3] > 0 && pixels[i] < 100 && pixels[i + 2] > 100) dark += 1;
          return dark > 0 ? { width: canvas.width, height: canvas.height, dark } : null;`),
      { what: 'the rendered PDF page', timeoutMs: 30000 },
    );
    assert.equal(painted.width, 200);
    assert.equal(painted.height, 100);
    const watch = await session.run('return window.__editorWatch');
    assert.ok(watch.workers.some((url) => /pdf\.worker/.test(url)), JSON.stringify(watch));
    assert.deepEqual(watch.errors, []);
    assert.deepEqual(watch.violations, []);
    if (artifacts) await session.screenshot(path.join(artifacts, 'editor_pdf.png'));
    await editorPassesAxe(session, 'the PDF');
  });

  it('closes the editor pane from its header, and Ctrl+E brings it back', async () => {
    await session.click(`${kPanel} button[title="Close Editor"]`);
    await waitFor(async () => !(await session.present(kPanel)), { what: 'the closed editor pane' });
    // Shortcuts of the window are not taken from text fields: the press starts outside them.
    await session.click(`${kScreen} .message-list`);
    await session.press(CONTROL, 'e');
    await waitFor(() => session.present(kPanel), { what: 'the editor pane again' });
    assert.equal(await activeTab(session), 'page.pdf');
  });

  it('brings the tabs back after a restart, without the one whose file was deleted', async () => {
    await clickLink(session, './notes.md:1');
    await waitFor(async () => (await activeTab(session)) === 'notes.md', { what: 'the notes tab' });
    assert.deepEqual(await tabNames(session), ['a.ts', 'pixel.png', 'page.pdf', 'notes.md']);
    // The preview toggle is whole inside the pane, and the preview passes axe beside the code.
    const toggle = `${kPanel} .file-tabs-preview`;
    const inside = await session.run(
      `const toggle = document.querySelector(arguments[0]).getBoundingClientRect();
       const pane = document.querySelector(arguments[1]).getBoundingClientRect();
       return toggle.width > 0 && toggle.left >= pane.left && toggle.right <= pane.right;`,
      toggle,
      kPanel,
    );
    assert.equal(inside, true, '"Show preview" is cut at the pane edge');
    await session.click(toggle);
    await waitFor(() => session.present(`${kPanel} .markdown-preview h1`), { what: 'the Markdown preview' });
    await editorPassesAxe(session, 'the Markdown preview');
    await session.click(toggle);
    // Arrow keys go from tab to tab; the close buttons are beside the tabs, not in their list.
    assert.equal(await session.present(`${kPanel} [role="tablist"] [data-testid="file-tab-close"]`), false);
    await session.click(`${kPanel} [data-testid="file-tab"][aria-selected="true"]`);
    await session.press('\uE012');
    await waitFor(async () => (await activeTab(session)) === 'page.pdf', { what: 'the tab on the left, by the arrow key' });
    await session.press('\uE014');
    await waitFor(async () => (await activeTab(session)) === 'notes.md', { what: 'the tab on the right, by the arrow key' });
    // The tabs are written a moment after the last change.
    await waitFor(
      () => session.run(`return Object.keys(localStorage).some((key) => key.startsWith('tavro:editor_sessions:v1:') && localStorage.getItem(key).includes('notes.md'))`),
      { what: 'the written tabs' },
    );
    await session.close();
    rmSync(path.join(project, 'pixel.png'));
    assert.equal(existsSync(path.join(project, 'pixel.png')), false);
    session = await driver.session(binary);
    await session.waitForApp();
    // The folder's editor session is a row of the thread list; choosing it shows its tabs.
    const row = '.thread-row[data-kind="editor"] .thread-title';
    await waitFor(() => session.present(row), { what: 'the editor row', timeoutMs: 30000 });
    assert.equal(await session.run(`return document.querySelector('${row}').textContent`), 'editor-project');
    await session.click(row);
    await waitFor(async () => (await tabNames(session)).length === 3, { what: 'the restored tabs', timeoutMs: 30000 });
    assert.deepEqual(await tabNames(session), ['a.ts', 'page.pdf', 'notes.md']);
    assert.equal(await activeTab(session), 'notes.md');
    if (artifacts) await session.screenshot(path.join(artifacts, 'editor_restored.png'));
  });
});
