import { describe, expect, it } from 'vitest';
import {
  dragWeights,
  insertBeside,
  layoutRects,
  neighbourInDirection,
  paneNode,
  removeWindow,
  resizeTowards,
  sizeOfWindow,
  type LayoutNode,
  type Side,
} from './layoutTree';

let splits = 0;
const nextSplit = () => `layout-${++splits}`;
const split = (direction: 'row' | 'column', children: LayoutNode[], size = 1): LayoutNode => ({
  type: 'split',
  id: nextSplit(),
  direction,
  children,
  size,
});

describe('inserting a pane', () => {
  it('adds a sibling to a split that already runs that way, so repeated splits stay flat', () => {
    let tree: LayoutNode = paneNode('a');
    tree = insertBeside(tree, 'a', paneNode('b'), 'row', nextSplit);
    tree = insertBeside(tree, 'a', paneNode('c'), 'row', nextSplit);
    expect(tree).toMatchObject({ type: 'split', direction: 'row', children: [{ id: 'a' }, { id: 'c' }, { id: 'b' }] });
  });

  it('nests a new split that takes over the weight of the pane it replaces', () => {
    const tree = insertBeside(split('row', [paneNode('a', 1.4), paneNode('b', 0.6)]), 'b', paneNode('c'), 'column', nextSplit);
    expect(tree).toMatchObject({
      children: [{ id: 'a', size: 1.4 }, { type: 'split', direction: 'column', size: 0.6, children: [{ id: 'b', size: 1 }, { id: 'c' }] }],
    });
  });
});

describe('removing a pane', () => {
  it('replaces a split left with one child by that child, which takes the split weight', () => {
    const tree = split('row', [paneNode('a'), split('column', [paneNode('b', 2), paneNode('c')], 0.5)]);
    expect(removeWindow(tree, 'c')).toMatchObject({ children: [{ id: 'a' }, { type: 'pane', id: 'b', size: 0.5 }] });
    expect(removeWindow(removeWindow(tree, 'c'), 'a')).toMatchObject({ type: 'pane', id: 'b', size: 1 });
    expect(removeWindow(paneNode('a'), 'a')).toBeNull();
  });
});

describe('directional focus', () => {
  // Two panes stacked on the left, one full-height pane on the right.
  const stackedLeft = () => split('row', [split('column', [paneNode('top'), paneNode('bottom')]), paneNode('right')]);
  // a | b over c | d, with the left column wider.
  const grid = () =>
    split('column', [split('row', [paneNode('a', 2), paneNode('b')]), split('row', [paneNode('c'), paneNode('d')])]);

  it.each<[string, () => LayoutNode, string, Side, string | null]>([
    ['left from a full-height pane picks the upper of two equally near panes', stackedLeft, 'right', 'left', 'top'],
    ['right from the lower left pane', stackedLeft, 'bottom', 'right', 'right'],
    ['down from the top pane', stackedLeft, 'top', 'down', 'bottom'],
    ['nothing lies above the top pane', stackedLeft, 'top', 'up', null],
    ['down from a wide pane prefers the overlapping pane with the nearer centre', grid, 'a', 'down', 'c'],
    ['down from b picks d, the pane beneath it', grid, 'b', 'down', 'd'],
    ['up from c picks a', grid, 'c', 'up', 'a'],
    ['right from c picks d', grid, 'c', 'right', 'd'],
  ])('%s', (_label, makeTree, from, side, expected) => {
    expect(neighbourInDirection(makeTree(), from, side)).toBe(expected);
  });

  it('lays panes out in proportion to their weights, with the weight floor applied', () => {
    const rects = layoutRects(split('row', [paneNode('a', 3), paneNode('b', 1), paneNode('c', 0)]));
    expect(rects.get('a')?.width).toBeCloseTo(3 / 4.05);
    expect(rects.get('c')?.width).toBeCloseTo(0.05 / 4.05);
    expect(rects.get('c')?.x).toBeCloseTo(4 / 4.05);
  });
});

describe('keyboard resizing', () => {
  it('shrinks in steps of 0.2 down to a floor of 0.2', () => {
    let tree: LayoutNode | null = split('row', [paneNode('a', 0.3), paneNode('b')]);
    tree = resizeTowards(tree, 'a', 'left');
    expect(sizeOfWindow(tree, 'a')).toBe(0.2);
    tree = resizeTowards(tree, 'a', 'left');
    expect(sizeOfWindow(tree, 'a')).toBe(0.2);
    tree = resizeTowards(tree, 'a', 'right');
    expect(sizeOfWindow(tree, 'a')).toBe(0.4);
  });

  it('resizes the child of the innermost split along that axis that holds the pane', () => {
    const tree = split('row', [paneNode('a'), split('column', [paneNode('b'), paneNode('c')])]);
    const wider = resizeTowards(tree, 'c', 'right');
    expect(wider).toMatchObject({ children: [{ size: 1 }, { type: 'split', size: 1.2, children: [{ size: 1 }, { size: 1 }] }] });
    const taller = resizeTowards(tree, 'c', 'down');
    expect(taller).toMatchObject({ children: [{ size: 1 }, { size: 1, children: [{ size: 1 }, { size: 1.2 }] }] });
  });

  it('does nothing without a split along that axis', () => {
    expect(resizeTowards(split('row', [paneNode('a'), paneNode('b')]), 'a', 'up')).toBeNull();
    expect(resizeTowards(paneNode('a'), 'a', 'left')).toBeNull();
  });
});

describe('dragging a gutter', () => {
  it.each([
    ['moves weight with the pointer', 1, 1, 50, 200, 2, [1.5, 0.5]],
    ['keeps the shrinking neighbour at the minimum weight', 1, 1, 500, 200, 2, [1.95, 0.05]],
    ['keeps the growing neighbour’s partner at the minimum when dragged the other way', 1, 1, -500, 200, 2, [0.05, 1.95]],
    ['ignores a track of no length', 1, 1, 50, 0, 2, [1, 1]],
  ] as const)('%s', (_label, before, after, travel, track, total, expected) => {
    const [a, b] = dragWeights(before, after, travel, track, total);
    expect(a).toBeCloseTo(expected[0]);
    expect(b).toBeCloseTo(expected[1]);
    expect(a + b).toBeCloseTo(before + after);
  });
});
