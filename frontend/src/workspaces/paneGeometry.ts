// Where each pane of a layout sits in the workspace area, as CSS lengths: a percentage of the
// area plus a pixel offset, so gutters keep a fixed width at any window size.
import { weightOf, type LayoutNode, type SplitDirection } from './layoutTree';

export const kGutterPx = 6;

// pct% + px
export interface Length {
  pct: number;
  px: number;
}

export interface Box {
  left: Length;
  top: Length;
  width: Length;
  height: Length;
}

export interface Gutter {
  splitId: string;
  direction: SplitDirection;
  // The gutter sits between children index and index + 1.
  index: number;
  box: Box;
  // The split's own length along its axis, less its gutters: the track a drag moves over.
  track: Length;
  beforeId: string;
  afterId: string;
  beforeSize: number;
  afterSize: number;
  totalWeight: number;
}

const add = (a: Length, b: Length): Length => ({ pct: a.pct + b.pct, px: a.px + b.px });
const scale = (a: Length, factor: number): Length => ({ pct: a.pct * factor, px: a.px * factor });

export function cssLength({ pct, px }: Length): string {
  const round = (value: number) => Math.round(value * 1000) / 1000;
  return `calc(${round(pct)}% + ${round(px)}px)`;
}

export function resolveLength({ pct, px }: Length, total: number): number {
  return (pct / 100) * total + px;
}

export const kFullBox: Box = {
  left: { pct: 0, px: 0 },
  top: { pct: 0, px: 0 },
  width: { pct: 100, px: 0 },
  height: { pct: 100, px: 0 },
};

export function placePanes(layout: LayoutNode | null): { panes: Map<string, Box>; gutters: Gutter[] } {
  const panes = new Map<string, Box>();
  const gutters: Gutter[] = [];
  const visit = (node: LayoutNode, box: Box) => {
    if (node.type === 'pane') {
      panes.set(node.windowId, box);
      return;
    }
    const row = node.direction === 'row';
    const length = row ? box.width : box.height;
    const count = node.children.length;
    const total = node.children.reduce((sum, child) => sum + weightOf(child), 0);
    // Each child gives up its share of the gutters in proportion to its weight.
    const track = add(length, { pct: 0, px: -(count - 1) * kGutterPx });
    let offset = row ? box.left : box.top;
    node.children.forEach((child, index) => {
      const size = scale(track, weightOf(child) / total);
      const childBox = row ? { ...box, left: offset, width: size } : { ...box, top: offset, height: size };
      visit(child, childBox);
      offset = add(offset, size);
      const next = node.children[index + 1];
      if (next !== undefined) {
        const thickness = { pct: 0, px: kGutterPx };
        gutters.push({
          splitId: node.id,
          direction: node.direction,
          index,
          box: row ? { ...box, left: offset, width: thickness } : { ...box, top: offset, height: thickness },
          track,
          beforeId: child.id,
          afterId: next.id,
          beforeSize: weightOf(child),
          afterSize: weightOf(next),
          totalWeight: total,
        });
        offset = add(offset, thickness);
      }
    });
  };
  if (layout !== null) visit(layout, kFullBox);
  return { panes, gutters };
}
