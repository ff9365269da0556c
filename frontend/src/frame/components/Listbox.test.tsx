// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { pressKey, render } from '../../test/render';
import { Listbox, ListboxGroup, ListboxOption, useListbox, type ListboxEntry, type ListboxOptions } from './Listbox';

const kEntries: ListboxEntry[] = [{ value: 'a' }, { value: 'b', disabled: true }, { value: 'c' }, { value: 'd' }];

function Picker({ entries = kEntries, onChoose, enterChoosesFirst, focusable }: { entries?: ListboxEntry[]; onChoose: (value: string) => void; enterChoosesFirst?: boolean; focusable?: boolean }) {
  const state = useListbox({ entries, onChoose, ...(enterChoosesFirst ? { enterChoosesFirst } : {}) });
  return (
    <div>
      {focusable ? null : <input data-testid="field" {...state.controllerProps} />}
      <Listbox state={state} label="Letters" testId="list" focusable={focusable === true}>
        {entries.slice(0, 2).map((entry) => (
          <ListboxOption key={entry.value} value={entry.value} testId={entry.value}>
            {entry.value}
          </ListboxOption>
        ))}
      </Listbox>
      <Listbox state={state} label="More letters" secondary>
        {entries.slice(2).map((entry) => (
          <ListboxOption key={entry.value} value={entry.value} testId={entry.value}>
            {entry.value}
          </ListboxOption>
        ))}
      </Listbox>
    </div>
  );
}

const byId = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)!;
const activeOf = (holder: HTMLElement) => {
  const id = holder.getAttribute('aria-activedescendant');
  return id === null ? null : document.getElementById(id)?.getAttribute('data-testid');
};

describe('a listbox', () => {
  it.each<[string, string[], string | null]>([
    ['ArrowDown from nothing goes to the first', ['ArrowDown'], 'a'],
    ['ArrowDown skips a disabled option', ['ArrowDown', 'ArrowDown'], 'c'],
    ['ArrowDown crosses into the second list', ['ArrowDown', 'ArrowDown', 'ArrowDown'], 'd'],
    ['ArrowDown stops at the last', ['End', 'ArrowDown'], 'd'],
    ['ArrowUp from nothing goes to the last', ['ArrowUp'], 'd'],
    ['ArrowUp skips a disabled option', ['End', 'ArrowUp', 'ArrowUp'], 'a'],
    ['Home goes to the first', ['End', 'Home'], 'a'],
    ['End goes to the last', ['End'], 'd'],
  ])('%s', async (_name, keys, expected) => {
    await render(<Picker onChoose={() => {}} />);
    const field = byId('field');
    for (const key of keys) await pressKey(field, { key });
    expect(activeOf(field)).toBe(expected);
    expect(document.querySelector('.is-active')?.getAttribute('data-testid') ?? null).toBe(expected);
  });

  it('chooses the active option on Enter, and any enabled one on a click', async () => {
    const onChoose = vi.fn();
    await render(<Picker onChoose={onChoose} />);
    const field = byId('field');
    await pressKey(field, { key: 'ArrowDown' });
    await pressKey(field, { key: 'ArrowDown' });
    const enter = await pressKey(field, { key: 'Enter' });
    expect(enter.defaultPrevented).toBe(true);
    expect(onChoose).toHaveBeenLastCalledWith('c');
    await act(async () => byId('d').click());
    expect(onChoose).toHaveBeenLastCalledWith('d');
    expect(onChoose).toHaveBeenCalledTimes(2);
  });

  it('chooses a disabled option neither by a click nor by Enter', async () => {
    const onChoose = vi.fn();
    await render(<Picker onChoose={onChoose} entries={[{ value: 'a', disabled: true }, { value: 'b', disabled: true }]} />);
    await act(async () => byId('b').click());
    const field = byId('field');
    await pressKey(field, { key: 'ArrowDown' });
    await pressKey(field, { key: 'Enter' });
    expect(activeOf(field)).toBeNull();
    expect(byId('b').getAttribute('aria-disabled')).toBe('true');
    expect(onChoose).not.toHaveBeenCalled();
  });

  it('does nothing on Enter with no active option, unless it takes the first match', async () => {
    const onChoose = vi.fn();
    const first = await render(<Picker onChoose={onChoose} />);
    await pressKey(byId('field'), { key: 'Enter' });
    expect(onChoose).not.toHaveBeenCalled();
    await first.unmount();
    await render(<Picker onChoose={onChoose} enterChoosesFirst entries={[{ value: 'a', disabled: true }, { value: 'b' }]} />);
    await pressKey(byId('field'), { key: 'Enter' });
    expect(onChoose).toHaveBeenCalledWith('b');
  });

  it('does nothing on Enter with no option at all', async () => {
    const onChoose = vi.fn();
    await render(<Picker onChoose={onChoose} enterChoosesFirst entries={[]} />);
    const enter = await pressKey(byId('field'), { key: 'Enter' });
    expect(enter.defaultPrevented).toBe(true);
    expect(onChoose).not.toHaveBeenCalled();
  });

  it('gives every option a tabindex, and takes the focus itself when no field drives it', async () => {
    const onChoose = vi.fn();
    await render(<Picker onChoose={onChoose} focusable />);
    for (const option of document.querySelectorAll('[role="option"]')) expect(option.getAttribute('tabindex')).toBe('-1');
    const list = byId('list');
    expect(list.tabIndex).toBe(0);
    await pressKey(list, { key: 'End' });
    expect(activeOf(list)).toBe('d');
    await pressKey(list, { key: 'Enter' });
    expect(onChoose).toHaveBeenCalledWith('d');
  });

  // A field over one list of groups, with the options a screen passes.
  function Grouped({ entries = kEntries, options }: { entries?: ListboxEntry[]; options: Omit<ListboxOptions, 'entries'> }) {
    const state = useListbox({ entries, ...options });
    return (
      <div>
        <input data-testid="field" {...state.controllerProps} />
        <Listbox state={state} label="Letters" testId="list">
          <ListboxGroup label="First">
            {entries.slice(0, 2).map((entry) => (
              <ListboxOption key={entry.value} value={entry.value} testId={entry.value}>
                {entry.value}
              </ListboxOption>
            ))}
          </ListboxGroup>
          <ListboxGroup label="Rest">
            {entries.slice(2).map((entry) => (
              <ListboxOption key={entry.value} value={entry.value} testId={entry.value}>
                {entry.value}
              </ListboxOption>
            ))}
          </ListboxGroup>
        </Listbox>
      </div>
    );
  }

  it.each<[string, Partial<ListboxOptions>, string[], string | null]>([
    ['without wrap, ArrowDown stays on the last', {}, ['End', 'ArrowDown'], 'd'],
    ['with wrap, ArrowDown goes round to the first', { wrap: true }, ['End', 'ArrowDown'], 'a'],
    ['with wrap, ArrowUp goes round to the last', { wrap: true }, ['Home', 'ArrowUp'], 'd'],
    ['with wrap, the round skips a disabled option', { wrap: true }, ['End', 'ArrowDown', 'ArrowDown'], 'c'],
    ['the first is active before any key', { activeFirst: true }, [], 'a'],
    ['from the first active, ArrowDown goes to the next enabled', { activeFirst: true }, ['ArrowDown'], 'c'],
    ['from the first active, ArrowUp with wrap goes to the last', { activeFirst: true, wrap: true }, ['ArrowUp'], 'd'],
  ])('%s', async (_name, options, keys, expected) => {
    await render(<Grouped options={{ onChoose: () => {}, ...options }} />);
    const field = byId('field');
    for (const key of keys) await pressKey(field, { key });
    expect(activeOf(field)).toBe(expected);
  });

  it('takes the first active option on Enter, and the highlight follows the pointer when asked', async () => {
    const onChoose = vi.fn();
    await render(<Grouped options={{ onChoose, activeFirst: true, hoverActivates: true }} />);
    const field = byId('field');
    await pressKey(field, { key: 'Enter' });
    expect(onChoose).toHaveBeenLastCalledWith('a');
    await act(async () => void byId('d').dispatchEvent(new MouseEvent('mousemove', { bubbles: true })));
    expect(activeOf(field)).toBe('d');
    // A disabled option takes no highlight from the pointer.
    await act(async () => void byId('b').dispatchEvent(new MouseEvent('mousemove', { bubbles: true })));
    expect(activeOf(field)).toBe('d');
    await pressKey(field, { key: 'Enter' });
    expect(onChoose).toHaveBeenLastCalledWith('d');
  });

  it('names its groups and keeps the ids it is given', async () => {
    await render(<Grouped options={{ onChoose: () => {}, ids: { list: 'letters', option: (value) => `letter-${value}` } }} />);
    const field = byId('field');
    expect(field.getAttribute('aria-controls')).toBe('letters');
    expect(byId('list').id).toBe('letters');
    expect([...byId('list').querySelectorAll('[role="group"]')].map((group) => group.getAttribute('aria-label'))).toEqual(['First', 'Rest']);
    await pressKey(field, { key: 'End' });
    expect(field.getAttribute('aria-activedescendant')).toBe('letter-d');
    expect(byId('d').id).toBe('letter-d');
  });
});
