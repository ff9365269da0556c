// The look review of look_kit.mjs over a reply's file links and the editor, in a window of its own:
// code, a picture and a PDF page. A dirty tab, the add-to-chat card, the context menu and the
// Markdown preview have a file of their own (look_editor_edits).
import { before, describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';
import { control, kAccount, kFilesScreen, currentTheme, openFilesChat, review, signedInWindow } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

describe('file links and the editor in the real window', () => {
  const win = signedInWindow('lookeditor', 'editor-driver-output.log');
  const kEditor = '[data-testid="editor-panel"]';
  const screen = kFilesScreen;
  const activeTab = () => win.session.run(`return document.querySelector(arguments[0] + ' [data-testid="file-tab"][aria-selected="true"] .file-tab-name')?.textContent ?? null`, kEditor);
  const openLink = (href) => win.session.run(`document.querySelector(arguments[0] + ' a.external-link[href="' + arguments[1] + '"]').click()`, screen, href);

  it('a reply with file links, then the code, a picture and a PDF page in the editor', async () => {
    const { session } = win;
    await openFilesChat(session);
    await review(session, 'file-links');
    await openLink('./src/a.ts#L1');
    await waitFor(async () => (await activeTab()) === 'a.ts', { what: 'the code tab', timeoutMs: 30000 });
    // The code editor follows the appearance the review left the window in.
    const dark = (await currentTheme(session)) === 'dark';
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.classList.contains('vs-dark') === arguments[1]`, `${kEditor} .monaco-editor`, dark), {
      what: "the code editor in the window's theme",
      timeoutMs: 30000,
    });
    // The code editor takes Tab as indentation: the walk belongs to the screens around it.
    await review(session, 'editor-code', { walk: false });
    await openLink('./pixel.png');
    await waitFor(async () => (await activeTab()) === 'pixel.png', { what: 'the picture tab', timeoutMs: 30000 });
    await waitFor(() => session.present(`${kEditor} [data-testid="image-size"]`), { what: 'the picture' });
    await review(session, 'editor-image', { walk: false });
    await openLink('./page.pdf');
    await waitFor(async () => (await activeTab()) === 'page.pdf', { what: 'the PDF tab', timeoutMs: 30000 });
    await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' [data-testid="pdf-canvas"]')?.hidden === false`, kEditor), { what: 'the PDF page', timeoutMs: 30000 });
    await review(session, 'editor-pdf', { walk: false });
  });
});
