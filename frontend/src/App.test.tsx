// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShellServices } from './shell/services';
import { pressKey, settle, tooltipText } from './test/render';
import { renderApp } from './testApp';

let services: ShellServices;
let unmount = async () => {};

beforeEach(async () => {
  localStorage.clear();
  ({ services, unmount } = await renderApp());
});

afterEach(async () => {
  await unmount();
});

const panes = () => [...document.querySelectorAll<HTMLElement>('.pane:not([hidden])')];
const button = (label: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);

describe('the page shell', () => {
  it('comes up with workspace 1 and its title-bar controls', async () => {
    const tab = document.querySelector('[role="tablist"][aria-label="Workspaces"] [role="tab"]')!;
    expect(await tooltipText(tab)).toBe('Workspace 1 (empty)  -  Ctrl+1');
    expect(tab.getAttribute('aria-selected')).toBe('true');
    expect(await tooltipText(button('Split right')!)).toBe('Split right (Ctrl+\\ / Ctrl+Shift+D / Ctrl+Shift+O)');
    expect(document.body.textContent).toContain('No thread selected');
    expect(button('Close pane')).toBeNull();
  });

  it('names the history search keys in the frame tooltip, not a native title', async () => {
    const search = button('Search history')!;
    expect(search.hasAttribute('title')).toBe(false);
    await act(async () => {
      search.dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' }));
    });
    const tooltip = await vi.waitFor(() => {
      const shown = document.querySelector('[role="tooltip"]');
      if (shown === null) throw new Error('no tooltip yet');
      return shown;
    });
    expect(tooltip.textContent).toBe('Search history (Ctrl+Shift+H)');
    await act(async () => {
      search.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, pointerType: 'mouse', relatedTarget: document.body }));
    });
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
  });

  it('leaves no native title in the title bar', () => {
    expect([...document.querySelectorAll('.title-bar [title]')].map((node) => node.outerHTML)).toEqual([]);
  });

  it('names the pane and workspace keys as the key-binding model holds them', async () => {
    await act(async () => {
      await services.keybindings.getState().setBindings('pane.close', [{ sequence: [{ key: 'q', mod: true, alt: true }] }]);
      await services.keybindings.getState().setBindings('workspace.switch1', [{ sequence: [{ key: 'j', mod: true }] }]);
    });
    await pressKey(document.body, { key: '\\', ctrlKey: true });
    expect(await tooltipText(button('Close pane')!)).toBe('Close pane (Ctrl+Alt+Q)');
    const tab = document.querySelector('[role="tablist"][aria-label="Workspaces"] [role="tab"]')!;
    expect(await tooltipText(tab)).toBe('Workspace 1  -  Ctrl+J');
  });

  it('splits with the key binding, focuses the new pane, and closes it again', async () => {
    await pressKey(document.body, { key: '\\', ctrlKey: true });
    expect(panes()).toHaveLength(2);
    const focused = panes().find((pane) => pane.dataset.focused === 'true');
    expect(focused?.dataset.paneId).toMatch(/^workspace-1-pane-/);
    expect(document.activeElement).toBe(focused);
    expect(focused?.textContent).toContain('Empty pane. Pick a thread from the sidebar or open a new one.');
    expect(await tooltipText(button('Close pane')!)).toBe('Close pane (Ctrl+Shift+W)');

    await pressKey(document.activeElement ?? document.body, { key: 'W', ctrlKey: true, shiftKey: true });
    expect(panes()).toHaveLength(1);
  });

  it('refuses a seventeenth pane and says so on the split buttons', async () => {
    for (let i = 0; i < 16; i++) await pressKey(document.body, { key: '-', ctrlKey: true });
    expect(panes()).toHaveLength(16);
    expect(button('Split right')?.disabled).toBe(true);
    expect(await tooltipText(button('Split down')!)).toBe('Maximum panes reached');
  });

  it('keeps every pane of an inactive workspace mounted but hidden and inert', async () => {
    await pressKey(document.body, { key: '\\', ctrlKey: true });
    await pressKey(document.body, { key: '2', ctrlKey: true });
    const hidden = [...document.querySelectorAll<HTMLElement>('.pane[data-workspace="1"]')];
    expect(hidden).toHaveLength(2);
    expect(hidden.every((pane) => pane.hidden && pane.hasAttribute('inert'))).toBe(true);
    await pressKey(document.body, { key: '1', ctrlKey: true });
    expect(panes()).toHaveLength(2);
  });

  it('toggles a panel from the title bar and closes it with Escape, which then reaches the page', async () => {
    await act(async () => button('Settings')?.click());
    expect(document.querySelector('.slide-panel')?.getAttribute('data-panel')).toBe('settings');
    expect(button('Settings')?.getAttribute('aria-pressed')).toBe('true');
    expect((await pressKey(document.body, { key: 'Escape' })).defaultPrevented).toBe(true);
    expect(document.querySelector('.slide-panel')).toBeNull();
    expect((await pressKey(document.body, { key: 'Escape' })).defaultPrevented).toBe(false);
  });

  it('docks the skills panel beside the workspace without a backdrop', async () => {
    await act(async () => button('Skills')?.click());
    expect(document.querySelector('.slide-panel')?.getAttribute('data-presentation')).toBe('docked');
    expect(document.querySelector('.panel-backdrop')).toBeNull();
    expect(document.querySelector('[aria-label="Resize panel"]')).not.toBeNull();
    expect(localStorage.getItem('tavro:slide_panel')).toBe('skills');
  });

  it('opens the history search overlay with its binding even from a text field', async () => {
    const field = document.createElement('input');
    document.body.append(field);
    await pressKey(field, { key: 'H', ctrlKey: true, shiftKey: true });
    expect(document.querySelector('[role="dialog"][aria-label="Search history"]')).not.toBeNull();
    field.remove();
  });
});
