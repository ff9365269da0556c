// @vitest-environment happy-dom
// The panel over the real tab store and file actions; Monaco itself needs a real window (the e2e
// file drives it), so a text area stands in for the code editor here.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ServicesContext } from '../frame/services';
import { render, settle } from '../test/render';
import { createProjectRootStore } from '../core/projectRoot';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { createEditorArea, type EditorArea } from './area';
import { EditorPanel } from './EditorPanel';
import type { CodeEditorProps } from './CodeEditor';

vi.mock('./CodeEditor', () => ({
  CodeEditor: (props: CodeEditorProps) => (
    <textarea
      data-testid="stand-in-editor"
      value={props.text}
      onChange={(event) => {
        props.onChange?.(event.target.value);
        props.onDirty?.(event.target.value !== (props.savedText ?? props.text));
      }}
    />
  ),
}));

let areas: EditorArea[] = [];
afterEach(() => {
  for (const area of areas) unregisterProfileScopedStore(area.tabs.scoped);
  areas = [];
});

function setUp(write: (path: string, content: string) => Promise<void>) {
  const disk = new Map([
    ['/p/a.ts', 'one'],
    ['/p/notes.md', '# Title\n\n<b>written</b>'],
  ]);
  const area = createEditorArea({
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      if (command === 'read_file') return disk.get(String(args?.path)) as T;
      if (command === 'write_file') return (await write(String(args?.path), String(args?.content))) as T;
      if (command === 'read_file_base64') return 'iVBORw0KGgo=' as T;
      throw new Error(`command \`${command}\` is not available yet`);
    },
    pickFolder: async () => null,
    localFiles: () => true,
    projectRoot: createProjectRootStore(),
    activeProfileId: () => 'p1',
    onActiveProfileChange: () => () => undefined,
    storage: { getItem: () => null, setItem: () => undefined, removeItem: () => undefined },
    showEditor: () => undefined,
    streamEdit: async function* () {},
  });
  areas.push(area);
  return area;
}

async function mount(area: EditorArea) {
  const view = await render(
    <ServicesContext.Provider value={{ editor: area, platform: 'non-mac' }}>
      <EditorPanel />
    </ServicesContext.Provider>,
  );
  await settle();
  const q = (selector: string) => view.container.querySelector<HTMLElement>(selector);
  const status = () => q('[data-testid="editor-status"]')?.textContent ?? null;
  const saveButton = () => [...view.container.querySelectorAll('button')].find((button) => button.title === 'Save file (Ctrl + S)') as HTMLButtonElement;
  const type = async (value: string) => {
    const area = q('[data-testid="stand-in-editor"]') as HTMLTextAreaElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, value);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const ctrlS = async () => {
    await act(async () => q('.editor-panel')!.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true, cancelable: true })));
    await settle();
  };
  return { view, q, status, saveButton, type, ctrlS };
}

describe('the editor panel', () => {
  it('shows the empty state with the open-file key', async () => {
    const panel = await mount(setUp(async () => undefined));
    expect(panel.q('.editor-empty')?.textContent).toBe('No file openSelect a file from the explorer, or use Ctrl + O to open a file.');
    expect(panel.status()).toBeNull();
    expect(panel.q('.file-tabs')?.textContent).toBe('No files open');
  });

  it('saves with Ctrl+S and stays dirty when typing went on during the save', async () => {
    let finish = () => undefined as void;
    const written: string[] = [];
    const area = setUp((_path, content) => new Promise((done) => (finish = () => done(void written.push(content)))));
    await area.openLink('/p/a.ts');
    const panel = await mount(area);
    expect(panel.status()).toBe('Saved');
    expect(panel.saveButton().disabled).toBe(true);
    await panel.type('one two');
    expect(panel.status()).toBe('Unsaved changes');
    expect(panel.saveButton().disabled).toBe(false);
    await panel.ctrlS();
    expect(panel.status()).toBe('Saving...');
    expect(panel.saveButton().textContent).toBe('Saving...');
    await panel.type('one two three');
    await act(async () => finish());
    await settle();
    expect(written).toEqual(['one two']);
    expect(panel.status()).toBe('Unsaved changes');
    await panel.ctrlS();
    await act(async () => finish());
    await settle();
    expect(written).toEqual(['one two', 'one two three']);
    expect(panel.status()).toBe('Saved');
  });

  it('shows a failed save and keeps its message', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const area = setUp(() => Promise.reject(new Error('disk full')));
    await area.openLink('/p/a.ts');
    const panel = await mount(area);
    await panel.type('changed');
    await panel.ctrlS();
    expect(panel.status()).toBe('Save failed');
    expect(panel.q('[data-testid="editor-status"]')?.title).toBe('disk full');
    expect(console.error).toHaveBeenCalledWith('Failed to save file:', expect.any(Error));
    await panel.type('changed again');
    expect(panel.status()).toBe('Unsaved changes');
  });

  it('never enables saving for a picture, whose tab has no text', async () => {
    const area = setUp(async () => undefined);
    await area.openLink('/p/shot.png');
    const panel = await mount(area);
    expect(area.tabs.activeTab()).toMatchObject({ content: '', isDirty: false });
    expect(panel.q('[data-testid="image-viewer"]')).not.toBeNull();
    expect(panel.saveButton().disabled).toBe(true);
    await panel.ctrlS();
    expect(panel.status()).toBe('Saved');
  });

  it('closes a tab from its × and activates the last tab of the folder', async () => {
    const area = setUp(async () => undefined);
    await area.openLink('/p/shot.png');
    await area.openLink('/p/a.ts');
    const panel = await mount(area);
    const names = () => [...panel.view.container.querySelectorAll('[data-testid="file-tab"] .file-tab-name')].map((tab) => tab.textContent);
    expect(names()).toEqual(['shot.png', 'a.ts']);
    await act(async () => panel.q('[data-testid="file-tab-close"][data-selected="true"]')!.click());
    expect(names()).toEqual(['shot.png']);
    expect(area.tabs.activeTab()?.fileName).toBe('shot.png');
  });

  it('keeps only tabs in the tab list: closes beside them, arrow keys between them, middle click closes', async () => {
    const area = setUp(async () => undefined);
    await area.openLink('/p/a.ts');
    await area.openLink('/p/notes.md');
    await area.openLink('/p/b.ts');
    const panel = await mount(area);
    const list = panel.q('[role="tablist"]')!;
    expect(list.getAttribute('aria-label')).toBe('Open files');
    expect([...list.querySelectorAll('*')].filter((element) => element.matches('button, [tabindex], a, input')).every((element) => element.getAttribute('role') === 'tab')).toBe(true);
    expect([...list.children].map((child) => child.getAttribute('role'))).toEqual(['tab', 'tab', 'tab']);
    expect(list.querySelector('[data-testid="file-tab-close"]')).toBeNull();
    const closes = [...panel.view.container.querySelectorAll('[data-testid="file-tab-close"]')];
    expect(closes.map((button) => button.getAttribute('aria-label'))).toEqual(['Close a.ts', 'Close notes.md', 'Close b.ts']);
    // The panel showing the file is the selected tab's.
    const selected = () => panel.q('[role="tab"][aria-selected="true"]')!;
    const content = panel.q('[role="tabpanel"]')!;
    expect(content.getAttribute('aria-labelledby')).toBe(selected().id);
    expect(selected().getAttribute('aria-controls')).toBe(content.id);
    expect(panel.q('[role="tab"][aria-selected="false"][aria-controls]')).toBeNull();

    await act(async () => {
      selected().focus();
      selected().dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    });
    await settle();
    expect(area.tabs.activeTab()?.fileName).toBe('a.ts');
    await act(async () => {
      selected().dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    });
    await settle();
    expect(area.tabs.activeTab()?.fileName).toBe('notes.md');
    // The preview toggle is after the strip, not inside it.
    expect(panel.q('.file-tabs-strip .file-tabs-preview')).toBeNull();
    expect(panel.q('.file-tabs > .file-tabs-preview')?.textContent).toBe('Show preview');

    await act(async () => {
      selected().dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true }));
    });
    await settle();
    expect([...panel.view.container.querySelectorAll('[role="tab"] .file-tab-name')].map((name) => name.textContent)).toEqual(['a.ts', 'b.ts']);
  });

  it('offers the preview for a Markdown tab only, rendered as the chat renders it with written HTML kept as text', async () => {
    const area = setUp(async () => undefined);
    await area.openLink('/p/notes.md');
    const panel = await mount(area);
    const toggle = () => panel.q('.file-tabs-preview') as HTMLButtonElement | null;
    expect(toggle()?.title).toBe('Show preview');
    expect(panel.q('.markdown-preview')).toBeNull();
    await act(async () => toggle()!.click());
    expect(toggle()?.getAttribute('aria-pressed')).toBe('true');
    expect(toggle()?.title).toBe('Hide preview');
    expect(panel.q('.markdown-preview h1')?.textContent).toBe('Title');
    expect(panel.q('.markdown-preview b')).toBeNull();
    expect(panel.q('.markdown-preview')?.textContent).toContain('<b>written</b>');
    await panel.type('# Changed');
    expect(panel.q('.markdown-preview h1')?.textContent).toBe('Changed');
    await area.openLink('/p/a.ts');
    await settle();
    expect(toggle()).toBeNull();
    expect(panel.q('.markdown-preview')).toBeNull();
  });
});
