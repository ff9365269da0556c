import { describe, expect, it } from 'vitest';
import { paneNode, type LayoutNode } from './layoutTree';
import { placePanes, resolveLength } from './paneGeometry';

describe('placing panes', () => {
  it('shares the area by weight after the 6 px gutters, and puts each gutter between its neighbours', () => {
    const layout: LayoutNode = {
      type: 'split',
      id: 'layout-1',
      direction: 'row',
      size: 1,
      children: [paneNode('a', 3), { type: 'split', id: 'layout-2', direction: 'column', size: 1, children: [paneNode('b'), paneNode('c')] }],
    };
    const { panes, gutters } = placePanes(layout);
    const width = 1006;
    const height = 606;
    const a = panes.get('a');
    const c = panes.get('c');
    expect(resolveLength(a!.width, width)).toBeCloseTo(750);
    expect(resolveLength(c!.left, width)).toBeCloseTo(756);
    expect(resolveLength(c!.top, height)).toBeCloseTo(306);
    expect(resolveLength(c!.height, height)).toBeCloseTo(300);
    expect(gutters.map((gutter) => [gutter.splitId, gutter.beforeId, gutter.afterId])).toEqual([
      ['layout-1', 'a', 'layout-2'],
      ['layout-2', 'b', 'c'],
    ]);
    const outer = gutters[0]!;
    expect(resolveLength(outer.box.left, width)).toBeCloseTo(750);
    expect(resolveLength(outer.track, width)).toBeCloseTo(1000);
  });

  it('gives a single pane the whole area', () => {
    const box = placePanes(paneNode('only')).panes.get('only');
    expect(box).toEqual({ left: { pct: 0, px: 0 }, top: { pct: 0, px: 0 }, width: { pct: 100, px: 0 }, height: { pct: 100, px: 0 } });
  });
});
