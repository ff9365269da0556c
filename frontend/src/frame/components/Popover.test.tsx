// @vitest-environment happy-dom
import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { pressKey, render, settle } from '../../test/render';
import { AnchoredPopover, Popover } from './Popover';

function Menu() {
  const [open, setOpen] = useState(true);
  return (
    <div data-open={String(open)}>
      <Popover open={open} onOpenChange={setOpen} trigger={<button type="button">toggle</button>}>
        <div role="menu">
          <button type="button">inside</button>
        </div>
      </Popover>
    </div>
  );
}

const pointerDown = async (target: Element) =>
  act(async () => {
    target.dispatchEvent(new Event('pointerdown', { bubbles: true }));
  });

describe('Popover', () => {
  it('keeps the menu open for a pointer inside it and closes it for one outside', async () => {
    const { container } = await render(<Menu />);
    // The outside-pointer listener is attached a tick after opening.
    await settle();
    const menu = container.querySelector('[data-open]')!;
    await pointerDown(container.querySelector('[role="menu"] button')!);
    expect(menu.getAttribute('data-open')).toBe('true');
    await pointerDown(document.body);
    expect(menu.getAttribute('data-open')).toBe('false');
  });

  it('closes on Escape and opens again from its button', async () => {
    const { container } = await render(<Menu />);
    await settle();
    await pressKey(container.querySelector('[role="menu"] button')!, { key: 'Escape' });
    expect(container.querySelector('[role="menu"]')).toBeNull();
    await act(async () => container.querySelector<HTMLButtonElement>('button')!.click());
    expect(container.querySelector('[role="menu"]')).not.toBeNull();
    expect(container.querySelector('button')!.getAttribute('aria-expanded')).toBe('true');
  });

  it.each([
    ['closes', true, 'false'],
    ['stays open', false, 'true'],
  ])('beside an element, %s when the focus leaves it as asked, and lets the screen keep it open on a press outside', async (_name, closeOnFocusOutside, afterFocus) => {
    function Anchored() {
      const [open, setOpen] = useState(true);
      const [anchor, setAnchor] = useState<HTMLElement | null>(null);
      const [armed, setArmed] = useState(false);
      return (
        <div data-open={String(open)}>
          <span ref={setAnchor} />
          <button type="button" data-testid="arm" onClick={() => setArmed(true)}>
            arm
          </button>
          {open && anchor !== null ? (
            <AnchoredPopover
              anchor={anchor}
              onClose={() => setOpen(false)}
              closeOnFocusOutside={closeOnFocusOutside}
              onOutsidePress={(event) => {
                if (!armed) event.preventDefault();
              }}
            >
              <div role="dialog" aria-label="Beside">
                <input data-testid="inside" />
              </div>
            </AnchoredPopover>
          ) : null}
        </div>
      );
    }
    const { container } = await render(<Anchored />);
    await settle();
    const state = () => container.querySelector('[data-open]')!.getAttribute('data-open');
    await act(async () => document.querySelector<HTMLInputElement>('[data-testid="inside"]')!.focus());
    await pointerDown(document.body);
    expect(state()).toBe('true');
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="arm"]')!.focus());
    expect(state()).toBe(afterFocus);
    if (afterFocus === 'true') {
      await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="arm"]')!.click());
      await pointerDown(document.body);
      expect(state()).toBe('false');
    }
  });
});
