// The page-wide lease a predictive compaction holds, apart from the compaction rules so the store
// keeps it from the start while the compaction code loads with the first session.
// One predictive compaction at a time in the whole page.
export function createCompactionLease() {
  let holder: { sessionId: string; generation: number } | null = null;
  let generation = 0;
  return {
    acquire(sessionId: string): number | null {
      if (holder !== null) return null;
      generation += 1;
      holder = { sessionId, generation };
      return generation;
    },
    release(sessionId: string, owned: number): boolean {
      if (holder === null || holder.sessionId !== sessionId || holder.generation !== owned) return false;
      holder = null;
      return true;
    },
    releaseFor(sessionIds: Iterable<string>): boolean {
      if (holder === null) return false;
      for (const id of sessionIds) {
        if (holder.sessionId === id) {
          holder = null;
          return true;
        }
      }
      return false;
    },
    holds: (sessionId: string, owned: number) => holder !== null && holder.sessionId === sessionId && holder.generation === owned,
    holder: () => holder,
  };
}

export type CompactionLease = ReturnType<typeof createCompactionLease>;
