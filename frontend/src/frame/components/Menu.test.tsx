// @vitest-environment happy-dom
import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { pressKey, render, settle } from '../../test/render';
import { PointMenu, PointMenuItem } from './Menu';

// A field that had the focus and menus opened one at a time at a point, as right presses open them.
function Screen() {
  const [menu, setMenu] = useState<string | null>(null);
  return (
    <div>
      <textarea aria-label="input" />
      <input aria-label="other" />
      {(['a', 'b'] as const).map((name) => (
        <button key={name} type="button" data-open={name} onClick={() => setMenu(name)} />
      ))}
      {menu !== null ? (
        <PointMenu key={menu} x={10} y={10} onClose={() => setMenu(null)} className={`menu-${menu}`}>
          <PointMenuItem onSelect={() => undefined}>Copy</PointMenuItem>
        </PointMenu>
      ) : null}
    </div>
  );
}

async function mountScreen() {
  const { container, unmount } = await render(<Screen />);
  const input = container.querySelector('textarea')!;
  await act(async () => input.focus());
  const open = (name: string) => container.querySelector<HTMLButtonElement>(`[data-open="${name}"]`)!.click();
  const menu = (name: string) => container.querySelector(`.menu-${name}`);
  await act(async () => open('a'));
  expect(menu('a')).not.toBeNull();
  return { container, input, open, menu, unmount };
}
type Mounted = Awaited<ReturnType<typeof mountScreen>>;

describe('PointMenu', () => {
  it('gives the focus back to where it was once a choice or Escape closed it', async () => {
    for (const close of ['choice', 'Escape'] as const) {
      const { input, menu, unmount } = await mountScreen();
      const item = menu('a')!.querySelector<HTMLElement>('[role="menuitem"]')!;
      if (close === 'choice') await act(async () => item.click());
      else await pressKey(item, { key: 'Escape' });
      await settle();
      expect(menu('a'), close).toBeNull();
      expect(document.activeElement, close).toBe(input);
      await unmount();
    }
  });

  it('leaves the focus where it went before the closed menu gave it back', async () => {
    const cases = [
      // A right press on another target closes the first menu and opens the next in one go.
      { name: 'the next menu', next: (s: Mounted) => s.open('b'), holder: (s: Mounted) => s.menu('b') },
      { name: 'another field', next: (s: Mounted) => s.container.querySelector('input')!.focus(), holder: (s: Mounted) => s.container.querySelector('input') },
    ];
    for (const { name, next, holder } of cases) {
      const s = await mountScreen();
      await act(async () => {
        s.menu('a')!.querySelector<HTMLElement>('[role="menuitem"]')!.click();
        next(s);
      });
      // The library's delayed focus return runs here.
      await settle();
      expect(s.menu('a'), name).toBeNull();
      expect(holder(s), name).not.toBeNull();
      expect(holder(s)!.contains(document.activeElement), name).toBe(true);
      await s.unmount();
    }
  });
});
