// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../test/render';
import { Composer } from './Composer';
import type { PopupEntry } from './composer';

function Harness(props: { enterToSend: boolean; onSubmit: (text: string) => void; onRunCommand: (entry: PopupEntry) => void }) {
  const [text, setText] = useState('');
  return (
    <Composer
      panel="chat"
      text={text}
      onText={setText}
      history={['older', 'newest']}
      skills={[]}
      enterToSend={props.enterToSend}
      busy={false}
      onSubmit={() => props.onSubmit(text)}
      onStop={() => {}}
      onRunCommand={props.onRunCommand}
    />
  );
}

const unmounts: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const unmount of unmounts.splice(0)) await unmount();
});

async function setup(enterToSend: boolean) {
  const onSubmit = vi.fn();
  const onRunCommand = vi.fn();
  const view = await render(<Harness enterToSend={enterToSend} onSubmit={onSubmit} onRunCommand={onRunCommand} />);
  unmounts.push(view.unmount);
  const area = view.container.querySelector('textarea')!;
  const type = async (value: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, value);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const press = async (key: string, init: KeyboardEventInit = {}) => {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    await act(async () => area.dispatchEvent(event));
    await settle();
    return event;
  };
  return { view, area, type, press, onSubmit, onRunCommand };
}

describe('Composer', () => {
  it('sends on Enter with Enter-to-send on, and only on Ctrl+Enter with it off', async () => {
    const on = await setup(true);
    await on.type('hello');
    expect((await on.press('Enter', { shiftKey: true })).defaultPrevented).toBe(false);
    await on.press('Enter');
    expect(on.onSubmit).toHaveBeenCalledWith('hello');

    const off = await setup(false);
    await off.type('hello');
    expect((await off.press('Enter')).defaultPrevented).toBe(false);
    expect(off.onSubmit).not.toHaveBeenCalled();
    await off.press('Enter', { ctrlKey: true });
    expect(off.onSubmit).toHaveBeenCalledWith('hello');
  });

  it('does nothing on Enter with an empty composer', async () => {
    const composer = await setup(true);
    await composer.press('Enter');
    expect(composer.onSubmit).not.toHaveBeenCalled();
  });

  it('shows the newest input on ArrowUp at position 0 and restores the draft on ArrowDown past it', async () => {
    const composer = await setup(true);
    await composer.type('draft');
    composer.area.setSelectionRange(2, 2);
    expect((await composer.press('ArrowUp')).defaultPrevented).toBe(false);
    expect(composer.area.value).toBe('draft');
    composer.area.setSelectionRange(0, 0);
    await composer.press('ArrowUp');
    expect(composer.area.value).toBe('newest');
    composer.area.setSelectionRange(6, 6);
    await composer.press('ArrowDown');
    expect(composer.area.value).toBe('draft');
  });

  it('runs the highlighted command on Enter and completes one with an argument hint', async () => {
    const composer = await setup(true);
    await composer.type('/cl');
    expect([...composer.view.container.querySelectorAll('.slash-name')].map((item) => item.textContent)).toEqual(['/clear']);
    await composer.press('Enter');
    expect(composer.onRunCommand.mock.calls[0]![0].name).toBe('clear');
    expect(composer.onSubmit).not.toHaveBeenCalled();
    await composer.type('/mod');
    await composer.press('Enter');
    expect(composer.area.value).toBe('/model ');
    expect(composer.onRunCommand).toHaveBeenCalledTimes(1);
  });

  it('moves the popup highlight round from the text area, completes on Tab and runs a clicked entry', async () => {
    const composer = await setup(true);
    await composer.type('/c');
    const names = () => [...composer.view.container.querySelectorAll('.slash-name')].map((item) => item.textContent);
    const highlighted = () => document.getElementById(composer.area.getAttribute('aria-activedescendant') ?? '')?.querySelector('.slash-name')?.textContent;
    expect(names()).toEqual(['/clear', '/copy']);
    expect(highlighted()).toBe('/clear');
    await composer.press('ArrowUp');
    expect(highlighted()).toBe('/copy');
    await composer.press('ArrowDown');
    expect(highlighted()).toBe('/clear');
    await composer.press('ArrowDown');
    await composer.press('Enter');
    expect(composer.onRunCommand.mock.calls[0]![0].name).toBe('copy');
    // The host empties the text after a command; a new one starts the highlight on the first entry.
    await composer.type('');
    await composer.type('/c');
    expect(highlighted()).toBe('/clear');
    expect((await composer.press('Tab')).defaultPrevented).toBe(true);
    expect(composer.area.value).toBe('/clear ');
    await composer.type('/c');
    const copy = [...composer.view.container.querySelectorAll<HTMLElement>('[role="option"]')].find((option) => option.textContent?.includes('/copy'))!;
    await act(async () => copy.click());
    expect(composer.onRunCommand.mock.calls[1]![0].name).toBe('copy');
    await composer.type('/c');
    await composer.press('Escape');
    expect(composer.area.value).toBe('');
  });
});
