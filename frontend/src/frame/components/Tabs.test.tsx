// @vitest-environment happy-dom
import { act, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { pressKey, render } from '../../test/render';
import { TabPanel, Tabs } from './Tabs';

function Set({ disabled }: { disabled?: string }) {
  const [value, setValue] = useState('one');
  return (
    <Tabs
      value={value}
      onValueChange={setValue}
      label="Numbers"
      testId="list"
      tabs={['one', 'two', 'three'].map((name) => ({ value: name, label: name, testId: `tab-${name}`, disabled: name === disabled }))}
    >
      {['one', 'two', 'three'].map((name) => (
        <TabPanel key={name} value={name} testId={`panel-${name}`}>
          {name} panel
        </TabPanel>
      ))}
    </Tabs>
  );
}

const byId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const shown = () => [...document.querySelectorAll('[role="tabpanel"]')].filter((panel) => !(panel as HTMLElement).hidden).map((panel) => panel.getAttribute('data-testid'));

describe('a tab set', () => {
  it.each<[string, string[], string, string | undefined]>([
    ['ArrowRight moves to the next tab and shows it', ['ArrowRight'], 'two', undefined],
    ['ArrowLeft wraps round to the last', ['ArrowLeft'], 'three', undefined],
    ['End goes to the last, Home back to the first', ['End', 'Home'], 'one', undefined],
    ['a disabled tab is skipped', ['ArrowRight'], 'three', 'two'],
  ])('%s', async (_name, keys, expected, disabled) => {
    await render(<Set {...(disabled ? { disabled } : {})} />);
    await act(async () => byId('tab-one')!.focus());
    for (const key of keys) await pressKey(document.activeElement!, { key });
    expect(document.activeElement).toBe(byId(`tab-${expected}`));
    expect(byId(`tab-${expected}`)!.getAttribute('aria-selected')).toBe('true');
    expect(shown()).toEqual([`panel-${expected}`]);
  });

  it('puts only the shown tab in the Tab order, not the list around it', async () => {
    await render(<Set />);
    expect(byId('list')!.tabIndex).toBe(-1);
    expect(['one', 'two', 'three'].map((name) => byId(`tab-${name}`)!.tabIndex)).toEqual([0, -1, -1]);
  });

  it('names each panel by its tab and the list by its label', async () => {
    await render(<Set />);
    const panel = byId('panel-one')!;
    expect(document.getElementById(panel.getAttribute('aria-labelledby')!)).toBe(byId('tab-one'));
    expect(byId('list')!.getAttribute('aria-label')).toBe('Numbers');
    expect(byId('tab-one')!.getAttribute('role')).toBe('tab');
  });

  it('shows the tab a click chooses', async () => {
    await render(<Set />);
    const tab = byId('tab-three')!;
    await act(async () => {
      tab.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 }));
      tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });
    expect(shown()).toEqual(['panel-three']);
  });
});
