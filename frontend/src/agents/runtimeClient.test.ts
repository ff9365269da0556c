/// <reference types="node" />
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RuntimeInfo } from '../bridge/runtime';
import type { EventCallback } from '../bridge/invoke';
import { createRuntimeClient, kAgentNotifications, methodTimeout, type RuntimeClientDeps } from './runtimeClient';
import { kHold, manualTimers, startScriptedRuntime, wsSocketFactory, type ScriptedRuntime } from './testRuntime';

type Info = Pick<RuntimeInfo, 'mode' | 'capabilities' | 'apiBaseUrl' | 'wsBaseUrl' | 'localProjectRoot'>;

const desktopInfo = (): Info => ({
  mode: 'desktop-native',
  capabilities: { agents: true, localFiles: true, localMcp: true, terminal: true, updater: true },
  apiBaseUrl: null,
  wsBaseUrl: null,
  localProjectRoot: null,
});

// The backend's side of the client: the config command answers the runtime that runs now, and
// the two restart events reach the listeners the client installs.
function desktopBackend(current: () => ScriptedRuntime) {
  const listeners = new Map<string, EventCallback[]>();
  let configCalls = 0;
  const deps = {
    invoke: (async (command: string) => {
      if (command !== 'provider_runtime_get_config') throw new Error(`unexpected ${command}`);
      configCalls += 1;
      const runtime = current();
      return { host: '127.0.0.1', port: runtime.port, token: runtime.token, apiBaseUrl: runtime.apiBaseUrl, wsBaseUrl: runtime.url };
    }) as RuntimeClientDeps['invoke'],
    listen: async (event: string, callback: EventCallback) => {
      listeners.set(event, [...(listeners.get(event) ?? []), callback]);
      return () => undefined;
    },
  };
  return {
    deps,
    configCalls: () => configCalls,
    emit: (event: string) => listeners.get(event)?.forEach((callback) => callback({ event, payload: null })),
  };
}

describe('the agent runtime client', () => {
  let runtimes: ScriptedRuntime[] = [];
  const start = async (token?: string) => {
    const runtime = await startScriptedRuntime(token);
    runtimes.push(runtime);
    return runtime;
  };
  beforeEach(() => {
    runtimes = [];
  });
  afterEach(async () => {
    await Promise.all(runtimes.map((runtime) => runtime.close()));
  });

  it('shares one socket and one auth between requests made before it exists, ids 2 and 3 after auth 1', async () => {
    const runtime = await start();
    runtime.handle('provider_list_sessions', () => []);
    runtime.handle('provider_claude_capacity', () => ({ limit: 10 }));
    const backend = desktopBackend(() => runtime);
    const client = createRuntimeClient({ runtime: desktopInfo, ...backend.deps, openSocket: wsSocketFactory });

    const [sessions, capacity] = await Promise.all([
      client.callAgentRuntime('provider_list_sessions'),
      client.callAgentRuntime('provider_claude_capacity'),
    ]);

    expect(sessions).toEqual([]);
    expect(capacity).toEqual({ limit: 10 });
    expect(runtime.connections()).toBe(1);
    expect(runtime.frames.map((frame) => [frame.method, frame.id])).toEqual([
      ['auth', 1],
      ['provider_list_sessions', 2],
      ['provider_claude_capacity', 3],
    ]);
    expect(runtime.frames[0]!.params).toEqual({ token: runtime.token });
    expect(runtime.frames[1]!.params).toEqual({});
    client.disconnectRuntime();
  });

  it('drops a reply that comes after its time-out and keeps serving later requests', async () => {
    const runtime = await start();
    runtime.handle('provider_cancel', () => kHold);
    runtime.handle('provider_terminate', () => ({ done: true }));
    const { timers, fire } = manualTimers();
    const client = createRuntimeClient({ runtime: desktopInfo, ...desktopBackend(() => runtime).deps, openSocket: wsSocketFactory, timers });

    const cancel = client.callAgentRuntime('provider_cancel', { sessionId: 's1' });
    const frame = await runtime.nextFrame('provider_cancel');
    fire(30_000);
    await expect(cancel).rejects.toThrow('Runtime RPC timed out: provider_cancel');

    runtime.replyTo(frame.id!, { result: 'late' });
    await expect(client.callAgentRuntime('provider_terminate', { sessionId: 's1' })).resolves.toEqual({ done: true });
    client.disconnectRuntime();
  });

  it('gives each method its time-out, none for a prompt', async () => {
    const runtime = await start();
    runtime.handle('provider_prompt', () => kHold);
    const { timers, armed } = manualTimers();
    const client = createRuntimeClient({ runtime: desktopInfo, ...desktopBackend(() => runtime).deps, openSocket: wsSocketFactory, timers });
    const prompt = client.callAgentRuntime('provider_prompt', { sessionId: 's1', prompt: 'hi' });
    await runtime.nextFrame('provider_prompt');
    expect(armed()).toEqual([]);
    client.disconnectRuntime();
    await expect(prompt).rejects.toThrow('Local provider runtime disconnected.');

    const table: [string, Record<string, unknown>, number | null][] = [
      ['provider_spawn', {}, 120_000],
      ['provider_prompt', {}, null],
      ['provider_steer_turn', {}, 30_000],
      ['provider_compact_thread', {}, 210_000],
      ['provider_get_permission_catalog', {}, 20_000],
      ['provider_ensure_agent_cli', { agentType: 'codex' }, 600_000],
      ['provider_ensure_agent_cli', { agentType: 'lmstudio' }, 30_000],
      ['provider_agent_account_sign_out', {}, 45_000],
      ['provider_lmstudio_start_server', {}, 45_000],
      ['provider_list_sessions', {}, 30_000],
    ];
    for (const [method, params, expected] of table) expect([method, methodTimeout(method, params)]).toEqual([method, expected]);
  });

  it('rejects pending work when the runtime restarts and reconnects with the new configuration', async () => {
    let runtime = await start('first-token');
    runtime.handle('provider_prompt', () => kHold);
    const backend = desktopBackend(() => runtime);
    const client = createRuntimeClient({ runtime: desktopInfo, ...backend.deps, openSocket: wsSocketFactory });
    await client.watchRuntimeRestarts();
    const heard: unknown[] = [];
    client.subscribeRuntimeNotification('provider://session-status', (params) => heard.push(params));

    const prompt = client.callAgentRuntime('provider_prompt', { sessionId: 's1' });
    await runtime.nextFrame('provider_prompt');
    expect(backend.configCalls()).toBe(1);

    const replacement = await start('second-token');
    replacement.handle('provider_list_sessions', () => [{ id: 's2' }]);
    runtime = replacement;
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    backend.emit('provider-runtime://restarted');
    await expect(prompt).rejects.toThrow('Local provider runtime disconnected.');

    await expect(client.callAgentRuntime('provider_list_sessions')).resolves.toEqual([{ id: 's2' }]);
    expect(backend.configCalls()).toBe(2);
    expect(replacement.frames[0]).toMatchObject({ method: 'auth', params: { token: 'second-token' } });

    // The handler registered before the restart hears the new runtime.
    replacement.notify('provider://session-status', { sessionId: 's2', status: 'ready' });
    await vi.waitFor(() => expect(heard).toEqual([{ sessionId: 's2', status: 'ready' }]));
    client.disconnectRuntime();
  });

  it('rejects pending requests when the socket closes and reconnects on the next request', async () => {
    const runtime = await start();
    runtime.handle('provider_prompt', () => kHold);
    runtime.handle('provider_list_sessions', () => []);
    const backend = desktopBackend(() => runtime);
    const client = createRuntimeClient({ runtime: desktopInfo, ...backend.deps, openSocket: wsSocketFactory });
    const prompt = client.callAgentRuntime('provider_prompt', { sessionId: 's1' });
    await runtime.nextFrame('provider_prompt');
    runtime.dropSockets();
    await expect(prompt).rejects.toThrow('Local provider runtime connection closed.');
    await expect(client.callAgentRuntime('provider_list_sessions')).resolves.toEqual([]);
    expect(runtime.connections()).toBe(2);
    // A socket that closed after its attempt keeps the configuration.
    expect(backend.configCalls()).toBe(1);
    client.disconnectRuntime();
  });

  it('forgets the configuration after a failed attempt', async () => {
    const gone = await start();
    await gone.close();
    runtimes = runtimes.filter((r) => r !== gone);
    let current = gone;
    const backend = desktopBackend(() => current);
    const client = createRuntimeClient({ runtime: desktopInfo, ...backend.deps, openSocket: wsSocketFactory });
    await expect(client.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Failed to connect to local provider runtime.');

    current = await start();
    current.handle('provider_list_sessions', () => ['ok']);
    await expect(client.callAgentRuntime('provider_list_sessions')).resolves.toEqual(['ok']);
    expect(backend.configCalls()).toBe(2);
    client.disconnectRuntime();
  });

  it('fails the attempt with the refusal of auth and closes the socket', async () => {
    const runtime = await start('real-token');
    const client = createRuntimeClient({
      runtime: desktopInfo,
      ...desktopBackend(() => ({ ...runtime, token: 'wrong' })).deps,
      openSocket: wsSocketFactory,
    });
    await expect(client.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Invalid provider runtime token');
    expect(client.connected()).toBe(false);
  });

  it('times out a connection whose auth is never answered', async () => {
    const runtime = await start();
    runtime.handle('auth', () => kHold);
    const { timers, fire } = manualTimers();
    const backend = desktopBackend(() => runtime);
    const client = createRuntimeClient({ runtime: desktopInfo, ...backend.deps, openSocket: wsSocketFactory, timers });
    const attempt = client.ensureRuntimeConnection();
    await runtime.nextFrame('auth');
    fire(5_000);
    await expect(attempt).rejects.toThrow('Timed out connecting to local provider runtime.');
    expect(client.connected()).toBe(false);
    // The late auth answer finds nothing pending.
    runtime.replyTo(runtime.frames[0]!.id!, { result: { ok: true } });
    expect(client.connected()).toBe(false);
  });

  it('does not keep a socket whose attempt began before a disconnect', async () => {
    const runtime = await start();
    runtime.handle('provider_list_sessions', () => []);
    const backend = desktopBackend(() => runtime);
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const invoke = (async (command: string) => {
      await held;
      return backend.deps.invoke(command);
    }) as RuntimeClientDeps['invoke'];
    const client = createRuntimeClient({ runtime: desktopInfo, invoke, listen: backend.deps.listen, openSocket: wsSocketFactory });
    const attempt = client.ensureRuntimeConnection();
    client.disconnectRuntime();
    release();
    await expect(attempt).rejects.toThrow('Local provider runtime disconnected.');
    expect(client.connected()).toBe(false);
    await expect(client.callAgentRuntime('provider_list_sessions')).resolves.toEqual([]);
    client.disconnectRuntime();
  });

  it('resolves a request whose error has no message', async () => {
    const runtime = await start();
    runtime.handle('provider_cancel', () => kHold);
    const client = createRuntimeClient({ runtime: desktopInfo, ...desktopBackend(() => runtime).deps, openSocket: wsSocketFactory });
    const cancel = client.callAgentRuntime('provider_cancel', { sessionId: 's1' });
    const frame = await runtime.nextFrame('provider_cancel');
    runtime.replyTo(frame.id!, { error: { code: 1 } });
    await expect(cancel).resolves.toBeUndefined();
    client.disconnectRuntime();
  });

  it('keeps both handlers of one notification until one unsubscribes', async () => {
    const runtime = await start();
    runtime.handle('provider_list_sessions', () => []);
    const client = createRuntimeClient({ runtime: desktopInfo, ...desktopBackend(() => runtime).deps, openSocket: wsSocketFactory });
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = client.subscribeRuntimeNotification('provider://error', (p) => first.push(p));
    client.subscribeRuntimeNotification('provider://error', (p) => second.push(p));
    await client.ensureRuntimeConnection();
    runtime.notify('provider://error', { n: 1 });
    await vi.waitFor(() => expect(second).toHaveLength(1));
    stopFirst();
    runtime.notify('provider://error', { n: 2 });
    await vi.waitFor(() => expect(second).toHaveLength(2));
    expect(first).toEqual([{ n: 1 }]);
    client.disconnectRuntime();
  });

  it('passes the agent notifications on under their keys and gates agent methods by mode', async () => {
    const runtime = await start();
    const client = createRuntimeClient({ runtime: desktopInfo, ...desktopBackend(() => runtime).deps, openSocket: wsSocketFactory });
    const events: unknown[] = [];
    const stop = await client.subscribeAgentEvents((event) => events.push(event));
    await client.ensureRuntimeConnection();
    expect(Object.keys(kAgentNotifications)).toHaveLength(35);
    runtime.notify('provider://session-status', { sessionId: 'a', status: 'ready' });
    runtime.notify('provider://message-chunk', { sessionId: 'a', text: 'hi' });
    await vi.waitFor(() => expect(events).toHaveLength(2));
    expect(events).toEqual([
      { type: 'sessionStatus', data: { sessionId: 'a', status: 'ready' } },
      { type: 'messageChunk', data: { sessionId: 'a', text: 'hi' } },
    ]);
    stop();
    runtime.notify('provider://error', { sessionId: 'a' });
    runtime.notify('provider://session-status', { sessionId: 'a', status: 'done' });
    await client.runtimeRequest('auth', { token: runtime.token });
    expect(events).toHaveLength(2);
    client.disconnectRuntime();

    const hosted = (): Info => ({ ...desktopInfo(), mode: 'browser-hosted', capabilities: { ...desktopInfo().capabilities, agents: true } });
    const off = (): Info => ({ ...desktopInfo(), capabilities: { ...desktopInfo().capabilities, agents: false } });
    const hostedClient = createRuntimeClient({ runtime: hosted, ...desktopBackend(() => runtime).deps });
    await expect(hostedClient.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Local provider runtime is not configured.');
    await expect(hostedClient.subscribeAgentEvents(() => undefined)).rejects.toThrow('Failed to subscribe to runtime events');
    const offClient = createRuntimeClient({ runtime: off, ...desktopBackend(() => runtime).deps });
    await expect(offClient.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Agent runtime is not supported in this runtime.');
  });

  it('finds a browser-local runtime from its health reply', async () => {
    const runtime = await start('browser-token');
    runtime.handle('provider_list_sessions', () => ['local']);
    const local = (apiBaseUrl: string | null, wsBaseUrl: string | null) => (): Info => ({
      mode: 'browser-local',
      capabilities: { agents: true, localFiles: true, localMcp: false, terminal: false, updater: false },
      apiBaseUrl,
      wsBaseUrl,
      localProjectRoot: '/projects/a',
    });
    const backend = desktopBackend(() => runtime);

    const derived = createRuntimeClient({ runtime: local('https://tavro.test:8443/base', null), ...backend.deps });
    await expect(derived.getRuntimeConfig()).resolves.toMatchObject({
      wsBaseUrl: 'wss://tavro.test:8443/base',
      token: null,
      localProjectRoot: '/projects/a',
    });

    runtime.healthBody = { ok: true };
    const noToken = createRuntimeClient({ runtime: local(runtime.apiBaseUrl, null), ...backend.deps, openSocket: wsSocketFactory });
    await expect(noToken.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Local provider runtime did not return an auth token.');

    runtime.healthBody = { ok: true, token: 'browser-token' };
    const client = createRuntimeClient({ runtime: local(runtime.apiBaseUrl, null), ...backend.deps, openSocket: wsSocketFactory });
    await expect(client.callAgentRuntime('provider_list_sessions')).resolves.toEqual(['local']);
    expect(backend.configCalls()).toBe(0);
    client.disconnectRuntime();

    const missing = createRuntimeClient({ runtime: local(`${runtime.apiBaseUrl}/nowhere`, null), ...backend.deps, openSocket: wsSocketFactory });
    await expect(missing.callAgentRuntime('provider_list_sessions')).rejects.toThrow('Browser-local runtime health check failed: 404');
  });
});
