/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness, type HarnessOptions } from './testAgents';

describe('what a prompt passes and carries', () => {
  let harness: AgentHarness;
  let reports: string[] = [];
  afterEach(async () => {
    await harness.close();
  });
  const start = async (agentType = 'lmstudio', options: HarnessOptions = {}) => {
    const mine: string[] = [];
    reports = mine;
    harness = await startAgentHarness({ manualTime: true, ...options, ports: { report: (event) => void mine.push(event), ...options.ports } });
    scriptReadySpawns(harness, agentType);
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await expect(harness.store.spawnSession('/projects/a', agentType, { localSessionId: 'thread-1' })).resolves.toBe('thread-1');
  };
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const thread = () => harness.store.getThreadState('thread-1');
  const session = () => harness.store.getState().sessions['thread-1']!;
  const contextTexts = (index: number) =>
    ((methods('provider_prompt')[index]!.params.context as { text?: string }[] | null) ?? []).map((block) => block.text ?? '');

  it('a privileged thread on a hosted agent fails with the privacy refusal and sends nothing', async () => {
    await start('codex');
    harness.privileged.add('thread-1');
    await harness.store.sendPrompt('secret work');
    expect(thread()).toMatchObject({
      turnInFlight: false,
      turnError: { kind: 'privileged_provider_blocked', message: 'Privacy Mode blocks codex for conversation thread-1. Choose a local LM Studio endpoint instead.' },
    });
    expect(methods('provider_prompt')).toHaveLength(0);
    expect(session().messages).toEqual([]);
  });

  it('a privileged thread on a loopback LM Studio goes through', async () => {
    await start('lmstudio');
    harness.privileged.add('thread-1');
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.sendPrompt('secret work');
    expect(methods('provider_prompt')).toHaveLength(1);
  });

  it.each([
    ['a denied folder', () => ({ platform: 'macos', checks: [{ key: 'documents', label: 'Documents', status: 'denied' }, { key: 'desktop', label: 'Desktop', status: 'granted' }] }), { kind: 'denied', folderLabels: ['Documents'], checking: false }],
    ['a check that fails', () => { throw new Error('no answer'); }, { kind: 'verification_failed', folderLabels: [], checking: false }],
  ])('%s holds the prompt back with a recovery record', async (_name, answer, recovery) => {
    await start();
    harness.bridge.handlers.set('folder_access_preflight_prompt', answer);
    await harness.store.sendPrompt('tidy ~/Documents');
    expect(harness.store.getFolderAccessRecovery('thread-1')).toEqual(recovery);
    expect(thread().turnInFlight).toBe(false);
    expect(methods('provider_prompt')).toHaveLength(0);
    // Once the folder is open, the retry sends the same prompt and forgets the record.
    harness.bridge.handlers.set('folder_access_preflight_prompt', () => ({ platform: 'macos', checks: [] }));
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.retryLastPrompt('thread-1');
    expect(methods('provider_prompt').map((f) => f.params.prompt)).toEqual(['tidy ~/Documents']);
    expect(harness.store.getFolderAccessRecovery('thread-1')).toBeNull();
  });

  it('sends skills and instructions with the first prompt, not the next, and again after 30 more messages', async () => {
    await start();
    harness.store.promptPorts.activeSkills = async () => '# Active Skills\nuse the linter';
    harness.store.promptPorts.accountNote = () => 'Use the work GitHub account.';
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.sendPrompt('one');
    expect(contextTexts(0)).toEqual(['Use the work GitHub account.', '# Active Skills\nuse the linter']);
    await harness.store.sendPrompt('two');
    expect(contextTexts(1)).toEqual([]);
    // "two", 28 replies and "three" are the 30 messages since priming: still primed; "four" is the 31st.
    for (let i = 0; i < 28; i += 1) harness.store.appendMessage('thread-1', { id: `n-${i}`, type: 'assistant', content: `a${i}`, timestamp: i });
    await harness.store.sendPrompt('three');
    expect(contextTexts(2)).toEqual([]);
    await harness.store.sendPrompt('four');
    expect(contextTexts(3)).toEqual(['Use the work GitHub account.', '# Active Skills\nuse the linter']);
    // A changed skill set re-primes at once.
    harness.store.promptPorts.activeSkills = async () => '# Active Skills\nanother';
    await harness.store.sendPrompt('five');
    expect(contextTexts(4)).toEqual(['Use the work GitHub account.', '# Active Skills\nanother']);
  });

  it('sends the compact skill manifest when the skills would not fit, and the full text when there is none', async () => {
    await start();
    // A window this small leaves no room for any skill text.
    harness.store.getState().sessions['thread-1']!.contextWindowSize = 10_000;
    harness.store.promptPorts.activeSkills = async () => '# Active Skills\nthe whole linter skill';
    harness.store.promptPorts.compactSkillManifest = async () => '# Active Skills\n- linter: Linter (/s/linter/SKILL.md)';
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.sendPrompt('one');
    expect(contextTexts(0)).toEqual(['# Active Skills\n- linter: Linter (/s/linter/SKILL.md)']);
    harness.store.promptPorts.activeSkills = async () => '# Active Skills\nanother skill';
    harness.store.promptPorts.compactSkillManifest = async () => {
      throw new Error('no manifest');
    };
    await harness.store.sendPrompt('two');
    expect(contextTexts(1)).toEqual(['# Active Skills\nanother skill']);
  });

  it('puts recalled memory and the bootstrap context before the caller\'s blocks, and spends the bootstrap once', async () => {
    await start();
    harness.store.promptPorts.recallMemory = async (query) => `memory about ${query}`;
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.setBootstrapPromptContext('thread-1', 'earlier history');
    await harness.store.sendPrompt('go', [{ type: 'text', text: 'caller block' }], { displayContent: 'go!' });
    expect(contextTexts(0)).toEqual(['memory about go!', 'earlier history', 'caller block']);
    await harness.store.sendPrompt('again');
    expect(contextTexts(1)).toEqual(['memory about again']);
  });

  it('gives the publisher instruction with the bare tool names to LM Studio', async () => {
    await start();
    harness.store.getState().sessions['thread-1']!.info.tavroMcpConfigured = true;
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.sendPrompt('go');
    const [instruction] = contextTexts(0);
    expect(instruction).toContain('(list_agent_publishers, call_publisher)');
    expect(instruction).not.toContain('mcp__tavro-mcp__');
  });

  it('a replayed prompt carries the recovered transcript, without the message being replayed', async () => {
    await start();
    let prompts = 0;
    harness.runtime.handle('provider_prompt', () => {
      prompts += 1;
      if (prompts === 1) return {};
      if (prompts === 2) throw new Error('Worker thread dropped');
      return kHold;
    });
    await harness.store.sendPrompt('first task');
    harness.store.appendMessage('thread-1', { id: 'reply-1', type: 'assistant', content: 'did the first task', timestamp: Date.now() });
    void harness.store.sendPrompt('second task');
    await vi.waitFor(() => expect(methods('provider_prompt')).toHaveLength(3));
    const [recovery] = contextTexts(2);
    expect(recovery).toContain('Recovery reason: Worker thread dropped');
    expect(recovery).toContain('Recovered transcript:\n\nUSER: first task\n\nASSISTANT: did the first task');
    expect(recovery).not.toContain('second task');
    expect(methods('provider_prompt')[2]!.params.prompt).toBe('second task');
  });

  it('a rate-limit error moves the thread to a chat once and files no report', async () => {
    const moves: string[] = [];
    await start('claude-code');
    harness.store.promptPorts.fallbackToChat = async (agentType, messages, _model, _title, reason) => {
      moves.push(`${agentType}:${reason}:${messages.map((m) => m.content).join('|')}`);
      return 'chat-1';
    };
    harness.store.setActiveSession('thread-1');
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('work');
    await harness.runtime.nextFrame('provider_prompt');
    harness.runtime.notify('provider://error', { sessionId: 'thread-1', error: "You've hit your limit · resets 5pm" });
    harness.runtime.notify('provider://error', { sessionId: 'thread-1', error: 'Error: 429 rate limit' });
    await vi.waitFor(() => expect(moves).toHaveLength(1));
    harness.runtime.notify('provider://plan-update', { sessionId: 'thread-1', entries: [{ content: 'mark' }] });
    await vi.waitFor(() => expect(session().plan).toEqual([{ content: 'mark' }]));
    // The second text, once the move started, adds nothing.
    expect(session().messages.filter((m) => m.type === 'error').map((m) => m.content)).toEqual(["[Claude Code] You've hit your limit · resets 5pm"]);
    expect(moves).toEqual(['claude-code:rate_limit:work']);
    expect(session().info.status).toBe('ready');
    expect(reports).toEqual([]);
  });

  it('an exhausted usage window moves the thread to a chat; a usage update that is not exhausted clears the mark', async () => {
    const moves: string[] = [];
    await start('codex');
    harness.store.promptPorts.fallbackToChat = async () => {
      moves.push('moved');
      return 'chat-1';
    };
    harness.store.setActiveSession('thread-1');
    harness.runtime.notify('provider://usage-update', { sessionId: 'thread-1', windows: [{ status: 'allowed' }] });
    harness.runtime.notify('provider://usage-update', { sessionId: 'thread-1', primary: { status: 'rejected' } });
    await vi.waitFor(() => expect(moves).toEqual(['moved']));
    expect(session().usage).toEqual({ primary: { status: 'rejected' } });
    expect(session().rateLimitFallbackStarted).toBe(true);
    // The same text error after it does not move it twice.
    harness.runtime.notify('provider://error', { sessionId: 'thread-1', error: 'rate limit' });
    harness.runtime.notify('provider://usage-update', { sessionId: 'thread-1', windows: [] });
    await vi.waitFor(() => expect(session().rateLimitFallbackStarted).toBe(false));
    expect(moves).toEqual(['moved']);
  });

  it('the fallback notice names the chat model the agent model maps to, and the reason', async () => {
    await start('claude-code');
    harness.store.setActiveSession('thread-1');
    expect(harness.store.agentFallbackNeeded()).toBe(false);
    harness.store.getState().sessions['thread-1']!.currentModelId = 'claude-sonnet-4-5';
    harness.store.getState().sessions['thread-1']!.promptTooLong = true;
    harness.store.getState().sessions['thread-1']!.rateLimitHit = true;
    expect(harness.store.agentFallbackReason()).toBe('prompt_too_long');
    expect(harness.store.agentFallbackModelName()).toBe('Claude Sonnet 4');
    harness.store.dismissRateLimitPrompt();
    expect(harness.store.agentFallbackNeeded()).toBe(false);
  });

  it('starts a code review only on a ready Codex or Claude session', async () => {
    await start('lmstudio');
    await expect(harness.store.startCodeReview({ type: 'uncommittedChanges' }, 'thread-1')).rejects.toThrow('Code review is available for Codex and Claude threads.');
    await harness.close();
    await start('codex');
    harness.runtime.handle('provider_start_review', () => ({}));
    await harness.store.startCodeReview({ type: 'baseBranch', branch: 'main' }, 'thread-1');
    expect(methods('provider_start_review')[0]!.params).toEqual({ sessionId: 'thread-1', target: { type: 'baseBranch', branch: 'main' }, delivery: 'inline' });
    expect(session().isReviewing).toBe(true);
    await expect(harness.store.startCodeReview({ type: 'uncommittedChanges' }, 'thread-1')).rejects.toThrow('Wait for the current turn to finish before reviewing.');
    harness.runtime.handle('provider_start_review', () => {
      throw new Error('git failed');
    });
    harness.store.getState().sessions['thread-1']!.isReviewing = false;
    await expect(harness.store.startCodeReview({ type: 'uncommittedChanges' }, 'thread-1')).rejects.toThrow('git failed');
    expect(session().isReviewing).toBe(false);
  });

  it('a new working folder is set and told to a ready agent', async () => {
    await start();
    harness.store.setActiveSession('thread-1');
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.updateCwd('/projects/a');
    expect(methods('provider_prompt')).toHaveLength(0);
    await harness.store.updateCwd('/projects/b');
    expect(session().cwd).toBe('/projects/b');
    expect(methods('provider_prompt').map((f) => f.params.prompt)).toEqual(['Please change your working directory to: /projects/b']);
  });

  it('the first prompt names an untitled thread, cut at a word', async () => {
    await start();
    harness.store.getState().sessions['thread-1']!.title = '';
    const titles: unknown[] = [];
    harness.bridge.handlers.set('set_agent_conversation_title', (args) => void titles.push(args.title));
    harness.runtime.handle('provider_prompt', () => ({}));
    await harness.store.sendPrompt('Refactor   the parser module so that it streams');
    expect(session().title).toBe('Refactor the parser module so…');
    await vi.waitFor(() => expect(titles).toEqual(['Refactor the parser module so…']));
  });

  it('aborting a turn empties the queue, cancels it and ends it', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    harness.runtime.handle('provider_cancel', () => ({}));
    void harness.store.sendPrompt('long');
    await harness.runtime.nextFrame('provider_prompt');
    harness.store.enqueuePrompt('thread-1', 'later');
    await harness.store.abortTurn('thread-1');
    expect(methods('provider_cancel')).toHaveLength(1);
    expect(harness.store.getPendingPrompts('thread-1')).toEqual([]);
    expect(thread()).toMatchObject({ turnInFlight: false, turnError: null });
    expect(session()).toBeDefined();
  });

  it.each([
    ['without a pid the session is terminated in the runtime', undefined, { kills: [], terminates: 1 }],
    ['with a pid the agent is killed and the runtime is not asked again', 4242, { kills: [4242], terminates: 0 }],
  ])('a cancel the runtime does not answer: %s', async (_name, pid, expected) => {
    await start();
    const kills: unknown[] = [];
    harness.bridge.handlers.set('provider_force_kill_session', (args) => void kills.push(args.pid));
    if (pid !== undefined) harness.store.getState().sessions['thread-1']!.info.pid = pid;
    harness.runtime.handle('provider_prompt', () => kHold);
    harness.runtime.handle('provider_cancel', () => {
      throw new Error('Request timed out');
    });
    void harness.store.sendPrompt('long');
    await harness.runtime.nextFrame('provider_prompt');
    const terminatesBefore = methods('provider_terminate').length;
    await harness.store.abortTurn('thread-1');
    expect(kills).toEqual(expected.kills);
    expect(methods('provider_terminate').length - terminatesBefore).toBe(expected.terminates);
    expect(harness.store.getSessionForConversation('thread-1')).toBeUndefined();
    expect(thread()).toMatchObject({ turnInFlight: false, turnError: null });
  });

  it('the retry of an approved action waits in the queue during a turn and goes out at once otherwise', async () => {
    await start();
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.retryUnreviewedAction('thread-1');
    await harness.runtime.nextFrame('provider_prompt');
    expect(methods('provider_prompt').map((f) => f.params.prompt)).toEqual(['Retry the action I just approved.']);
    await harness.store.retryUnreviewedAction('thread-1');
    expect(harness.store.getPendingPrompts('thread-1')).toEqual(['Retry the action I just approved.']);
    expect(methods('provider_prompt')).toHaveLength(1);
  });
});
