import { afterEach, describe, expect, it } from 'vitest';
import { readThreadDrag, setDraggedThread } from './threadDrag';

const data = (entries: Record<string, string>) => ({ getData: (type: string) => entries[type] ?? '' });

afterEach(() => setDraggedThread(null));

describe('reading a dragged thread', () => {
  it.each([
    ['the thread data type', { 'application/x-tavro-thread': '{"id":"t1","kind":"chat"}' }, { id: 't1', kind: 'chat' }],
    ['prefixed text', { 'text/plain': 'tavro-thread:{"id":"t2","kind":"agent"}' }, { id: 't2', kind: 'agent' }],
    ['text without the prefix', { 'text/plain': '{"id":"t3","kind":"terminal"}' }, { id: 't3', kind: 'terminal' }],
    ['an editor thread, which cannot be dragged', { 'application/x-tavro-thread': '{"id":"t4","kind":"editor"}' }, null],
    ['plain text that is no thread', { 'text/plain': 'hello' }, null],
  ])('from %s', (_label, entries, expected) => {
    expect(readThreadDrag(data(entries))).toEqual(expected);
  });

  it('falls back to the thread remembered when the drag started', () => {
    setDraggedThread({ id: 't9', kind: 'chat' });
    expect(readThreadDrag(data({}))).toEqual({ id: 't9', kind: 'chat' });
    expect(readThreadDrag(null)).toEqual({ id: 't9', kind: 'chat' });
  });
});
