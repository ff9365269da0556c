// Which agent threads are archived, with a generation that every change raises. An operation
// captures the generation before an await and gives up when `allows` turns false after it: an
// archive that lands mid-spawn or mid-resume wins.
export function createArchiveGenerationRegistry() {
  const entries = new Map<string, { generation: number; archived: boolean }>();
  const entry = (id: string) => {
    let found = entries.get(id);
    if (!found) {
      found = { generation: 0, archived: false };
      entries.set(id, found);
    }
    return found;
  };
  return {
    capture: (id: string) => entries.get(id)?.generation ?? 0,
    archive: (id: string) => {
      const found = entry(id);
      if (!found.archived) {
        found.archived = true;
        found.generation += 1;
      }
      return found.generation;
    },
    release: (id: string) => {
      const found = entry(id);
      found.archived = false;
      found.generation += 1;
      return found.generation;
    },
    isArchived: (id: string) => entries.get(id)?.archived ?? false,
    allows: (id: string, generation: number) => {
      const found = entries.get(id);
      return (found?.generation ?? 0) === generation && !(found?.archived ?? false);
    },
    filterVisible: <T extends { id: string }>(rows: readonly T[]) => rows.filter((row) => !(entries.get(row.id)?.archived ?? false)),
    clear: () => entries.clear(),
  };
}

export type ArchiveGenerationRegistry = ReturnType<typeof createArchiveGenerationRegistry>;
