// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import { createStore } from 'zustand/vanilla';
import { CodeIndexBlock, type CodeIndexPort, type CodeIndexView } from './CodeIndexBlock';

const kIdle: CodeIndexView['progress'] = { phase: 'idle', totalFiles: 0, processedFiles: 0, totalChunks: 0, processedChunks: 0, currentFile: null, estimatedTokens: 0 };

// The search area's index as the block sees it, driven by hand.
function fakeIndex(projectPath: string | null) {
  const store = createStore<CodeIndexView>()(() => ({ projectPath, status: 'absent', progress: kIdle, estimate: null, failures: [], error: null }));
  const calls: string[] = [];
  const port: CodeIndexPort = {
    store,
    prepare: async () => {
      calls.push('prepare');
      store.setState({ estimate: { files: 1, chunks: 1, tokens: 100, costUsd: 0.001 }, progress: { ...kIdle, phase: 'estimated' } });
    },
    proceed: async () => {
      calls.push('proceed');
      store.setState({ estimate: null, status: { total_chunks: 1, total_files: 1, last_indexed: null }, progress: { ...kIdle, phase: 'complete' }, failures: [{ file: 'b.ts', message: 'Failed to read file /p/b.ts: Permission denied' }] });
    },
    cancel: () => void calls.push('cancel'),
  };
  return { port, calls };
}

describe('the code index block', () => {
  it('shows the status, then the estimate, then the counts and failures after the run', async () => {
    const { port, calls } = fakeIndex('/p');
    const view = await render(<CodeIndexBlock index={port} />);
    const q = (id: string) => view.container.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
    expect(q('code-index-status')?.textContent).toBe('Not indexed yet.');
    await act(async () => q('code-index-start')!.click());
    await settle();
    expect(q('code-index-estimate')?.textContent).toContain('1 files in 1 chunks, about 100 tokens');
    expect(q('code-index-start')).toBeNull();
    await act(async () => q('code-index-proceed')!.click());
    await settle();
    expect(calls).toEqual(['prepare', 'proceed']);
    expect(q('code-index-status')?.textContent).toBe('1 files · 1 chunks');
    expect(view.container.querySelector('.code-index-failures')?.textContent).toContain('b.ts: Failed to read file');
  });

  it('is not shown without a project', async () => {
    const view = await render(<CodeIndexBlock index={fakeIndex(null).port} />);
    expect(view.container.querySelector('[data-testid="code-index"]')).toBeNull();
  });
});
