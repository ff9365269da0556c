// Finished renders kept by message id, and the render in flight for each id; an answer for a source
// that has since changed is dropped, so a late worker reply never shows older text.
export interface RenderRequest {
  id: string;
  markdown: string;
  version: number;
}

export function createRenderCache() {
  const done = new Map<string, { source: string; html: string }>();
  const inFlight = new Map<string, { source: string; version: number }>();
  let counter = 0;
  return {
    get(id: string, source: string): string | undefined {
      const entry = done.get(id);
      return entry !== undefined && entry.source === source ? entry.html : undefined;
    },
    request(id: string, source: string): RenderRequest | undefined {
      if (done.get(id)?.source === source || inFlight.get(id)?.source === source) return undefined;
      counter += 1;
      inFlight.set(id, { source, version: counter });
      return { id, markdown: source, version: counter };
    },
    complete(id: string, version: number, html: string): boolean {
      const pending = inFlight.get(id);
      if (pending === undefined || pending.version !== version) return false;
      inFlight.delete(id);
      done.set(id, { source: pending.source, html });
      return true;
    },
  };
}

export type RenderCache = ReturnType<typeof createRenderCache>;
