// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../../test/render';
import { IconButton } from './Button';
import { Popover } from './Popover';

const tooltip = () => document.querySelector('[role="tooltip"]');
const hover = async (target: Element) =>
  act(async () => {
    target.dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' }));
  });
const shown = () =>
  vi.waitFor(() => {
    if (tooltip() === null) throw new Error('no tooltip yet');
    return tooltip()!;
  });

// The frame's tooltip, as icon buttons carry it: no native title, and every way of leaving closes it.
describe('the icon button tooltip', () => {
  it.each([
    ['the pointer leaving', (button: Element) => button.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, pointerType: 'mouse', relatedTarget: document.body }))],
    ['a press', (button: Element) => button.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))],
    ['a resize', () => window.dispatchEvent(new Event('resize'))],
    ['a scroll of what holds it', () => document.dispatchEvent(new Event('scroll'))],
    ['Escape', () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
  ])('closes on %s', async (_what, leave) => {
    const { container } = await render(<IconButton label="Skills" icon="skills" />);
    const button = container.querySelector('button')!;
    expect(button.hasAttribute('title')).toBe(false);
    await hover(button);
    expect((await shown()).textContent).toBe('Skills');
    expect(button.getAttribute('aria-describedby')).toBe(tooltip()!.id);
    await act(async () => leave(button));
    expect(tooltip()).toBeNull();
  });

  it('lets Escape reach the dialog around it too', async () => {
    const around = vi.fn();
    document.addEventListener('keydown', around);
    const { container } = await render(<IconButton label="Close panel" icon="close" />);
    await hover(container.querySelector('button')!);
    await shown();
    await act(async () => {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(tooltip()).toBeNull();
    expect(around).toHaveBeenCalledTimes(1);
    document.removeEventListener('keydown', around);
  });

  it('still shows on a disabled button, through its slot, and closes', async () => {
    const { container } = await render(<IconButton label="Move task down" title="Last task" icon="chevronDown" disabled />);
    const button = container.querySelector('button')!;
    expect(button.disabled).toBe(true);
    const slot = button.parentElement!;
    expect(slot.classList.contains('icon-button-slot')).toBe(true);
    await hover(slot);
    expect((await shown()).textContent).toBe('Last task');
    await act(async () => {
      slot.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, pointerType: 'mouse', relatedTarget: document.body }));
    });
    expect(tooltip()).toBeNull();
  });

  it('on a popover trigger, shows while closed and never over the open popover', async () => {
    const Harness = ({ open }: { open: boolean }) => (
      <Popover open={open} onOpenChange={() => undefined} tooltip="Ana Lima · Acme" trigger={<button type="button">Ana</button>}>
        <div role="dialog" aria-label="Switch" />
      </Popover>
    );
    const { container, root } = await render(<Harness open={false} />);
    const button = container.querySelector('button')!;
    expect(button.hasAttribute('title')).toBe(false);
    await hover(button);
    expect((await shown()).textContent).toBe('Ana Lima · Acme');
    await act(async () => root.render(<Harness open />));
    expect(tooltip()).toBeNull();
    vi.useFakeTimers();
    try {
      await hover(button);
      await act(async () => vi.advanceTimersByTime(1000));
      expect(tooltip()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
