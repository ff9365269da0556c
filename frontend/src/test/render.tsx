import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, vi } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Roots a test left mounted; their timers would otherwise fire after the file's DOM is gone.
const mounted = new Set<Root>();

afterEach(async () => {
  const roots = [...mounted];
  mounted.clear();
  for (const root of roots) await act(async () => root.unmount());
});

// Renders into a fresh container under act, so effects have run when it returns.
export async function render(node: ReactNode): Promise<{ container: HTMLElement; root: Root; unmount: () => Promise<void> }> {
  const container = document.createElement('div');
  document.body.append(container);
  const root = createRoot(container);
  mounted.add(root);
  await act(async () => root.render(node));
  return {
    container,
    root,
    unmount: async () => {
      if (mounted.delete(root)) await act(async () => root.unmount());
      container.remove();
    },
  };
}

export async function settle(): Promise<void> {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

export async function pressKey(target: EventTarget, init: KeyboardEventInit): Promise<KeyboardEvent> {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  await act(async () => {
    target.dispatchEvent(event);
  });
  // Focus moves one frame after a pane action.
  await settle();
  return event;
}

// The frame tooltip's text for an element, read as a pointer sees it: hover (a disabled button's
// slot, as it takes no pointer), wait for it, then leave and see it close.
export async function tooltipText(element: Element): Promise<string> {
  const slot = element.parentElement;
  const target = slot !== null && slot.classList.contains('icon-button-slot') ? slot : element;
  const shown = () => document.querySelector('[role="tooltip"]');
  await act(async () => {
    target.dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' }));
  });
  const tooltip = await vi.waitFor(() => {
    const found = shown();
    if (found === null) throw new Error('no tooltip yet');
    return found;
  });
  const text = tooltip.textContent ?? '';
  await act(async () => {
    target.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, pointerType: 'mouse', relatedTarget: document.body }));
  });
  if (shown() !== null) throw new Error(`the tooltip "${text}" stayed after the pointer left`);
  return text;
}
