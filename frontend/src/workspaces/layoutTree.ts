// The tiling of one workspace: a tree of row and column splits with panes at the leaves.
// Sizes are relative weights among siblings. Every function here returns a new tree.

export type SplitDirection = 'row' | 'column';
export type Side = 'left' | 'right' | 'up' | 'down';

export interface PaneNode {
  type: 'pane';
  id: string;
  windowId: string;
  size: number;
}

export interface SplitNode {
  type: 'split';
  id: string;
  direction: SplitDirection;
  children: LayoutNode[];
  size: number;
}

export type LayoutNode = PaneNode | SplitNode;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const kMinWeight = 0.05;
const kEpsilon = 1e-9;

export function weightOf(node: LayoutNode): number {
  return Math.max(node.size, kMinWeight);
}

export function paneNode(windowId: string, size = 1): PaneNode {
  return { type: 'pane', id: windowId, windowId, size };
}

export function windowIdsOf(node: LayoutNode | null): string[] {
  if (node === null) return [];
  if (node.type === 'pane') return [node.windowId];
  return node.children.flatMap(windowIdsOf);
}

export function containsWindow(node: LayoutNode, windowId: string): boolean {
  return node.type === 'pane' ? node.windowId === windowId : node.children.some((c) => containsWindow(c, windowId));
}

// The splits from the root down to the pane, outermost first.
function ancestorsOf(node: LayoutNode, windowId: string): SplitNode[] | null {
  if (node.type === 'pane') return node.windowId === windowId ? [] : null;
  for (const child of node.children) {
    const below = ancestorsOf(child, windowId);
    if (below !== null) return [node, ...below];
  }
  return null;
}

function replaceNode(node: LayoutNode, id: string, make: (old: LayoutNode) => LayoutNode): LayoutNode {
  if (node.id === id) return make(node);
  if (node.type === 'pane') return node;
  return { ...node, children: node.children.map((child) => replaceNode(child, id, make)) };
}

// Places a new pane beside the target: as the next sibling when the target already sits in a
// split of that direction (so repeated splits stay flat), else in a new two-way split that
// takes over the target's weight.
export function insertBeside(
  tree: LayoutNode,
  targetWindowId: string,
  added: PaneNode,
  direction: SplitDirection,
  newSplitId: () => string,
): LayoutNode {
  const ancestors = ancestorsOf(tree, targetWindowId);
  if (ancestors === null) throw new Error(`pane ${targetWindowId} is not in the layout`);
  const parent = ancestors[ancestors.length - 1];
  if (parent !== undefined && parent.direction === direction) {
    return replaceNode(tree, parent.id, (old) => {
      const split = old as SplitNode;
      const at = split.children.findIndex((child) => child.type === 'pane' && child.windowId === targetWindowId);
      return { ...split, children: [...split.children.slice(0, at + 1), added, ...split.children.slice(at + 1)] };
    });
  }
  return replaceNode(tree, targetWindowId, (old) => ({
    type: 'split',
    id: newSplitId(),
    direction,
    size: old.size,
    children: [{ ...old, size: 1 }, added],
  }));
}

// A split left with one child gives way to it (the child takes its weight); an empty one goes.
export function removeWindow(node: LayoutNode | null, windowId: string): LayoutNode | null {
  if (node === null) return null;
  if (node.type === 'pane') return node.windowId === windowId ? null : node;
  const children = node.children
    .map((child) => removeWindow(child, windowId))
    .filter((child): child is LayoutNode => child !== null);
  if (children.length === 0) return null;
  if (children.length === 1) return { ...(children[0] as LayoutNode), size: node.size };
  return { ...node, children };
}

export function keepWindows(node: LayoutNode | null, keep: ReadonlySet<string>): LayoutNode | null {
  let result = node;
  for (const id of windowIdsOf(node)) {
    if (!keep.has(id)) result = removeWindow(result, id);
  }
  return result;
}

export function setSizes(node: LayoutNode, sizes: ReadonlyMap<string, number>): LayoutNode {
  const size = sizes.get(node.id);
  const resized = size === undefined ? node : { ...node, size: Math.max(size, kMinWeight) };
  if (resized.type === 'pane') return resized;
  return { ...resized, children: resized.children.map((child) => setSizes(child, sizes)) };
}

export function sizeOfWindow(node: LayoutNode | null, windowId: string): number | undefined {
  if (node === null) return undefined;
  if (node.type === 'pane') return node.windowId === windowId ? node.size : undefined;
  for (const child of node.children) {
    const size = sizeOfWindow(child, windowId);
    if (size !== undefined) return size;
  }
  return undefined;
}

// Children share their split's rectangle in proportion to their weights.
export function childRects(split: SplitNode, rect: Rect): Rect[] {
  const total = split.children.reduce((sum, child) => sum + weightOf(child), 0);
  let offset = 0;
  return split.children.map((child) => {
    const share = weightOf(child) / total;
    const childRect =
      split.direction === 'row'
        ? { x: rect.x + offset * rect.width, y: rect.y, width: share * rect.width, height: rect.height }
        : { x: rect.x, y: rect.y + offset * rect.height, width: rect.width, height: share * rect.height };
    offset += share;
    return childRect;
  });
}

// Pane rectangles in the unit square, in layout order.
export function layoutRects(node: LayoutNode | null, rect: Rect = { x: 0, y: 0, width: 1, height: 1 }): Map<string, Rect> {
  const rects = new Map<string, Rect>();
  const visit = (current: LayoutNode, area: Rect) => {
    if (current.type === 'pane') {
      rects.set(current.windowId, area);
      return;
    }
    const areas = childRects(current, area);
    current.children.forEach((child, index) => visit(child, areas[index] as Rect));
  };
  if (node !== null) visit(node, rect);
  return rects;
}

// The nearest pane on that side: smallest gap first, then panes that overlap along the other
// axis, then the closest centre; ties keep layout order.
export function neighbourInDirection(node: LayoutNode | null, fromWindowId: string, side: Side): string | null {
  const rects = layoutRects(node);
  const from = rects.get(fromWindowId);
  if (from === undefined) return null;
  const horizontal = side === 'left' || side === 'right';
  const candidates: { id: string; gap: number; overlaps: boolean; distance: number }[] = [];
  for (const [id, rect] of rects) {
    if (id === fromWindowId) continue;
    const gap =
      side === 'left'
        ? from.x - (rect.x + rect.width)
        : side === 'right'
          ? rect.x - (from.x + from.width)
          : side === 'up'
            ? from.y - (rect.y + rect.height)
            : rect.y - (from.y + from.height);
    if (gap < -0.001) continue;
    const [start, length, otherStart, otherLength] = horizontal
      ? [from.y, from.height, rect.y, rect.height]
      : [from.x, from.width, rect.x, rect.width];
    const overlap = Math.min(start + length, otherStart + otherLength) - Math.max(start, otherStart);
    const distance = Math.abs(start + length / 2 - (otherStart + otherLength / 2));
    candidates.push({ id, gap: Math.max(gap, 0), overlaps: overlap > 0.001, distance });
  }
  candidates.sort((a, b) => {
    if (Math.abs(a.gap - b.gap) > kEpsilon) return a.gap - b.gap;
    if (a.overlaps !== b.overlaps) return a.overlaps ? -1 : 1;
    if (Math.abs(a.distance - b.distance) > kEpsilon) return a.distance - b.distance;
    return 0;
  });
  return candidates[0]?.id ?? null;
}

export const kResizeStep = 0.2;

// Grows (right, down) or shrinks (left, up) the pane's share of the innermost split along that
// axis. Null when no such split holds the pane.
export function resizeTowards(node: LayoutNode | null, windowId: string, side: Side): LayoutNode | null {
  if (node === null) return null;
  const axis: SplitDirection = side === 'left' || side === 'right' ? 'row' : 'column';
  const ancestors = ancestorsOf(node, windowId);
  if (ancestors === null) return null;
  const split = [...ancestors].reverse().find((candidate) => candidate.direction === axis);
  if (split === undefined) return null;
  const child = split.children.find((candidate) => containsWindow(candidate, windowId)) as LayoutNode;
  const step = side === 'right' || side === 'down' ? kResizeStep : -kResizeStep;
  // Rounded so repeated steps do not drift into 0.30000000000000004.
  const size = Math.max(kResizeStep, Math.round((child.size + step) * 1e6) / 1e6);
  return setSizes(node, new Map([[child.id, size]]));
}

// A gutter drag between two neighbours: the pointer's travel over the split's track moves weight
// from one to the other; both keep at least the minimum and their sum stays the same.
export function dragWeights(
  before: number,
  after: number,
  travel: number,
  trackLength: number,
  totalWeight: number,
): [number, number] {
  const pair = before + after;
  if (trackLength <= 0 || pair <= 2 * kMinWeight) return [before, after];
  const moved = (travel / trackLength) * totalWeight;
  const next = Math.min(Math.max(before + moved, kMinWeight), pair - kMinWeight);
  return [next, pair - next];
}
