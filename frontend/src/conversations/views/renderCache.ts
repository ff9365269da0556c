// Finished renders kept by message id, and the render in flight for each id; an answer for a source
// that has since changed is dropped, so a late worker reply never shows older text.
export interface RenderRequest {
  id: string;
  markdown: string;
  version: number;
}

// Finished renders kept past one screen's life, the oldest dropped past `limit` renders or past
// `maxBytes` of what they keep, the markdown source and its HTML (a long reply's render can be
// megabytes): a conversation opened again draws its replies' final HTML at once, asking no worker.
export function createKeptRenders(limit: number, maxBytes = Number.POSITIVE_INFINITY) {
  const kept = new Map<string, { source: string; html: string }>();
  let bytes = 0;
  // The page holds the text as UTF-16.
  const sizeOf = (source: string, html: string) => (source.length + html.length) * 2;
  const drop = (id: string) => {
    const entry = kept.get(id);
    if (entry === undefined) return;
    bytes -= sizeOf(entry.source, entry.html);
    kept.delete(id);
  };
  return {
    get(id: string, source: string): string | undefined {
      const entry = kept.get(id);
      return entry !== undefined && entry.source === source ? entry.html : undefined;
    },
    set(id: string, source: string, html: string): void {
      drop(id);
      // One render past the whole bound is not kept at all.
      if (sizeOf(source, html) > maxBytes) return;
      kept.set(id, { source, html });
      bytes += sizeOf(source, html);
      while (kept.size > limit || bytes > maxBytes) drop(kept.keys().next().value!);
    },
    clear(): void {
      kept.clear();
      bytes = 0;
    },
    size: () => kept.size,
    bytes: () => bytes,
  };
}

export type KeptRenders = ReturnType<typeof createKeptRenders>;

export function createRenderCache(kept?: KeptRenders) {
  const done = new Map<string, { source: string; html: string }>();
  const inFlight = new Map<string, { source: string; version: number }>();
  let counter = 0;
  const own = (id: string, source: string) => {
    const entry = done.get(id);
    return entry !== undefined && entry.source === source ? entry.html : undefined;
  };
  return {
    get: (id: string, source: string): string | undefined => own(id, source) ?? kept?.get(id, source),
    request(id: string, source: string): RenderRequest | undefined {
      if (own(id, source) !== undefined || inFlight.get(id)?.source === source || kept?.get(id, source) !== undefined) return undefined;
      counter += 1;
      inFlight.set(id, { source, version: counter });
      return { id, markdown: source, version: counter };
    },
    // A failed render's stand-in is kept for this cache only, so another screen asks again.
    complete(id: string, version: number, html: string, failed = false): boolean {
      const pending = inFlight.get(id);
      if (pending === undefined || pending.version !== version) return false;
      inFlight.delete(id);
      done.set(id, { source: pending.source, html });
      if (!failed) kept?.set(id, pending.source, html);
      return true;
    },
  };
}

export type RenderCache = ReturnType<typeof createRenderCache>;
