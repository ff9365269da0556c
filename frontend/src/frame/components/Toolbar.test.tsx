// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../../test/render';
import { Toolbar, type ToolbarAction } from './Toolbar';

// happy-dom lays nothing out: the bar's widths and its resize callback are given by the test.
let room = 0;
const kNeeded = 300;
const observers: ((entries: unknown[]) => void)[] = [];
class FakeResizeObserver {
  constructor(private readonly callback: (entries: unknown[]) => void) {}
  observe() {
    observers.push(this.callback);
  }
  disconnect() {}
}

function stubLayout() {
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => room);
  vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.dataset.folded === 'true' ? Math.min(room, 120) : Math.max(room, kNeeded);
  });
}

async function resize(width: number) {
  room = width;
  await act(async () => observers.forEach((callback) => callback([])));
}

afterEach(() => {
  observers.length = 0;
});

const inline = (container: HTMLElement) => [...container.querySelectorAll('[role="toolbar"] > button')].map((b) => b.textContent);

describe('Toolbar', () => {
  it('folds its actions into a menu when the pane is narrow and unfolds them when it is wide again', async () => {
    stubLayout();
    const chosen: string[] = [];
    const actions: ToolbarAction[] = ['Copy', 'Notes', 'Clear'].map((label) => ({ key: label, label, onSelect: () => chosen.push(label) }));
    room = 600;
    const { container } = await render(<Toolbar label="Thread actions" primary={<span>Review</span>} actions={actions} />);
    expect(inline(container)).toEqual(['Copy', 'Notes', 'Clear']);

    await resize(200);
    expect(inline(container)).toEqual(['']);
    expect(container.textContent).toContain('Review');
    const more = container.querySelector<HTMLButtonElement>('[aria-label="More actions"]')!;
    await pressKey(more, { key: 'Enter' });
    await settle();
    const items = [...document.querySelectorAll('[role="menuitem"]')];
    expect(items.map((item) => item.textContent)).toEqual(['Copy', 'Notes', 'Clear']);
    await act(async () => (items[1] as HTMLElement).click());
    expect(chosen).toEqual(['Notes']);

    await resize(kNeeded + 100);
    expect(inline(container)).toEqual(['Copy', 'Notes', 'Clear']);
  });

  it('keeps every action in the row where nothing measures the pane', async () => {
    vi.stubGlobal('ResizeObserver', undefined);
    const { container } = await render(<Toolbar label="Thread actions" actions={[{ key: 'copy', label: 'Copy', onSelect: () => {} }]} />);
    expect(inline(container)).toEqual(['Copy']);
  });
});
