// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { promptWithSelection } from './chatSelection';
import { ImageViewer, type ViewerFiles } from './ImageViewer';
import { answerCode, inlineEditPrompt, lineDiff } from './inlineEdit';
import { runSelectionAction, selectionPayload, setSelectionHandler, type SelectionSource } from './selectionActions';
import { isDrag, kImageZoom, kPdfZoom, pageFromField, stepZoom } from './viewerMath';

function viewerFiles(): ViewerFiles & { opened: string[]; read: string[] } {
  const opened: string[] = [];
  const read: string[] = [];
  return {
    opened,
    read,
    readFileBase64: async (path) => {
      read.push(path);
      return 'iVBORw0KGgo=';
    },
    openWithDefaultApp: async (path) => void opened.push(path),
  };
}

async function press(target: Element, type: string, x: number, y: number) {
  await act(async () => {
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
  });
}

describe('the image viewer', () => {
  it('loads the picture as a data URL of its type', async () => {
    const files = viewerFiles();
    const { container } = await render(<ImageViewer filePath="/p/shot.JPEG" files={files} />);
    await settle();
    expect(container.querySelector('img')?.getAttribute('src')).toBe('data:image/jpeg;base64,iVBORw0KGgo=');
    expect(container.textContent).toContain('shot.JPEG');
  });

  it.each([
    [3, 0, true],
    [4, -4, true],
    [5, 0, false],
    [0, -5, false],
  ])('a press moved by (%i, %i) opens the file: %s', async (dx, dy, opens) => {
    const files = viewerFiles();
    const { container } = await render(<ImageViewer filePath="/p/a.png" files={files} />);
    await settle();
    const stage = container.querySelector('[data-testid="image-stage"]') as Element;
    await press(stage, 'pointerdown', 100, 100);
    await press(stage, 'pointermove', 100 + dx, 100 + dy);
    await press(stage, 'pointerup', 100 + dx, 100 + dy);
    await settle();
    expect(files.opened).toEqual(opens ? ['/p/a.png'] : []);
  });

  it('zooms by 25 between 25 % and 400 %', async () => {
    const { container } = await render(<ImageViewer filePath="/p/a.png" files={viewerFiles()} />);
    const button = (label: string) => container.querySelector(`button[aria-label="${label}"]`) as HTMLButtonElement;
    const zoom = () => container.querySelector('.viewer-zoom')?.textContent;
    for (let i = 0; i < 5; i += 1) await act(async () => button('Zoom Out').click());
    expect(zoom()).toBe('25%');
    for (let i = 0; i < 20; i += 1) await act(async () => button('Zoom In').click());
    expect(zoom()).toBe('400%');
    await act(async () => button('Reset Zoom').click());
    expect(zoom()).toBe('100%');
  });

  it('shows a failure to open over the picture', async () => {
    const files = { ...viewerFiles(), openWithDefaultApp: () => Promise.reject(new Error('')) };
    const { container } = await render(<ImageViewer filePath="/p/a.png" files={files} />);
    await act(async () => (container.querySelector('button[title="Open in default image viewer"]') as HTMLButtonElement).click());
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Failed to open image in default viewer');
  });
});

describe('viewer rules', () => {
  it.each([
    [25, -1, kImageZoom, 25],
    [400, 1, kImageZoom, 400],
    [100, 1, kImageZoom, 125],
    [50, -1, kPdfZoom, 50],
    [300, 1, kPdfZoom, 300],
    [75, -1, kPdfZoom, 50],
  ] as const)('zoom %i stepped %i stays %j', (zoom, direction, bounds, expected) =>
    expect(stepZoom(zoom, direction, bounds)).toBe(expected),
  );

  it.each([
    ['0', 2],
    ['6', 2],
    ['', 2],
    ['2.5', 2],
    ['-1', 2],
    ['5', 5],
    ['1', 1],
  ])('the page field %j on page 2 of 5 gives page %i', (text, page) => expect(pageFromField(text, 2, 5)).toBe(page));

  it('counts a drag past 4 px on either axis', () => {
    expect([isDrag(4, 4), isDrag(5, 0), isDrag(0, -5)]).toEqual([false, true, true]);
  });
});

describe('the inline edit', () => {
  it('shows only the code of a fenced answer once the fence closes', () => {
    const chunks = ['Here:\n```ts\n', 'const a = 1;\n', 'const b = 2;\n``', '`\nDone.'];
    const seen: string[] = [];
    let answer = '';
    for (const chunk of chunks) seen.push(answerCode((answer += chunk)));
    expect(seen.at(-1)).toBe('const a = 1;\nconst b = 2;');
    expect(seen[2]).toContain('```ts');
    expect(answerCode('  plain code  ')).toBe('plain code');
  });

  it('compares the lines from the top', () => {
    expect(lineDiff('a\nb\nc', 'a\nB\nc\nd')).toEqual([
      { kind: 'same', text: 'a' },
      { kind: 'removed', text: 'b' },
      { kind: 'added', text: 'B' },
      { kind: 'same', text: 'c' },
      { kind: 'added', text: 'd' },
    ]);
    expect(lineDiff('a\nb', 'a')).toEqual([
      { kind: 'same', text: 'a' },
      { kind: 'removed', text: 'b' },
    ]);
  });

  it('asks for the modified code alone', () => {
    expect(inlineEditPrompt('typescript', 'let x', '  make it const ')).toBe(
      "You are a code editor. Modify the following\n\ntypescript\n\ncode according to the user's instruction. Return ONLY the modified code without any explanation, markdown fences, or additional text.\n\nCode to modify:\nlet x\n\nInstruction: make it const\n\nModified code:",
    );
  });
});

describe('the selection actions', () => {
  const source = (text: string, start: number, end: number): SelectionSource<string> => ({
    getSelection: () => ({ startLineNumber: start, startColumn: 1, endLineNumber: end, endColumn: 4 }),
    getModel: () => ({ getValueInRange: () => text, getLanguageId: () => 'typescript', uri: { path: '/p/src/a.ts', toString: () => 'file:///p/src/a.ts' } }),
    editor: 'the editor',
  });

  it('hands "Explain Code" on lines 40 to 42 the lines 40 and 42', () => {
    const handler = vi.fn();
    setSelectionHandler('tavro.explainCode', handler);
    expect(runSelectionAction('tavro.explainCode', source('a();\nb();\nc();', 40, 42))).toBe(true);
    expect(handler).toHaveBeenCalledWith(
      expect.objectContaining({ text: 'a();\nb();\nc();', filePath: '/p/src/a.ts', startLine: 40, endLine: 42, language: 'typescript' }),
    );
    setSelectionHandler('tavro.explainCode', null);
  });

  it('does nothing for a selection of only blanks', () => {
    const handler = vi.fn();
    setSelectionHandler('tavro.addToChat', handler);
    expect(runSelectionAction('tavro.addToChat', source(' \n\t ', 1, 2))).toBe(false);
    expect(handler).not.toHaveBeenCalled();
    expect(selectionPayload(source('', 1, 1))).toBeNull();
    setSelectionHandler('tavro.addToChat', null);
  });

  it('sends the selection ahead of the typed prompt', () => {
    const selection = { text: 'x()', filePath: '/p/a.ts', startLine: 3, endLine: 4, language: 'typescript', action: 'add-to-chat' as const };
    expect(promptWithSelection('why?', selection)).toBe('Context from /p/a.ts (lines 3-4):\n```\nx()\n```\n\nwhy?');
    expect(promptWithSelection('why?', null)).toBe('why?');
  });
});
