// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { AgentChat } from './AgentChat';
import type { AgentStore } from './agentStore';
import { prepareRewindPreview } from './FileRewindDialog';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });
const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
};
const button = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
const dialog = () => document.querySelector('[data-testid="file-rewind-dialog"]');

describe('rewinding files from a user message', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
    vi.restoreAllMocks();
  });

  // A Claude Code thread whose one user message carries checkpoint "cp-1".
  const start = async (agentType = 'claude-code') => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, agentType);
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' });
    harness.store.appendMessage('thread-1', { id: 'u1', type: 'user', content: 'edit a.txt', timestamp: 1, checkpointId: 'cp-1' });
    harness.store.appendMessage('thread-1', { id: 'u2', type: 'user', content: 'no checkpoint here', timestamp: 2 });
    const view = await render(<AgentChat agents={harness.store} threadId="thread-1" startWorker={idleWorker} />);
    return view.container;
  };
  const rewindFrames = () => harness.runtime.frames.filter((f) => f.method === 'provider_rewind_files').map((f) => f.params);

  it('previews the checkpoint, rewinds on confirmation and shows the receipt', async () => {
    const container = await start();
    const buttons = [...container.querySelectorAll('[data-testid="agent-rewind"]')];
    // Only the message with a checkpoint offers it.
    expect(buttons.map((b) => b.closest('[data-message-id]')!.getAttribute('data-message-id'))).toEqual(['u1']);
    let answerPreview: (() => void) | null = null;
    harness.runtime.handle('provider_rewind_files', (params, frame) => {
      if (params.dryRun === false) return { canRewind: true, filesChanged: ['a.txt', 'b.txt'], insertions: 3, deletions: 1 };
      answerPreview = () => harness.runtime.replyTo(frame.id!, { result: { canRewind: true, filesChanged: ['a.txt', 'b.txt'], insertions: 3, deletions: 1 } });
      return kHold;
    });
    await click(buttons[0]);
    expect(buttons[0]!.textContent).toBe('Checking…');
    expect((buttons[0] as HTMLButtonElement).disabled).toBe(true);
    await vi.waitFor(() => expect(answerPreview).not.toBeNull());
    await act(async () => answerPreview!());
    await vi.waitFor(() => expect(dialog()).not.toBeNull());
    const text = dialog()!.textContent!;
    expect(text).toContain("Rewind Claude's file changes?");
    expect(text).toContain('2 files will change');
    expect(text).toContain('+3 / −1');
    expect([...dialog()!.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['a.txt', 'b.txt']);
    expect(document.activeElement?.textContent).toBe('Rewind files');

    await click(button(dialog()!, 'Rewind files'));
    await vi.waitFor(() => expect(dialog()).toBeNull());
    expect(rewindFrames()).toEqual([
      { sessionId: 'thread-1', userMessageId: 'cp-1', dryRun: true },
      { sessionId: 'thread-1', userMessageId: 'cp-1', dryRun: false },
    ]);
    expect(container.querySelector('[data-testid="agent-rewind-receipt"]')?.textContent).toContain('↶ Rewound 2 files');
  });

  it('a checkpoint Claude cannot rewind shows why, and "Rewind files" stays disabled', async () => {
    const container = await start();
    harness.runtime.handle('provider_rewind_files', () => ({ canRewind: false, filesChanged: [], error: 'No file checkpoint found for this message.' }));
    await click(container.querySelector('[data-testid="agent-rewind"]'));
    await vi.waitFor(() => expect(dialog()).not.toBeNull());
    expect(dialog()!.textContent).toContain('No file checkpoint found for this message.');
    expect(button(dialog()!, 'Rewind files')!.disabled).toBe(true);
    expect(rewindFrames()).toHaveLength(1);
  });

  it('a preview that fails becomes a dialog that cannot rewind; a rewind that fails keeps the dialog with its error', async () => {
    const container = await start();
    harness.runtime.handle('provider_rewind_files', () => {
      throw new Error('claude went away');
    });
    await click(container.querySelector('[data-testid="agent-rewind"]'));
    await vi.waitFor(() => expect(dialog()?.textContent).toContain('claude went away'));
    await click(button(dialog()!, 'Cancel'));
    expect(dialog()).toBeNull();

    harness.runtime.handle('provider_rewind_files', (params) =>
      params.dryRun ? { canRewind: true, filesChanged: ['a.txt'] } : { canRewind: false, error: 'The checkpoint is gone.' },
    );
    await click(container.querySelector('[data-testid="agent-rewind"]'));
    await vi.waitFor(() => expect(dialog()?.textContent).toContain('1 file will change'));
    await click(button(dialog()!, 'Rewind files'));
    await vi.waitFor(() => expect(dialog()?.textContent).toContain('The checkpoint is gone.'));
    expect(button(dialog()!, 'Rewind files')!.disabled).toBe(false);
    expect(container.querySelector('[data-testid="agent-rewind-receipt"]')).toBeNull();
  });

  it('Escape and a click on the backdrop cancel; Tab stays on the two buttons; the focus goes back', async () => {
    const container = await start();
    harness.runtime.handle('provider_rewind_files', () => ({ canRewind: true, filesChanged: ['a.txt'] }));
    const rewind = container.querySelector('[data-testid="agent-rewind"]') as HTMLButtonElement;
    rewind.focus();
    await click(rewind);
    await vi.waitFor(() => expect(dialog()).not.toBeNull());
    const key = async (target: Element, init: KeyboardEventInit) =>
      act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init })));
    await key(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    await key(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Rewind files');
    await key(document.activeElement!, { key: 'Escape' });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(rewind);

    await click(rewind);
    await vi.waitFor(() => expect(dialog()).not.toBeNull());
    const backdrop = document.querySelector('[data-testid="file-rewind-backdrop"]')!;
    await act(async () => void backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(dialog()).toBeNull();
    expect(rewindFrames().every((f) => f.dryRun === true)).toBe(true);
  });

  it('is not offered on other agents\' threads', async () => {
    const container = await start('codex');
    expect(container.querySelector('[data-testid="agent-rewind"]')).toBeNull();
  });
});

describe('the preview of a thread without a session', () => {
  const fake = (resumedType: string | null) => {
    let session: unknown;
    return {
      getSessionForConversation: () => session,
      resumeAgentConversation: vi.fn(async () => {
        session = resumedType === null ? undefined : { info: { id: 's-new', agentType: resumedType } };
        return resumedType === null ? null : 's-new';
      }),
      previewFileRewind: vi.fn(async () => ({ canRewind: true, filesChanged: ['x'] })),
    } as unknown as AgentStore;
  };

  it.each([
    ['claude-code', { sessionId: 's-new', preview: { canRewind: true, filesChanged: ['x'], insertions: null, deletions: null, error: null } }],
    ['codex', { sessionId: null, preview: { canRewind: false, error: 'The saved Claude session could not be resumed.' } }],
    [null, { sessionId: null, preview: { canRewind: false, error: 'The saved Claude session could not be resumed.' } }],
  ])('resumes the thread in its folder first (resumed as %s)', async (resumedType, expected) => {
    const agents = fake(resumedType);
    await expect(prepareRewindPreview(agents, 'thread-1', '/projects/a', 'u1')).resolves.toEqual(expected);
    expect(agents.resumeAgentConversation).toHaveBeenCalledWith('thread-1', '/projects/a', { initiatedByUser: true });
  });
});
