// Seeded pseudo-random choices for property cases: the same seed gives the same cases on every
// run, and a failing case names its seed.
export type Random = {
  below(bound: number): number;
  pick<T>(items: readonly T[]): T;
};

// mulberry32
export function seededRandom(seed: number): Random {
  let state = seed >>> 0;
  const next = (): number => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    below: (bound) => Math.floor(next() * bound),
    pick: <T>(items: readonly T[]): T => {
      if (items.length === 0) throw new Error('pick from no items');
      return items[Math.floor(next() * items.length)] as T;
    },
  };
}
