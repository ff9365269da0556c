import { describe, expect, it } from 'vitest';
import { createModelContextCache } from './modelContextCache';

function setup(stored: Record<string, unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const reports: string[][] = [];
  const warnings: string[] = [];
  const cache = createModelContextCache({
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ command, args });
      if (command === 'get_model_context_window') {
        const value = stored[String(args.modelId)];
        if (value instanceof Error) throw value;
        return value as T;
      }
      return undefined as T;
    },
    report: (kind, message) => reports.push([kind, message]),
    warn: (message) => warnings.push(message),
  });
  return { cache, calls, reports, warnings };
}

describe('model context cache', () => {
  it('a [1m] model with 200,000 is neither stored nor read back, and is reported once', async () => {
    const { cache, calls, reports, warnings } = setup({ 'claude-sonnet-4[1M]': 200_000 });
    await cache.recordContextWindow('anthropic', 'claude-sonnet-4[1M]', 200_000);
    await cache.recordContextWindow('anthropic', 'claude-sonnet-4[1M]', 200_000);
    expect(calls).toEqual([]);
    expect(reports).toEqual([
      [
        'agent.context_window_tier_mismatch',
        'Refused to persist 200000 context window for [1m]-tier model claude-sonnet-4[1M] (provider=anthropic)',
      ],
    ]);
    expect(await cache.getCachedContextWindow('anthropic', 'claude-sonnet-4[1M]')).toBeNull();
    expect(warnings.at(-1)).toBe(
      '[modelContextCache] discarding poisoned 200000 cache read for claude-sonnet-4[1M] — [1m] tier minimum is 1,000,000',
    );
  });

  it('stores a rounded positive window and reads positive numbers only', async () => {
    const { cache, calls } = setup({ a: 128_000, b: 0, c: 'big', d: new Error('down') });
    await cache.recordContextWindow('openai', 'a', 127_999.6);
    await cache.recordContextWindow('openai', 'a', Number.NaN);
    await cache.recordContextWindow('openai', 'a', -1);
    expect(calls).toEqual([{ command: 'record_model_context_window', args: { provider: 'openai', modelId: 'a', contextWindow: 128_000 } }]);
    expect(await Promise.all(['a', 'b', 'c', 'd'].map((id) => cache.getCachedContextWindow('openai', id)))).toEqual([128_000, null, null, null]);
  });
});
