// A long transcript draws only the rows in and near its scroller's view: the rows above and
// below are stood in for by two spacers of their height, so the list keeps its flow layout (and
// its gaps) and a thousand-message conversation costs what its visible rows cost. Heights are
// measured as rows show and kept by row key while the same user is signed in, so a reopened conversation
// starts from real heights rather than guesses.
import { measureElement, useVirtualizer, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from 'react';

// Below this many rows everything is drawn: a few screens of rows cost less than measuring them.
export const kVirtualizeFrom = 60;
const kOverscan = 2;

const measuredHeights = new Map<string, number>();

// A document without layout (every box 0 high, as in a test's DOM) cannot be windowed; once the
// page has shown a sized box it has layout for good.
let laidOut = false;
function hasLayout(): boolean {
  laidOut ||= typeof document !== 'undefined' && document.documentElement.getBoundingClientRect().height > 0;
  return laidOut;
}

export function forgetMeasuredHeights(): void {
  measuredHeights.clear();
}

export function measuredHeight(key: string): number | undefined {
  return measuredHeights.get(key);
}

export interface VirtualRows {
  virtual: boolean;
  // The indexes to draw, in order.
  indexes: readonly number[];
  // Heights of the two spacers (0: none drawn).
  before: number;
  after: number;
  // The ref of each drawn row's measured element, which carries data-index.
  measure: (element: Element | null) => void;
  // Brings the row into the drawn range; `settled` once the scroll there is over, `reached` false
  // when it ended short of the row (the user scrolled meanwhile, or it gave up).
  scrollToIndex: (index: number, align: 'start' | 'center', settled: (reached: boolean) => void) => void;
}

export interface VirtualRowsOptions {
  keys: readonly string[];
  scroller: RefObject<HTMLElement | null>;
  // The element the rows and spacers are children of.
  list: RefObject<HTMLElement | null>;
  estimate: (index: number) => number;
  // Opening at the end (a chat sticking to its newest row) draws the last rows first.
  startAtEnd: boolean;
}

function layoutOf(scroller: HTMLElement, list: HTMLElement): { margin: number; gap: number } {
  const margin = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
  const gap = Number.parseFloat(getComputedStyle(list).rowGap);
  return { margin: Math.round(margin), gap: Number.isFinite(gap) ? gap : 0 };
}

export function useVirtualRows(options: VirtualRowsOptions): VirtualRows {
  const { keys, scroller, list, estimate } = options;
  const virtual = keys.length >= kVirtualizeFrom && hasLayout();
  const [layout, setLayout] = useState({ margin: 0, gap: 0 });
  const virtualizer: Virtualizer<HTMLElement, Element> = useVirtualizer({
    count: virtual ? keys.length : 0,
    enabled: virtual,
    getScrollElement: () => scroller.current,
    getItemKey: (index) => keys[index] ?? index,
    estimateSize: (index) => measuredHeights.get(keys[index] ?? '') ?? estimate(index),
    measureElement: (element, entry, instance) => {
      const size = measureElement(element, entry, instance);
      const key = keys[instance.indexFromElement(element)];
      if (key !== undefined && size > 0) measuredHeights.set(key, size);
      return size;
    },
    scrollMargin: layout.margin,
    gap: layout.gap,
    overscan: kOverscan,
    initialOffset: options.startAtEnd ? Number.MAX_SAFE_INTEGER / 2 : 0,
  });

  // What sits above the list (a summary card, the padding) moves it down in the scroller.
  useLayoutEffect(() => {
    if (!virtual || scroller.current === null || list.current === null) return;
    const next = layoutOf(scroller.current, list.current);
    if (Math.abs(next.margin - layout.margin) > 0.5 || next.gap !== layout.gap) setLayout(next);
  });
  // A list mounted with its screen finds no box in its layout effects (the box's ref is set after
  // them), so the virtualizer measures nothing and draws no rows: once the ref is set the list is
  // drawn again, rather than waiting for something else of the screen to draw it.
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  useEffect(() => {
    if (virtual && scroller.current !== null && virtualizer.scrollElement !== scroller.current) redraw();
  });

  const scrollToIndex = useCallback(
    (index: number, align: 'start' | 'center', settled: (reached: boolean) => void) =>
      virtualizer.scrollToIndex(index, { align, onSettled: (reached) => settled(reached) }),
    [virtualizer],
  );
  if (!virtual) {
    return { virtual, indexes: keys.map((_, index) => index), before: 0, after: 0, measure: () => undefined, scrollToIndex };
  }
  const items = virtualizer.getVirtualItems();
  const first = items[0];
  const last = items.at(-1);
  const total = virtualizer.getTotalSize();
  // A spacer is a flex child too, so the gap after it is taken from its height.
  const before = first === undefined || first.index === 0 ? 0 : Math.max(0, first.start - layout.margin - layout.gap);
  const after = last === undefined || last.index === keys.length - 1 ? 0 : Math.max(0, total - (last.end - layout.margin) - layout.gap);
  return { virtual, indexes: items.map((item) => item.index), before, after, measure: virtualizer.measureElement, scrollToIndex };
}

// A row to bring into view: a search hit to the middle, or a remembered position (the row at the
// view's top, `offset` pixels into it).
export type RowReveal = { id: string; align: 'center' } | { id: string; align: 'anchor'; offset: number };

// Each render until the row is drawn: first into the drawn range (the virtualizer's scroll,
// left to settle, as it keeps correcting towards its alignment meanwhile), then exactly into place;
// `done(true)` once it is, `done(false)` when the list has no row for it (it may yet come, as a
// history loads: the caller decides). A remembered position whose scroll ends short of it (the user
// scrolled before it settled) is given up with `done(true)`, leaving the view where the user took
// it: placed late, it would pull them back to where they were.
export function useRevealRow(
  rows: VirtualRows,
  reveal: RowReveal | null,
  refs: { scroller: RefObject<HTMLElement | null>; list: RefObject<HTMLElement | null> },
  indexOf: (id: string) => number,
  done: (found: boolean) => void,
): void {
  const inFlight = useRef<string | null>(null);
  const yielded = useRef<string | null>(null);
  const [, settled] = useReducer((count: number) => count + 1, 0);
  const wanted = reveal === null ? null : `${reveal.align}:${reveal.id}`;
  useLayoutEffect(() => {
    const box = refs.scroller.current;
    if (wanted !== inFlight.current) inFlight.current = null;
    if (wanted !== yielded.current) yielded.current = null;
    if (reveal === null || box === null || refs.list.current === null || inFlight.current !== null) return;
    if (yielded.current !== null) {
      yielded.current = null;
      done(true);
      return;
    }
    const row = refs.list.current.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(reveal.id)}"]`);
    if (row !== null) {
      if (reveal.align === 'center') row.scrollIntoView({ block: 'center' });
      else box.scrollTop += row.getBoundingClientRect().top - box.getBoundingClientRect().top + reveal.offset;
      done(true);
      return;
    }
    const index = indexOf(reveal.id);
    if (index < 0) {
      done(false);
      return;
    }
    if (!rows.virtual) return;
    inFlight.current = wanted;
    const align = reveal.align;
    rows.scrollToIndex(index, align === 'center' ? 'center' : 'start', (reached) => {
      if (inFlight.current !== wanted) return;
      inFlight.current = null;
      if (!reached && align === 'anchor') yielded.current = wanted;
      settled();
    });
  });
}
