// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../test/render';
import { AgentComposer, type ComposerPorts } from './AgentComposer';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';
import { PickRefused } from '../conversations/views/pickRefusals';
import { registerWalletPorts } from '../conversations/walletPort';

describe('AgentComposer', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    registerWalletPorts(null);
    await harness.close();
  });

  const start = async (agentType: string) => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, agentType);
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' });
  };
  const ports = (): ComposerPorts & { appended: string[] } => {
    const appended: string[] = [];
    return {
      appended,
      getThreadDraft: async () => '',
      setThreadDraft: async () => undefined,
      getInputHistory: async () => [],
      appendInputHistory: async (_id, text) => void appended.push(text),
      runCommand: vi.fn(async (name: string) => `ran ${name}`),
    };
  };
  const type = async (area: HTMLTextAreaElement, text: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const midTurn = (activeTurnId: string | null) => {
    harness.store.setTurnInFlight('thread-1', true);
    const state = harness.store.getState();
    const session = state.sessions['thread-1']!;
    harness.store.store.setState({ sessions: { ...state.sessions, 'thread-1': { ...session, info: { ...session.info, status: 'prompting', activeTurnId } } } });
  };
  const frames = (method: string) => harness.runtime.frames.filter((f) => f.method === method);

  it('steers a running Codex turn that reports its turn id', async () => {
    await start('codex');
    harness.runtime.handle('provider_steer_turn', () => ({ delivery: 'steered' }));
    midTurn('turn-7');
    const given = ports();
    const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="codex" ports={given} />);
    expect(container.querySelector('[data-testid="agent-composer"]')?.getAttribute('data-placeholder')).toBe('Enter steers the running turn…');
    const area = container.querySelector('textarea')!;
    await type(area, 'also fix the tests');
    await pressKey(area, { key: 'Enter' });
    await vi.waitFor(() => expect(frames('provider_steer_turn')).toHaveLength(1));
    expect(frames('provider_steer_turn')[0]!.params).toMatchObject({ prompt: 'also fix the tests', expectedTurnId: 'turn-7' });
    expect(given.appended).toEqual(['also fix the tests']);
    expect(area.value).toBe('');
  });

  it('queues a message typed during a turn of an agent that cannot steer, and shows the count', async () => {
    await start('lmstudio');
    midTurn(null);
    const engaged: string[] = [];
    registerWalletPorts({ openTopUp: () => undefined, balance: () => null, threadEngaged: (thread) => void engaged.push(thread) });
    const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} />);
    const area = container.querySelector('textarea')!;
    await pressKey(area, { key: 'Enter' });
    expect(engaged).toEqual([]);
    await type(area, 'next: docs');
    await pressKey(area, { key: 'Enter' });
    // A prompt, even a queued one, has the daily-credit offer looked at again.
    expect(engaged).toEqual(['thread-1']);
    expect(harness.store.getPendingPrompts('thread-1')).toEqual(['next: docs']);
    expect(frames('provider_steer_turn')).toHaveLength(0);
    expect(container.querySelector('.agent-queue')?.textContent).toContain('1 message queued');
  });

  it('refuses an image for an Antigravity thread and sends nothing', async () => {
    await start('lmstudio');
    const { container } = await render(
      <AgentComposer agents={harness.store} threadId="thread-1" agentType="gemini" ports={ports()} attachments={[{ name: 'a.png', mimeType: 'image/png', base64: 'AA==' }]} />,
    );
    const area = container.querySelector('textarea')!;
    await type(area, 'what is this');
    await pressKey(area, { key: 'Enter' });
    expect(container.querySelector('[data-testid="agent-composer-status"]')?.textContent).toContain("Antigravity's CLI accepts text input only.");
    expect(frames('provider_prompt')).toHaveLength(0);
    expect(harness.store.isTurnInFlight('thread-1')).toBe(false);
  });

  it('completes a slash command with Tab and runs it with Enter', async () => {
    await start('lmstudio');
    const given = ports();
    const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={given} />);
    const area = container.querySelector('textarea')!;
    await type(area, '/he');
    await pressKey(area, { key: 'Tab' });
    expect(area.value).toBe('/help ');
    await type(area, '/help');
    await pressKey(area, { key: 'Enter' });
    await settle();
    expect(given.runCommand).toHaveBeenCalledWith('help', '');
    expect(frames('provider_prompt')).toHaveLength(0);
    expect(container.querySelector('[data-testid="agent-composer-status"]')?.textContent).toBe('ran help');
  });

  it('cancels the running turn on Escape anywhere in the page, but not in an inactive pane', async () => {
    await start('lmstudio');
    harness.runtime.handle('provider_cancel', () => ({}));
    midTurn(null);
    const hidden = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} active={false} />);
    await pressKey(document.body, { key: 'Escape' });
    expect(frames('provider_cancel')).toHaveLength(0);
    await hidden.unmount();
    await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} />);
    await pressKey(document.body, { key: 'Escape' });
    await vi.waitFor(() => expect(frames('provider_cancel')).toHaveLength(1));
  });

  it('takes a skill run for its thread into the input with the caret at the end, and ignores one for another thread', async () => {
    await start('lmstudio');
    const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} />);
    const area = container.querySelector('textarea')!;
    const run = async (detail: Record<string, unknown>) => {
      await act(async () => {
        window.dispatchEvent(new CustomEvent('tavro:run-skill', { detail }));
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
    };
    await run({ kind: 'agent', threadId: 'thread-2', skill: { slug: 'other' } });
    await run({ kind: 'chat', threadId: 'thread-1', skill: { slug: 'other' } });
    expect(area.value).toBe('');
    await run({ kind: 'agent', threadId: 'thread-1', skill: { slug: 'review-pr' } });
    expect(area.value).toBe('/review-pr ');
    expect(document.activeElement).toBe(area);
    expect(area.selectionStart).toBe('/review-pr '.length);
  });

  describe('a thread without a session', () => {
    const cold = async () => {
      harness = await startAgentHarness({ manualTime: true });
      scriptReadySpawns(harness, 'lmstudio');
      for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
      harness.conversations.set('thread-1', { id: 'thread-1', title: 'T', created_at: 1, agent_type: 'lmstudio', agent_cwd: '/projects/a', project_root: '/projects/a' });
    };

    it('starts its session, then sends the prompt', async () => {
      await cold();
      harness.runtime.handle('provider_prompt', () => kHold);
      const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} projectRoot="/projects/a" />);
      const area = container.querySelector('textarea')!;
      await type(area, 'hello');
      await pressKey(area, { key: 'Enter' });
      await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
      expect(frames('provider_spawn')).toHaveLength(1);
      expect(frames('provider_prompt')[0]!.params.prompt).toBe('hello');
    });

    it('keeps the session but sends nothing when the turn is cancelled during the spawn', async () => {
      await cold();
      const { container } = await render(<AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} projectRoot="/projects/a" />);
      const area = container.querySelector('textarea')!;
      await type(area, 'hello');
      const spawned = harness.runtime.nextFrame('provider_spawn');
      await pressKey(area, { key: 'Enter' });
      await spawned;
      harness.store.setTurnInFlight('thread-1', false);
      await vi.waitFor(() => expect(harness.store.getSessionForConversation('thread-1')).toBeDefined());
      await settle();
      expect(frames('provider_prompt')).toHaveLength(0);
    });
  });

  describe('attachments, documents and skills', () => {
    const pdf = { name: 'spec.pdf', mimeType: 'application/pdf', base64: 'JVBERi0=' };
    const notes = { name: 'notes.txt', mimeType: 'text/plain', base64: btoa('line') };

    it('reads the documents first and sends their text ahead of the inline files and the message', async () => {
      await start('lmstudio');
      harness.runtime.handle('provider_prompt', () => kHold);
      let finish: (text: string) => void = () => undefined;
      const readDocument = vi.fn((d: { name: string }) => new Promise<string>((resolve) => (finish = (text) => resolve(`${text} of ${d.name}`))));
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} attachments={[pdf, notes]} readDocument={readDocument} />,
      );
      const area = container.querySelector('textarea')!;
      await type(area, 'summarise');
      await pressKey(area, { key: 'Enter' });
      expect(container.querySelector('[data-testid="agent-composer-status"]')?.textContent).toBe('Processing documents…');
      await act(async () => finish('text'));
      await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
      expect(readDocument).toHaveBeenCalledWith(pdf);
      expect(frames('provider_prompt')[0]!.params.prompt).toBe('[spec.pdf]\ntext of spec.pdf\n\n---\n\n```txt (notes.txt)\nline\n```\n\nsummarise');
      const shown = harness.store.getState().sessions['thread-1']!.messages.at(-1)!;
      expect(shown).toMatchObject({ content: 'summarise', docNames: ['spec.pdf', 'notes.txt'] });
    });

    it('shows a reader failure for 6 s and sends nothing', async () => {
      await start('lmstudio');
      const readDocument = vi.fn(async () => {
        throw new Error('Insufficient VezarEvezu balance. Add funds to process documents.');
      });
      vi.useFakeTimers({ shouldAdvanceTime: true });
      try {
        const { container } = await render(
          <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} attachments={[pdf]} readDocument={readDocument} />,
        );
        const area = container.querySelector('textarea')!;
        await type(area, 'summarise');
        await pressKey(area, { key: 'Enter' });
        const status = () => container.querySelector('[data-testid="agent-composer-status"]')?.textContent || null;
        await vi.waitFor(() => expect(status()).toBe('Insufficient VezarEvezu balance. Add funds to process documents.'));
        expect(harness.store.isTurnInFlight('thread-1')).toBe(false);
        expect(frames('provider_prompt')).toHaveLength(0);
        await act(async () => vi.advanceTimersByTime(5_900));
        expect(status()).not.toBeNull();
        await act(async () => vi.advanceTimersByTime(200));
        expect(status()).toBeNull();
      } finally {
        vi.useRealTimers();
      }
    });

    it('attaches what the picker read, once at a time, and keeps the attachments itself', async () => {
      await start('lmstudio');
      let answer: (list: typeof pdf[]) => void = () => undefined;
      const pickAttachments = vi.fn(() => new Promise<typeof pdf[]>((resolve) => (answer = resolve)));
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} pickAttachments={pickAttachments} pickBuilt={async () => true} />,
      );
      const attach = container.querySelector<HTMLButtonElement>('.attach-button')!;
      await act(async () => attach.click());
      await act(async () => attach.click());
      expect(pickAttachments).toHaveBeenCalledTimes(1);
      await act(async () => answer([{ name: 'shot.png', mimeType: 'image/png', base64: 'iVBORw0KGgo=' }]));
      expect(container.querySelector('.attachment-bar')?.textContent).toContain('shot.png');
      expect(container.querySelector<HTMLImageElement>('.attachment-bar img')?.src).toBe('data:image/png;base64,iVBORw0KGgo=');
    });

    it('attaches the readable picks and names each refused one with its reason in the status line', async () => {
      await start('lmstudio');
      const refused = new PickRefused([{ name: 'shot.png', mimeType: 'image/png', base64: 'iVBORw0KGgo=' }], [
        { name: 'big.pdf', reason: 'Failed to read file: larger than 16 MiB' },
      ]);
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} pickAttachments={async () => Promise.reject(refused)} pickBuilt={async () => true} />,
      );
      await act(async () => container.querySelector<HTMLButtonElement>('.attach-button')!.click());
      await settle();
      expect(container.querySelector('.attachment-bar')?.textContent).toContain('shot.png');
      expect(container.querySelector('.attachment-bar')?.textContent).not.toContain('big.pdf');
      expect(container.querySelector('[data-testid="agent-composer-status"]')?.textContent).toBe('Could not attach big.pdf: Failed to read file: larger than 16 MiB');
    });

    it('disables the picker with its reason while the backend cannot read a picked file', async () => {
      await start('lmstudio');
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} pickAttachments={async () => []} pickBuilt={async () => false} />,
      );
      await settle();
      const attach = container.querySelector<HTMLButtonElement>('.attach-button')!;
      expect(attach.disabled).toBe(true);
      expect(attach.title).toBe('Attaching from the file picker is not available yet');
      expect(container.querySelector('.attach-reason')?.textContent).toBe('Attaching from the file picker is not available yet');
    });

    it('sends a typed skill as its invocation block, showing what was typed', async () => {
      await start('lmstudio');
      harness.runtime.handle('provider_prompt', () => kHold);
      const resolveSkill = vi.fn(async (name: string) => (name === 'review-pr' ? { slug: 'review-pr', content: 'Read the diff.' } : null));
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} resolveSkill={resolveSkill} skills={[]} />,
      );
      const area = container.querySelector('textarea')!;
      await type(area, '/review-pr the last commit');
      await pressKey(area, { key: 'Enter' });
      await vi.waitFor(() => expect(frames('provider_prompt')).toHaveLength(1));
      expect(frames('provider_prompt')[0]!.params.prompt).toBe(
        '<skill-invocation name="review-pr">\nThe user has invoked the /review-pr skill. Execute it by following the skill instructions below.\n\nUser request: the last commit\n\nRead the diff.\n</skill-invocation>',
      );
      expect(harness.store.getState().sessions['thread-1']!.messages.at(-1)).toMatchObject({ content: '/review-pr the last commit' });
      expect(area.value).toBe('');
    });

    it('recalls the recent skill, offers its sync, and hands a dropped skill to the skills area for this thread', async () => {
      await start('lmstudio');
      const session = harness.store.getState().sessions['thread-1']!;
      harness.store.store.setState({
        sessions: { ...harness.store.getState().sessions, 'thread-1': { ...session, messages: [{ id: 'u1', type: 'user', content: '/review-pr HEAD', timestamp: 1 }] } },
      });
      const drops: unknown[] = [];
      const skills = [
        { slug: 'review-pr', commandName: 'review-pr', displayName: 'Review PR', enabled: true },
        { slug: 'notes', commandName: 'notes', displayName: 'Notes', enabled: true },
      ];
      const port = {
        subscribe: () => () => undefined,
        entries: () => skills,
        needsSync: (slug: string) => slug === 'review-pr',
        sync: vi.fn(async () => ({ outcome: 'error' as const, message: 'no upstream' })),
        carries: () => true,
        drop: vi.fn(async (_transfer: DataTransfer | null, kind: string, threadId: string) => {
          drops.push([kind, threadId]);
          return true;
        }),
      };
      const message = vi.fn();
      const { container } = await render(
        <AgentComposer agents={harness.store} threadId="thread-1" agentType="lmstudio" ports={ports()} skills={skills} skillPort={port} dialogs={{ message }} />,
      );
      const recall = container.querySelector<HTMLButtonElement>('.skill-launcher-recent')!;
      expect(recall.textContent).toBe('/review-pr');
      await act(async () => recall.click());
      expect(container.querySelector('textarea')!.value).toBe('/review-pr ');
      const sync = container.querySelector<HTMLButtonElement>('.skill-launcher-sync')!;
      expect(sync.title).toBe('/review-pr has an update available — click to review the changes and sync');
      await act(async () => sync.click());
      expect(message).toHaveBeenCalledWith('no upstream', { title: 'Sync skill', kind: 'error' });
      await act(async () => {
        container.querySelector('[data-testid="agent-composer"]')!.dispatchEvent(new Event('drop', { bubbles: true, cancelable: true }));
      });
      expect(drops).toEqual([['agent', 'thread-1']]);
    });
  });
});
