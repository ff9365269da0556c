import { describe, expect, it } from 'vitest';
import { createListPositions } from './listPositions';

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

describe('list positions', () => {
  it('reads a position back after the page reloads over the same storage, per conversation', () => {
    const storage = memoryStorage();
    createListPositions(storage).write('c1', { atBottom: false, anchorId: 'm7', offset: 12.5 });
    createListPositions(storage).write('c2', { atBottom: true, anchorId: null, offset: 0 });
    const reloaded = createListPositions(storage);
    expect(reloaded.read('c1')).toEqual({ atBottom: false, anchorId: 'm7', offset: 12.5 });
    expect(reloaded.read('c2')).toEqual({ atBottom: true, anchorId: null, offset: 0 });
    expect(reloaded.read('c3')).toBeNull();
  });

  it.each([
    ['text that is not JSON', '{'],
    ['a position without its offset', JSON.stringify({ atBottom: false, anchorId: 'm1' })],
    ['an anchor that is not a message id', JSON.stringify({ atBottom: false, anchorId: 7, offset: 0 })],
    ['a bare value', '3'],
  ])('takes %s as no position', (_, stored) => {
    const storage = memoryStorage();
    createListPositions(storage).write('c1', { atBottom: true, anchorId: null, offset: 0 });
    storage.items.set([...storage.items.keys()][0]!, stored);
    expect(createListPositions(storage).read('c1')).toBeNull();
  });

  it('stores a position only when it changed', () => {
    const storage = memoryStorage();
    let writes = 0;
    const positions = createListPositions({ getItem: storage.getItem, setItem: (key, value) => void (writes += 1, storage.setItem(key, value)) });
    const steps: [{ atBottom: boolean; anchorId: string | null; offset: number }, number][] = [
      [{ atBottom: true, anchorId: null, offset: 0 }, 1],
      [{ atBottom: true, anchorId: null, offset: 0 }, 1],
      [{ atBottom: false, anchorId: 'm4', offset: 0 }, 2],
      [{ atBottom: false, anchorId: 'm4', offset: 8 }, 3],
      [{ atBottom: false, anchorId: 'm5', offset: 8 }, 4],
      [{ atBottom: false, anchorId: 'm5', offset: 8 }, 4],
      [{ atBottom: true, anchorId: null, offset: 0 }, 5],
    ];
    for (const [position, expected] of steps) {
      positions.write('c1', position);
      expect(writes).toBe(expected);
      expect(createListPositions(storage).read('c1')).toEqual(position);
    }
  });

  it('keeps a position for the page when the storage refuses it', () => {
    const positions = createListPositions({
      getItem: () => null,
      setItem: () => {
        throw new Error('quota exceeded');
      },
    });
    positions.write('c1', { atBottom: false, anchorId: 'm2', offset: 3 });
    expect(positions.read('c1')).toEqual({ atBottom: false, anchorId: 'm2', offset: 3 });
  });
});
