/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { clampClaudeSessionLimit, isOfficialInstructionsUrl } from './sessionSettings';
import { readAccountRegistry } from './accounts';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

describe('CLI update instructions', () => {
  it("accepts only an HTTPS address on the package's official documentation origin", () => {
    const table: [string, string, boolean][] = [
      ['claude', 'https://docs.anthropic.com/en/docs/claude-code/setup', true],
      ['codex', 'https://developers.openai.com/codex/cli', true],
      ['grok', 'https://docs.x.ai/docs/cli', true],
      ['claude', 'http://docs.anthropic.com/en/docs/claude-code/setup', false],
      ['claude', 'https://docs.anthropic.com.evil.com/setup', false],
      ['claude', 'https://localhost.evil.com/setup', false],
      ['claude', 'https://127.0.0.1@evil.com/setup', false],
      ['claude', 'https://docs.anthropic.com@evil.com/setup', false],
      ['claude', 'https://evil.com/?u=https://docs.anthropic.com', false],
      ['claude', 'https://developers.openai.com/codex/cli', false],
      ['claude', 'https://someone@docs.anthropic.com/setup', false],
      ['claude', 'not a url', false],
    ];
    for (const [bare, url, ok] of table) expect([bare, url, isOfficialInstructionsUrl(url, bare)]).toEqual([bare, url, ok]);
  });

  it('clamps the Claude session limit to 1-20, blank meaning 10', () => {
    const table: [unknown, number][] = [[undefined, 10], ['', 10], [' ', 10], [0, 1], [25, 20], ['7', 7], [12, 12], ['x', 10]];
    for (const [value, expected] of table) expect([value, clampClaudeSessionLimit(value)]).toEqual([value, expected]);
  });
});

describe('agent accounts', () => {
  it('reads the registry and drops what it cannot trust', () => {
    const text = JSON.stringify({
      accounts: [
        { id: 'a1', agentType: 'codex', label: 'Work', createdAt: 5 },
        { id: 'default', agentType: 'codex', label: 'x' },
        { id: 'a2', agentType: 'grok', label: 'x' },
        { id: 3, agentType: 'codex', label: 'x' },
        'junk',
      ],
      defaults: { codex: 'a1', 'claude-code': 'missing' },
    });
    expect(readAccountRegistry(text)).toEqual({ accounts: [{ id: 'a1', agentType: 'codex', label: 'Work', createdAt: 5 }], defaults: { codex: 'a1' } });
    expect(readAccountRegistry('{')).toEqual({ accounts: [], defaults: {} });
  });
});

describe('agent accounts and session settings in the store', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });
  const methods = (name: string) => harness.runtime.frames.filter((f) => f.method === name);

  it("keeps the home folder of a removed account whose id another agent's account shares", async () => {
    harness = await startAgentHarness();
    const registry = { accounts: [
      { id: 'abcdef0123456789', agentType: 'codex', label: 'Codex work', createdAt: 1 },
      { id: 'abcdef0123456789', agentType: 'claude-code', label: 'Claude work', createdAt: 2 },
      { id: '1111222233334444', agentType: 'codex', label: 'Alone', createdAt: 3 },
    ], defaults: { codex: 'abcdef0123456789' } };
    harness.bridge.handlers.set('get_setting', () => JSON.stringify(registry));
    harness.runtime.handle('provider_agent_account_sign_out', () => ({}));
    harness.runtime.handle('provider_agent_account_identity', () => ({ loggedIn: false }));
    harness.runtime.handle('provider_agent_account_remove_home', () => ({}));
    await harness.store.accounts.load();

    await harness.store.accounts.remove('codex', 'abcdef0123456789');
    expect(methods('provider_agent_account_sign_out')[0]!.params).toEqual({ agentType: 'codex', agentAccountId: 'abcdef0123456789' });
    expect(methods('provider_agent_account_remove_home')).toEqual([]);
    const saved = JSON.parse(String(harness.bridge.callsOf('set_setting')[0]!.value)) as { accounts: { id: string; agentType: string }[]; defaults: object };
    expect(saved.accounts.map((a) => `${a.agentType}:${a.id}`)).toEqual(['claude-code:abcdef0123456789', 'codex:1111222233334444']);
    expect(saved.defaults).toEqual({});
    expect(harness.store.accounts.displayName('codex', 'abcdef0123456789')).toBe('Removed account');

    await harness.store.accounts.remove('codex', '1111222233334444');
    expect(methods('provider_agent_account_remove_home').map((f) => f.params)).toEqual([{ agentAccountId: '1111222233334444' }]);
  });

  it('a failed first identity check says it could not check, and a retry after the runtime recovers shows the state', async () => {
    harness = await startAgentHarness();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let answering = false;
    harness.runtime.handle('provider_agent_account_identity', () => {
      if (!answering) throw new Error('identity check failed');
      return { loggedIn: true, email: 'me@example.com' };
    });
    const failed = await harness.store.accounts.refreshIdentity('codex', 'default');
    expect(failed).toMatchObject({ checkFailed: true, refreshing: false, loggedIn: false });
    answering = true;
    const recovered = await harness.store.accounts.refreshIdentity('codex', 'default');
    expect(recovered).toMatchObject({ loggedIn: true, email: 'me@example.com', refreshing: false });
    expect(recovered?.checkFailed).toBeUndefined();
    // A later failure keeps the answer it had.
    answering = false;
    expect(await harness.store.accounts.refreshIdentity('codex', 'default')).toMatchObject({ loggedIn: true, refreshing: false });
  });

  it('polls a sign-in every 3 s and gives up after 300 s still signed out', async () => {
    harness = await startAgentHarness({ manualTime: true });
    harness.runtime.handle('provider_launch_login', () => ({}));
    harness.runtime.handle('provider_agent_account_identity', () => ({ loggedIn: false }));
    const signIn = harness.store.accounts.signIn('claude-code', 'default');
    for (let i = 0; i < 100; i++) {
      await vi.waitFor(() => expect(harness.clock.armed()).toEqual([3_000]), { interval: 1 });
      harness.clock.fire(3_000);
    }
    await expect(signIn).resolves.toMatchObject({ loggedIn: false });
    expect(methods('provider_launch_login')[0]!.params).toEqual({ agentType: 'claude-code', agentAccountId: null });
    expect(methods('provider_agent_account_identity')).toHaveLength(101);
    expect(harness.clock.armed()).toEqual([]);
  });

  it('binds a thread on the machine sign-in unless it names an account', async () => {
    harness = await startAgentHarness();
    harness.bridge.handlers.set('get_setting', () =>
      JSON.stringify({ accounts: [{ id: 'c1', agentType: 'claude-code', label: 'C', createdAt: 1 }, { id: 'x1', agentType: 'codex', label: 'X', createdAt: 1 }], defaults: { 'claude-code': 'c1', codex: 'x1' } }),
    );
    const { accounts } = harness.store;
    await accounts.load();
    expect(accounts.resolveBinding('claude-codex')).toEqual({ 'claude-code': 'c1', codex: 'x1' });
    expect(accounts.resolveSpawnBinding('claude-code', {})).toEqual({});
    expect(accounts.resolveSpawnBinding('claude-code', {}, { 'claude-code': 'c1' })).toEqual({ 'claude-code': 'c1' });
    expect(accounts.resolveBinding('lmstudio')).toEqual({});
  });

  it('keeps showing a chosen model until a status report names it', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness);
    harness.runtime.handle('provider_set_session_model', () => ({}));
    harness.bridge.handlers.set('set_agent_conversation_model_id', () => null);
    await harness.store.spawnSession('/p', 'lmstudio', { localSessionId: 's' });
    await harness.store.setModel('new-model', 's');
    harness.runtime.notify('provider://session-status', { sessionId: 's', status: 'prompting', models: { currentModelId: 'old-model' } });
    await vi.waitFor(() => expect(harness.store.activeSession()?.info.status).toBe('prompting'));
    expect(harness.store.activeSession()?.currentModelId).toBe('new-model');
    harness.runtime.notify('provider://session-status', { sessionId: 's', status: 'ready', models: { currentModelId: 'new-model' } });
    harness.runtime.notify('provider://session-status', { sessionId: 's', status: 'ready', models: { currentModelId: 'later-model' } });
    await vi.waitFor(() => expect(harness.store.activeSession()?.currentModelId).toBe('later-model'));
    expect(methods('provider_set_session_model')[0]!.params).toEqual({ sessionId: 's', modelId: 'new-model', role: null });
    expect(harness.bridge.callsOf('set_agent_conversation_model_id')[0]).toEqual({ id: 's', agentType: 'lmstudio', agentModelId: 'new-model' });
  });

  it('ignores a CLI update action that points anywhere but the official site', async () => {
    harness = await startAgentHarness();
    const notices: string[] = [];
    await harness.close();
    harness = await startAgentHarness({ ports: { notify: (title) => notices.push(title) } });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const action = { bareCommand: 'codex', packageName: '@openai/codex', label: 'Codex', from: '1', to: '2', officialInstructionsUrl: 'https://developers.openai.com.evil.com/x' };
    harness.store.acceptCliUpdateAction(action, { notify: true });
    expect(harness.store.getState().cliUpdateActionRequired).toBeNull();
    harness.store.acceptCliUpdateAction({ ...action, packageName: '@evil/codex', officialInstructionsUrl: 'https://developers.openai.com/codex' }, { notify: true });
    expect(harness.store.getState().cliUpdateActionRequired).toBeNull();
    harness.store.acceptCliUpdateAction({ ...action, officialInstructionsUrl: 'https://developers.openai.com/codex' }, { notify: true });
    harness.store.acceptCliUpdateAction({ ...action, officialInstructionsUrl: 'https://developers.openai.com/codex', at: 9 }, { notify: true });
    expect(harness.store.getState().cliUpdateActionRequired).toMatchObject({ bareCommand: 'codex', reason: 'verification_required', to: '2' });
    expect(notices).toEqual(['Codex needs attention']);
  });

  it('moves a thread to its default account without the previous agent session id', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'codex');
    harness.runtime.handle('provider_list_sessions', () => []);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    harness.conversations.set('t', {
      id: 't',
      title: 'Work',
      created_at: 1,
      agent_type: 'codex',
      agent_cwd: '/p',
      project_root: '/p',
      agent_session_id: 'codex-thread-9',
      agent_metadata: JSON.stringify({ agentAccounts: { codex: 'abcd' } }),
      bound_here: true,
    });
    harness.bridge.handlers.set('mark_agent_conversation_bound_here', () => null);
    harness.bridge.handlers.set('set_agent_conversation_session_id', (args) => {
      harness.conversations.get('t')!.agent_session_id = String(args.agentSessionId);
      return null;
    });
    expect(await harness.store.switchAgentAccount('t', 'codex', 'default')).toBe('t');
    expect(harness.bridge.callsOf('set_agent_conversation_metadata').at(-1)).toEqual({ id: 't', agentMetadata: null });
    expect(harness.bridge.callsOf('set_agent_conversation_session_id')).toEqual([{ id: 't', agentSessionId: '' }]);
    const spawn = methods('provider_spawn')[0]!.params;
    expect(spawn).toMatchObject({ localSessionId: 't', resumeAgentSessionId: null, agentAccounts: null, approvalPolicy: 'on-failure' });
  });
});
