// @vitest-environment happy-dom
// Bringing a row into view: a drawn row at once, a windowed one after the scroll that draws it,
// and one the list has no entry for reported as missing; each ends its request. A remembered
// position whose scroll the user cut short is given up where the user took the view.
import { useRef, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../test/render';
import { useRevealRow, type RowReveal, type VirtualRows } from './virtualRows';

const kKeys = ['a', 'b', 'c', 'd'];

function Harness(props: { drawnAtFirst: string[]; reveal: RowReveal; done: (found: boolean) => void; reached?: boolean; scrolls?: number[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState(props.drawnAtFirst);
  // A windowed list whose scroll to an index draws that row, then says it settled.
  const rows: VirtualRows = {
    virtual: true,
    indexes: drawn.map((id) => kKeys.indexOf(id)),
    before: 0,
    after: 0,
    measure: () => undefined,
    scrollToIndex: (index, _align, settled) => {
      props.scrolls?.push(index);
      queueMicrotask(() => {
        setDrawn((now) => [...now, kKeys[index]!]);
        settled(props.reached ?? true);
      });
    },
  };
  const [reveal, setReveal] = useState<RowReveal | null>(props.reveal);
  useRevealRow(rows, reveal, { scroller, list }, (id) => kKeys.indexOf(id), (found) => {
    props.done(found);
    setReveal(null);
  });
  return (
    <div ref={scroller} data-testid="scroller">
      <div ref={list}>
        {drawn.map((id) => (
          <div key={id} data-message-id={id} />
        ))}
      </div>
    </div>
  );
}

describe('useRevealRow', () => {
  it.each([
    ['a drawn row', ['a', 'b'], 'b', [true], ['b']],
    ['a windowed row not drawn yet', ['a'], 'd', [true], ['d']],
    ['a row the list has no entry for', ['a', 'b'], 'gone', [false], []],
  ] as Array<[string, string[], string, boolean[], string[]]>)('ends its request for %s', async (_name, drawnAtFirst, id, reports, scrolled) => {
    const seen: string[] = [];
    Object.defineProperty(HTMLElement.prototype, 'scrollIntoView', {
      configurable: true,
      writable: true,
      value: function (this: HTMLElement) {
        seen.push(this.getAttribute('data-message-id') ?? '');
      },
    });
    const done = vi.fn();
    await render(<Harness drawnAtFirst={drawnAtFirst} reveal={{ id, align: 'center' }} done={done} />);
    await settle();
    await settle();
    expect(done.mock.calls.map(([found]) => found)).toEqual(reports);
    expect(seen).toEqual(scrolled);
  });

  // The view stands 0 px into every row here (no layout): a placed position moves it by its offset.
  it.each([
    ['placed once its scroll reached it', true, 30],
    ['left where the user took the view when its scroll was cut short', false, 0],
  ] as Array<[string, boolean, number]>)('a remembered row not drawn yet is %s', async (_name, reached, scrollTop) => {
    const done = vi.fn();
    const scrolls: number[] = [];
    const view = await render(<Harness drawnAtFirst={['a']} reveal={{ id: 'd', align: 'anchor', offset: 30 }} done={done} reached={reached} scrolls={scrolls} />);
    await settle();
    await settle();
    expect(done.mock.calls).toEqual([[true]]);
    expect(scrolls).toEqual([3]);
    expect(view.container.querySelector<HTMLElement>('[data-testid="scroller"]')!.scrollTop).toBe(scrollTop);
  });
});
