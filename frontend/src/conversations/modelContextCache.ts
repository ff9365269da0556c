// The context windows the backend remembers per provider and model, one cache for the page's chat
// and agent threads. A "[1m]" model's window is at least a million tokens: a smaller number is a
// wrong report and is neither read back nor stored.

const kMillionTier = 1_000_000;

export interface ModelContextCacheDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  report: (kind: string, message: string) => void;
  warn?: (message: string, error?: unknown) => void;
}

const isMillionTier = (modelId: string) => modelId.toLowerCase().endsWith('[1m]');

// Whether a reported window can be the model's: what a session may take as its size.
export const plausibleContextWindow = (modelId: string, contextWindow: number) =>
  Number.isFinite(contextWindow) && contextWindow > 0 && !(isMillionTier(modelId) && contextWindow < kMillionTier);

export function createModelContextCache(deps: ModelContextCacheDeps) {
  const warn = deps.warn ?? ((message: string, error?: unknown) => console.warn(message, ...(error === undefined ? [] : [error])));
  const { report } = deps;
  // One report per provider and model in the page's life.
  const reported = new Set<string>();
  return {
    async getCachedContextWindow(provider: string, modelId: string): Promise<number | null> {
      let value: unknown;
      try {
        value = await deps.invoke<unknown>('get_model_context_window', { provider, modelId });
      } catch (error) {
        warn('[modelContextCache] lookup failed', error);
        return null;
      }
      if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null;
      if (isMillionTier(modelId) && value < kMillionTier) {
        warn(`[modelContextCache] discarding poisoned ${value} cache read for ${modelId} — [1m] tier minimum is 1,000,000`);
        return null;
      }
      return value;
    },
    async recordContextWindow(provider: string, modelId: string, contextWindow: number): Promise<void> {
      if (!Number.isFinite(contextWindow) || contextWindow <= 0) return;
      if (isMillionTier(modelId) && contextWindow < kMillionTier) {
        warn(`[modelContextCache] refusing to persist ${contextWindow} for ${modelId} — [1m] tier minimum is 1,000,000`);
        const key = `${provider}\u0000${modelId}`;
        if (!reported.has(key)) {
          reported.add(key);
          report(
            'agent.context_window_tier_mismatch',
            `Refused to persist ${contextWindow} context window for [1m]-tier model ${modelId} (provider=${provider})`,
          );
        }
        return;
      }
      try {
        await deps.invoke('record_model_context_window', { provider, modelId, contextWindow: Math.round(contextWindow) });
      } catch (error) {
        warn('[modelContextCache] record failed', error);
      }
    },
  };
}

export type ModelContextCache = ReturnType<typeof createModelContextCache>;
