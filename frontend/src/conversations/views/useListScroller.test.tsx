// @vitest-environment happy-dom
// A remembered position brought back while the user scrolls: the moves made meanwhile are not read
// as they come, so where the view stands once the position is given up decides what is remembered
// next and whether the list follows. A list opened for a requested message does not follow to its
// bottom while the row is brought into view.
import { act, useEffect } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../../test/render';
import { createListPositions, type ListPositions } from './listPositions';
import { kNoScrollRequests, useListScroller, type MessageScrollRequests } from './useListScroller';
import type { RowReveal } from './virtualRows';

type Ended = (found?: boolean) => void;

function Harness(props: { positions: ListPositions; requests?: MessageScrollRequests; seen: (reveal: RowReveal | null, ended: Ended) => void }) {
  const { scroller, content, onScroll, reveal, onRevealed } = useListScroller({
    listId: 'long',
    positions: props.positions,
    requests: props.requests ?? kNoScrollRequests,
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

  it('opened for a requested message, remembers the place of the row brought into view rather than its bottom', async () => {
    const positions = createListPositions(undefined);
    let pending: { conversationId: string; messageId: string } | null = { conversationId: 'long', messageId: 'c' };
    const requests: MessageScrollRequests = {
      subscribe: () => () => undefined,
      pending: () => pending,
      clear: () => {
        pending = null;
      },
    };
    let reveal: RowReveal | null = null;
    let ended: Ended = () => undefined;
    const view = await render(
      <Harness
        positions={positions}
        requests={requests}
        seen={(now, end) => {
          reveal = now;
          ended = end;
        }}
      />,
    );
    expect(reveal).toEqual({ id: 'c', align: 'center' });
    placeBox(view.container.querySelector<HTMLElement>('[data-testid="box"]')!, 300);
    await act(async () => ended(true));
    await settle();
    await settle();
    expect(pending).toBeNull();
    expect(positions.read('long')?.atBottom).toBe(false);
  });
});
