// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { SearchAnswer, SearchHit } from './historySearch';
import { createSearchStore } from './searchStore';
import { highlightRanges, hitAge, SearchFullView, SearchOverlay } from './SearchViews';

const kNow = new Date(2026, 5, 30, 12).getTime();
const hit = (messageId: string, fields: Partial<SearchHit> = {}): SearchHit => ({
  conversationId: 'c1',
  messageId,
  seq: 0,
  kind: 'chat',
  agentType: null,
  title: null,
  projectRoot: '/home/u/proj',
  role: 'user',
  text: `hello ${messageId}`,
  timestamp: kNow - 5 * 60_000,
  matchType: 'exact',
  ...fields,
});

function setup(result: SearchAnswer) {
  const searches: string[] = [];
  const opened: string[] = [];
  const store = createSearchStore({
    search: async (query) => {
      searches.push(query);
      return result;
    },
    threadListed: () => true,
    getConversation: async () => null,
    unarchive: async () => {},
    restore: async () => {},
    selectThread: (id) => opened.push(id),
    scrollToMessage: (_id, message) => opened.push(message),
  });
  return { store, searches, opened };
}

// The shared pressKey waits on a real timer; these tests fake them.
const press = (target: Element, key: string) =>
  act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));

const type = async (input: HTMLInputElement, value: string) => {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => vi.useRealTimers());

describe('search overlay', () => {
  it('focuses the field, searches 150 ms after the last change and shows the empty states', async () => {
    const { store, searches } = setup({ hits: [], semanticUnavailable: true, semanticUnavailableReason: 'sign in is required' });
    store.openOverlay();
    const { container } = await render(<SearchOverlay search={store} projectRoots={['/b/two', '/a/one']} now={() => kNow} />);
    const field = container.querySelector<HTMLInputElement>('input[aria-label="Search history"]')!;
    expect(document.activeElement).toBe(field);
    expect(container.textContent).toContain('Type to search history.');
    expect([...container.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['All projects', 'one', 'two']);
    await type(field, 'he');
    await act(async () => vi.advanceTimersByTime(100));
    await type(field, 'hel');
    await act(async () => vi.advanceTimersByTime(149));
    expect(searches).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(searches).toEqual(['hel']);
    expect(container.textContent).toContain('No matches.');
    expect(container.textContent).toContain('Semantic search unavailable: sign in is required. Showing exact matches.');
    expect(container.querySelector('.search-mode')!.textContent).toBe('Exact only');
  });

  it('lists exact hits, then semantic ones under their heading; the keys move, open and close', async () => {
    const { store, opened } = setup({
      hits: [hit('a'), hit('b', { matchType: 'semantic', role: 'assistant', agentType: 'codex', kind: 'agent', timestamp: kNow - 3 * 86_400_000 })],
      semanticUnavailable: false,
      semanticUnavailableReason: null,
    });
    store.setQuery('hello');
    store.openOverlay();
    const { container } = await render(<SearchOverlay search={store} projectRoots={[]} now={() => kNow} />);
    await act(async () => vi.advanceTimersByTime(150));
    const rows = [...container.querySelectorAll('.search-hit')];
    expect(rows.map((r) => r.querySelector('.search-hit-title')!.textContent)).toEqual(['Untitled conversation', 'Untitled conversation']);
    expect(container.querySelector('.search-section')!.textContent).toBe('semantic match');
    expect(rows[1]!.querySelector('.search-hit-speaker')!.textContent).toBe('codex');
    expect(rows[1]!.querySelector('.search-hit-age')!.textContent).toBe('3d ago');
    expect(rows[0]!.querySelector('mark')!.textContent).toBe('hello');
    // The keys act in the search field, which keeps the focus.
    const dialog = container.querySelector('input.search-field')!;
    expect(container.querySelector('.search-hit[data-selected="true"]')).toBe(rows[0]);
    await press(dialog, 'ArrowDown');
    await press(dialog, 'ArrowDown');
    await press(dialog, 'ArrowDown');
    expect(container.querySelector('.search-hit[data-selected="true"]')).toBe(rows[0]);
    await press(dialog, 'ArrowUp');
    expect(container.querySelector('.search-all')!.getAttribute('data-selected')).toBe('true');
    await press(dialog, 'ArrowDown');
    await press(dialog, 'Enter');
    expect(opened).toEqual(['c1', 'a']);
    expect(store.state().open).toBe(false);
    store.openOverlay();
    await act(async () => vi.advanceTimersByTime(150));
    await press(container.querySelector('.search-overlay')!, 'Escape');
    expect(store.state().open).toBe(false);
  });

  it('marks a hit of an archived chat, and only that one', async () => {
    const { store } = setup({
      hits: [hit('a', { title: 'Old plans', isArchived: true }), hit('b', { conversationId: 'c2', title: 'Live plans' })],
      semanticUnavailable: false,
      semanticUnavailableReason: null,
    });
    store.setQuery('hello');
    store.openOverlay();
    const { container } = await render(<SearchOverlay search={store} projectRoots={[]} now={() => kNow} />);
    await act(async () => vi.advanceTimersByTime(150));
    const rows = [...container.querySelectorAll('.search-hit')];
    expect(rows.map((r) => r.querySelector('[data-testid="search-hit-archived"]')?.textContent ?? null)).toEqual(['Archived', null]);
  });

  it('the full view groups by conversation', async () => {
    const { store } = setup({
      hits: [hit('a'), hit('b', { conversationId: 'c2', timestamp: kNow }), hit('c')],
      semanticUnavailable: true,
      semanticUnavailableReason: null,
    });
    store.setQuery('hello');
    store.openOverlay();
    store.expandToFull();
    const { container } = await render(<SearchFullView search={store} projectRoots={[]} now={() => kNow} />);
    await act(async () => vi.advanceTimersByTime(150));
    expect(container.querySelector('.search-count')!.textContent).toBe('3 matches · 2 conversations');
    expect([...container.querySelectorAll('.search-group')].map((g) => g.textContent)).toEqual([
      expect.stringContaining('today1 match'),
      expect.stringContaining('today2 matches'),
    ]);
    expect(container.textContent).toContain('Semantic search is unavailable. Showing exact matches only.');
  });
});

describe('hit rows', () => {
  it.each([
    [0, '1m ago'],
    [59 * 60_000, '59m ago'],
    [60 * 60_000, '1h ago'],
    [13 * 86_400_000, '13d ago'],
  ])('%i ms old reads %s', (age, text) => {
    expect(hitAge(kNow - age, kNow)).toBe(text);
  });

  it('merges overlapping word ranges case-insensitively', () => {
    expect(highlightRanges('Abcabc', 'bca ABC abc')).toEqual([[0, 6]]);
    expect(highlightRanges('one two', 'two one')).toEqual([
      [0, 3],
      [4, 7],
    ]);
  });
});
