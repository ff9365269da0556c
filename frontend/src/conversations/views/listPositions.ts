// Where each conversation's list was left: at its bottom, or at a row (the one at the view's top
// and how far into it). Kept in the window's session storage, so it outlives a reload of the page
// but not the window.
export interface ListPosition {
  atBottom: boolean;
  anchorId: string | null;
  offset: number;
}

const kPrefix = 'tavro.listPosition:';

type PositionStorage = Pick<Storage, 'getItem' | 'setItem'> & Partial<Pick<Storage, 'removeItem' | 'key' | 'length'>>;

// Every list's positions, so that a sign-out or a profile switch forgets them all.
const made = new Set<{ forget: () => void }>();

function sessionStorageOrNone(): PositionStorage | undefined {
  try {
    return globalThis.sessionStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function createListPositions(storage: PositionStorage | undefined = sessionStorageOrNone()) {
  const memory = new Map<string, ListPosition>();
  const positions = {
    read(conversationId: string): ListPosition | null {
      const held = memory.get(conversationId);
      if (held !== undefined) return held;
      let parsed: unknown;
      try {
        parsed = JSON.parse(storage?.getItem(kPrefix + conversationId) ?? 'null');
      } catch {
        return null;
      }
      if (typeof parsed !== 'object' || parsed === null) return null;
      const { atBottom, anchorId, offset } = parsed as Record<string, unknown>;
      if (typeof atBottom !== 'boolean' || (anchorId !== null && typeof anchorId !== 'string') || typeof offset !== 'number') return null;
      return { atBottom, anchorId, offset };
    },
    write(conversationId: string, position: ListPosition): void {
      // A list following a streamed reply saves on every frame, nearly always the same position.
      const held = memory.get(conversationId);
      if (held !== undefined && held.atBottom === position.atBottom && held.anchorId === position.anchorId && held.offset === position.offset) return;
      memory.set(conversationId, position);
      try {
        storage?.setItem(kPrefix + conversationId, JSON.stringify(position));
      } catch {
        // A full or refused storage leaves the position to this page's life.
      }
    },
    // Drops every remembered position, held and stored.
    forget(): void {
      memory.clear();
      try {
        if (storage?.key === undefined || storage.removeItem === undefined) return;
        const keys: string[] = [];
        for (let index = 0; index < (storage.length ?? 0); index += 1) {
          const key = storage.key(index);
          if (key?.startsWith(kPrefix)) keys.push(key);
        }
        for (const key of keys) storage.removeItem(key);
      } catch {
        // A refused storage has nothing of ours to drop.
      }
    },
  };
  made.add(positions);
  return positions;
}

export function forgetAllListPositions(): void {
  for (const positions of made) positions.forget();
}

export type ListPositions = ReturnType<typeof createListPositions>;

// The row at the top of the box's view and how far the view starts into it.
export function positionIn(box: HTMLElement, rows: Iterable<HTMLElement>, atBottom: boolean): ListPosition {
  if (atBottom) return { atBottom, anchorId: null, offset: 0 };
  const top = box.getBoundingClientRect().top;
  for (const row of rows) {
    const rect = row.getBoundingClientRect();
    if (rect.bottom > top) return { atBottom, anchorId: row.dataset.messageId ?? null, offset: top - rect.top };
  }
  return { atBottom, anchorId: null, offset: 0 };
}
