// @vitest-environment happy-dom
// A remembered position brought back while the user scrolls: the moves made meanwhile are not read
// as they come, so where the view stands once the position is given up decides what is remembered
// next and whether the list follows.
import { act, useEffect } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../../test/render';
import { createListPositions, type ListPositions } from './listPositions';
import { kNoScrollRequests, useListScroller } from './useListScroller';
import type { RowReveal } from './virtualRows';

type Ended = (found?: boolean) => void;

function Harness(props: { positions: ListPositions; seen: (reveal: RowReveal | null, ended: Ended) => void }) {
  const { scroller, content, onScroll, reveal, onRevealed } = useListScroller({
    listId: 'long',
    positions: props.positions,
    requests: kNoScrollRequests,
    has: () => true,
    count: 3,
    rowSelector: '.row',
    slackPx: 40,
  });
  useEffect(() => props.seen(reveal, onRevealed));
  return (
    <div ref={scroller} onScroll={onScroll} data-testid="box">
      <div ref={content}>
        {['a', 'b', 'c'].map((id) => (
          <div key={id} className="row" data-message-id={id} />
        ))}
      </div>
    </div>
  );
}

// The box's scroll as a laid-out page would report it.
function placeBox(box: HTMLElement, scrollTop: number) {
  Object.defineProperty(box, 'scrollHeight', { configurable: true, value: 1_000 });
  Object.defineProperty(box, 'clientHeight', { configurable: true, value: 200 });
  box.scrollTop = scrollTop;
}

describe('useListScroller', () => {
  it.each([
    ['at the bottom, is remembered at the bottom', 800, true],
    ['above the bottom, is remembered at its row', 300, false],
  ] as Array<[string, number, boolean]>)('a view the user moved while a position came back, left %s', async (_name, scrollTop, atBottom) => {
    const positions = createListPositions(undefined);
    positions.write('long', { atBottom: false, anchorId: 'b', offset: 12 });
    let reveal: RowReveal | null = null;
    let ended: Ended = () => undefined;
    const view = await render(
      <Harness
        positions={positions}
        seen={(now, end) => {
          reveal = now;
          ended = end;
        }}
      />,
    );
    expect(reveal).toEqual({ id: 'b', align: 'anchor', offset: 12 });
    const box = view.container.querySelector<HTMLElement>('[data-testid="box"]')!;
    placeBox(box, scrollTop);
    await act(async () => {
      box.dispatchEvent(new Event('scroll'));
    });
    // The reveal gives the position up where the user took the view.
    await act(async () => ended(true));
    await settle();
    await settle();
    expect(reveal).toBeNull();
    expect(positions.read('long')?.atBottom).toBe(atBottom);
  });
});
