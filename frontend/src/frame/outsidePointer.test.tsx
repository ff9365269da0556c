// @vitest-environment happy-dom
import { act, useRef, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { render } from '../test/render';
import { useCloseOnOutsidePointer } from './outsidePointer';

function Menu() {
  const [open, setOpen] = useState(true);
  const root = useRef<HTMLDivElement>(null);
  useCloseOnOutsidePointer(root, open, () => setOpen(false));
  return (
    <div ref={root} data-open={String(open)}>
      <button type="button">inside</button>
    </div>
  );
}

const pointerDown = async (target: Element) =>
  act(async () => {
    target.dispatchEvent(new Event('pointerdown', { bubbles: true }));
  });

describe('useCloseOnOutsidePointer', () => {
  it('keeps the menu open for a pointer inside it and closes it for one outside', async () => {
    const { container } = await render(<Menu />);
    const menu = container.querySelector('[data-open]')!;
    await pointerDown(container.querySelector('button')!);
    expect(menu.getAttribute('data-open')).toBe('true');
    await pointerDown(document.body);
    expect(menu.getAttribute('data-open')).toBe('false');
  });
});
