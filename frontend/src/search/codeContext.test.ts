import { describe, expect, it } from 'vitest';
import { codeContextBlock, retrieveCodeContext, type CodeSearchHit } from './codeContext';

const hit = (distance: number, symbol: string | null = null): CodeSearchHit => ({
  chunk: { file_path: 'src/a.ts', start_line: 3, end_line: 9, symbol_name: symbol, chunk_type: 'function', language: 'ts', content: 'code()' },
  distance,
});

describe('code context', () => {
  it('drops distance 0.8 and shows 0.25 as 75% relevant', () => {
    expect(codeContextBlock([hit(0.8)])).toBeNull();
    expect(codeContextBlock([hit(0.25, 'run'), hit(0.8)])).toBe(
      "\n\n## Relevant Codebase Context\n\nThe following code from the project may be relevant to the user's request:\n\n### src/a.ts:3-9 (function: run) [75% relevant]\n\n```ts\ncode()\n```\n\n",
    );
  });

  it.each([
    [0.25, '[75% relevant]'],
    [0.79, '[21% relevant]'],
    [0.8, null],
  ])('a hit at distance %s gives %s', (distance, mark) => {
    const block = codeContextBlock([hit(distance)]);
    if (mark === null) expect(block).toBeNull();
    else expect(block).toContain(`### src/a.ts:3-9 ${mark}`);
  });

  it('skips a hit without a chunk or a numeric distance', () => {
    const damaged = [{ distance: 0.1 }, { chunk: hit(0.1).chunk, distance: '0.1' }, { chunk: { file_path: 'x' }, distance: 0.1 }, null, hit(0.5)];
    const block = codeContextBlock(damaged as unknown as CodeSearchHit[]);
    expect(block?.match(/^### /gm)).toHaveLength(1);
  });

  it('sends no embedding when off, without a root or without vector search; an embed 500 gives no block', async () => {
    const embedded: string[] = [];
    const deps = {
      invoke: async <T,>(): Promise<T> => [hit(0.1)] as T,
      indexingEnabled: () => true,
      embedText: async (text: string) => {
        embedded.push(text);
        return [1];
      },
      warn: () => {},
    };
    expect(await retrieveCodeContext({ ...deps, indexingEnabled: () => false }, '/p', 'q')).toBeNull();
    expect(await retrieveCodeContext(deps, null, 'q')).toBeNull();
    expect(await retrieveCodeContext({ ...deps, vectorSearchUnavailable: () => 'no vectors' }, '/p', 'q')).toBeNull();
    expect(embedded).toEqual([]);
    const failed = { ...deps, embedText: () => Promise.reject(new Error('Embedding publisher API error: 500 - boom')) };
    expect(await retrieveCodeContext(failed, '/p', 'q')).toBeNull();
  });

  it('asks for 5 hits of the project; off, no root or a failure give nothing', async () => {
    const calls: unknown[] = [];
    const deps = {
      invoke: async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
        calls.push([command, args]);
        return [hit(0.1)] as T;
      },
      indexingEnabled: () => true,
      embedText: async () => [1, 2],
      warn: () => {},
    };
    expect(await retrieveCodeContext(deps, '/p', 'q')).toContain('[90% relevant]');
    expect(calls).toEqual([['search_codebase', { projectPath: '/p', queryEmbedding: [1, 2], limit: 5 }]]);
    expect(await retrieveCodeContext(deps, null, 'q')).toBeNull();
    expect(await retrieveCodeContext({ ...deps, indexingEnabled: () => false }, '/p', 'q')).toBeNull();
    expect(await retrieveCodeContext({ ...deps, embedText: () => Promise.reject(new Error('x')) }, '/p', 'q')).toBeNull();
  });
});
