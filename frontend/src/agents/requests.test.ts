/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kHold } from './testRuntime';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('agent interactive requests', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const start = async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness);
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await expect(harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: 'thread-1' })).resolves.toBe('thread-1');
  };
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);
  const send = (name: string, params: Record<string, unknown>) =>
    harness.runtime.notify(`provider://${name}`, { sessionId: 'thread-1', ...params });
  const session = () => harness.store.getState().sessions['thread-1']!;
  // Notifications arrive in order: once this one is in, so is everything before it.
  let marks = 0;
  const settle = async () => {
    marks += 1;
    const entries = [{ content: `mark ${marks}` }];
    send('plan-update', { entries });
    await vi.waitFor(() => expect(session().plan).toEqual(entries));
  };

  it('shows a permission request delivered twice once, hides it under another profile, and drops it when resolved', async () => {
    await start();
    const request = { requestId: 'r1', toolCall: { name: 'Bash' }, options: [{ optionId: 'allow_once' }] };
    send('permission-request', request);
    send('permission-request', request);
    send('question-request', { requestId: 'q1', questions: [] });
    await settle();
    expect(harness.store.pendingPermissions().map((r) => r.requestId)).toEqual(['r1']);
    harness.bridge.profile.activeProfileId = 'p2';
    expect(harness.store.pendingPermissions()).toEqual([]);
    harness.bridge.profile.activeProfileId = 'p1';
    send('permission-resolved', { requestId: 'r1' });
    await settle();
    expect(harness.store.pendingPermissions()).toEqual([]);
    expect(harness.store.pendingQuestions().map((r) => r.requestId)).toEqual(['q1']);
  });

  it('a permission time-out clears the session requests and says so once', async () => {
    await start();
    send('permission-request', { requestId: 'r1', toolCall: { name: 'Bash' } });
    send('error', { error: 'Permission request timed out' });
    send('error', { error: 'Permission request timed out' });
    await settle();
    expect(harness.store.pendingPermissions()).toEqual([]);
    expect(session().messages.map((m) => m.content)).toEqual([
      '[LM Studio] Permission request timed out after 5 minutes. Please try your request again.',
    ]);
  });

  it.each([
    ['a question the runtime timed out disappears quietly', 'question-request', 'No pending question request q1', null, 0],
    ['a question failing otherwise stays and fails the call', 'question-request', 'disk on fire', 'disk on fire', 1],
    ['a plan review failing on the network stays pending', 'plan-review-request', 'socket hang up', 'socket hang up', 1],
  ])('%s', async (_name, notification, failure, thrown, left) => {
    await start();
    const method = notification === 'question-request' ? 'provider_respond_to_question' : 'provider_respond_to_plan_review';
    harness.runtime.handle(method, () => {
      throw new Error(failure);
    });
    send(notification, { requestId: 'q1' });
    await settle();
    const answer =
      notification === 'question-request' ? harness.store.respondToQuestion('q1', { a: 'yes' }) : harness.store.respondToPlanReview('q1', { approve: true });
    if (thrown) await expect(answer).rejects.toThrow(thrown);
    else await answer;
    const pending = notification === 'question-request' ? harness.store.pendingQuestions() : harness.store.pendingPlanReviews();
    expect(pending).toHaveLength(left);
  });

  it('carries a tool allowed for the session into the session a crash recovery starts', async () => {
    await start();
    harness.runtime.handle('provider_respond_to_permission', () => ({}));
    send('permission-request', { requestId: 'r1', toolCall: { name: ' Bash ' }, options: [{ optionId: 'allow_session' }] });
    await settle();
    await harness.store.respondToPermission('r1', 'allow_session');
    expect(methods('provider_respond_to_permission')[0]!.params).toEqual({ sessionId: 'thread-1', requestId: 'r1', optionId: 'allow_session' });
    expect(JSON.parse(harness.conversations.get('thread-1')!.agent_metadata!).sessionAllowedTools).toEqual(['Bash']);

    let prompts = 0;
    harness.runtime.handle('provider_prompt', () => {
      prompts += 1;
      if (prompts > 1) return kHold;
      throw new Error('Worker thread dropped');
    });
    void harness.store.sendPrompt('go on');
    await vi.waitFor(() => expect(methods('provider_spawn')).toHaveLength(2));
    expect(methods('provider_spawn')[1]!.params.allowedTools).toEqual(['Bash']);
  });
});

describe('Claude file rewind', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  it('previews and rewinds to the checkpoint of a user message, and refuses without one', async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, 'claude-code');
    for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    await harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' });
    harness.runtime.handle('provider_prompt', () => kHold);
    void harness.store.sendPrompt('edit a.txt');
    const prompt = await harness.runtime.nextFrame('provider_prompt');
    const messageId = String(prompt.params.clientMessageId);
    await expect(harness.store.rewindFiles('thread-1', messageId)).rejects.toThrow('Wait for the current Claude turn to finish before rewinding files.');
    harness.runtime.notify('provider://file-checkpoint', { sessionId: 'thread-1', messageId, checkpointId: 'cp-1' });
    harness.runtime.notify('provider://prompt-complete', { sessionId: 'thread-1' });
    const session = () => harness.store.getState().sessions['thread-1']!;
    await vi.waitFor(() => expect(session().info.status).toBe('ready'));
    await expect(harness.store.rewindFiles('thread-1', 'other')).rejects.toThrow('This message does not have a Claude file checkpoint.');

    harness.runtime.handle('provider_rewind_files', (p) => (p.dryRun ? { canRewind: true, filesChanged: ['a.txt'] } : { canRewind: true, filesChanged: ['a.txt', 'b.txt'] }));
    await expect(harness.store.previewFileRewind('thread-1', messageId)).resolves.toEqual({ canRewind: true, filesChanged: ['a.txt'] });
    await harness.store.rewindFiles('thread-1', messageId);
    const calls = harness.runtime.frames.filter((f) => f.method === 'provider_rewind_files').map((f) => f.params);
    expect(calls).toEqual([
      { sessionId: 'thread-1', userMessageId: 'cp-1', dryRun: true },
      { sessionId: 'thread-1', userMessageId: 'cp-1', dryRun: false },
    ]);
    expect(session().messages.at(-1)).toMatchObject({ content: 'Rewound 2 files to the selected Claude checkpoint.', fileRewind: { checkpointId: 'cp-1' } });
  });
});
