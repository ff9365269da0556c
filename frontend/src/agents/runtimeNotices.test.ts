/// <reference types="node" />
import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from './testAgents';

const kGatewayDown =
  "Tavro publisher tools are off in this thread because Tavro's tool gateway is not answering (last gateway answer: HTTP 503). This affects every thread until the gateway recovers; everything else here keeps working, and the tools come back on their own once it is reachable again. Starting a new thread will not help.";
const kNoTools =
  'Tavro publisher tools could not be loaded for this thread — the Tavro gateway was reachable but its tool list stayed unavailable after several retries. Publisher actions may fail here; start a new thread to try again.';
const kSignedOut = 'Tavro publisher tools are off because your Tavro session expired. Sign in to restore them.';

describe('the runtime telling a thread its publisher tools are degraded', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  const start = async (signedOut: boolean, fault: unknown) => {
    const reports: [string, Record<string, unknown>][] = [];
    const signIns: number[] = [];
    const faultAsked: unknown[] = [];
    harness = await startAgentHarness({
      ports: { signedOut: () => signedOut, requestSignIn: () => signIns.push(1), report: (kind, detail) => reports.push([kind, detail]) },
    });
    harness.bridge.handlers.set('credential_lease_last_upstream_fault', (args) => {
      faultAsked.push(args.sessionId);
      return fault;
    });
    scriptReadySpawns(harness, 'claude-code');
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-1' })).resolves.toBe('thread-1');
    return { reports, signIns, faultAsked };
  };
  const errors = () => harness.store.getState().sessions['thread-1']!.messages.filter((m) => m.type === 'error').map((m) => m.content);
  const degrade = (params: Record<string, unknown>) =>
    harness.runtime.notify('provider://mcp-degraded', { sessionId: 'thread-1', serverName: 'tavro-mcp', ...params });

  it.each([
    {
      label: 'signed out',
      signedOut: true,
      fault: { route: 'mcp', status: 503 },
      event: { lastStatus: 'failed', attempts: 2 },
      notice: kSignedOut,
      support: 'tavro-mcp unavailable because the Desktop session is signed out (server: tavro-mcp)',
    },
    {
      label: 'failed, the gateway answering 503',
      signedOut: false,
      fault: { route: 'mcp', status: 503 },
      event: { lastStatus: 'failed', attempts: 1 },
      notice: kGatewayDown,
      support: 'tavro-mcp connection failed after 1 reconnect attempt (server: tavro-mcp; status: failed (last gateway answer: HTTP 503))',
    },
    {
      label: 'connected with no tools after 2 reconnects',
      signedOut: false,
      fault: null,
      event: { lastStatus: 'connected', attempts: 2 },
      notice: kNoTools,
      support: 'tavro-mcp registered 0 tools after reconnect recovery (server: tavro-mcp; status: connected)',
    },
    {
      label: 'a fault without a status, taken as none',
      signedOut: false,
      fault: { route: 'mcp' },
      event: { lastStatus: 'connected', attempts: 0 },
      notice: kNoTools,
      support: 'tavro-mcp registered 0 tools after reconnect recovery (server: tavro-mcp; status: connected)',
    },
    {
      label: 'a 502 on the gateway route with no status from the agent',
      signedOut: false,
      fault: { route: 'mcp', status: 502 },
      event: { attempts: 0 },
      notice: kGatewayDown.replace('503', '502'),
      support: 'tavro-mcp connection failed (server: tavro-mcp; status: unknown (last gateway answer: HTTP 502))',
    },
  ])('$label', async ({ signedOut, fault, event, notice, support }) => {
    const seen = await start(signedOut, fault);
    degrade(event);
    await vi.waitFor(() => expect(errors()).toEqual([notice]));
    await vi.waitFor(() => expect(seen.reports).toContainEqual(['agent.tavro_mcp_tools_unavailable', { message: support }]));
    expect(seen.signIns).toHaveLength(signedOut ? 1 : 0);
    // Signed out, the broker's last fault is not asked for.
    expect(seen.faultAsked).toEqual(signedOut ? [] : ['thread-1']);
    // The same notice again adds nothing below itself.
    degrade(event);
    await vi.waitFor(() => expect(seen.reports.length).toBe(2));
    expect(errors()).toEqual([notice]);
  });
});

describe('a Claude spawn waiting for a free session', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  it.each([
    [2, 'Waiting for a free Claude session (position 2). Existing threads keep running.'],
    [0, 'Waiting for a free Claude session. Existing threads keep running.'],
    ['1', 'Waiting for a free Claude session. Existing threads keep running.'],
    [1.5, 'Waiting for a free Claude session. Existing threads keep running.'],
  ])('position %j shows "%s" until it starts', async (position, text) => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'claude-code');
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let admit!: () => void;
    const admitted = new Promise<void>((resolve) => (admit = resolve));
    harness.runtime.handle('provider_spawn', async (params) => {
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'queued', queuePosition: position });
      await admitted;
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'claude-code', cwd: params.cwd, status: 'ready', createdAt: new Date().toISOString() };
    });
    const spawned = harness.store.spawnSession('/projects/a', 'claude-code', { localSessionId: 'thread-2' });
    await vi.waitFor(() => expect(harness.store.getState().claudeQueueNotice).toBe(text));
    admit();
    await expect(spawned).resolves.toBe('thread-2');
    expect(harness.store.getState().claudeQueueNotice).toBeNull();
  });

  it('the notices the runtime gives with the session open the thread', async () => {
    harness = await startAgentHarness();
    scriptReadySpawns(harness, 'gemini');
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    harness.runtime.handle('provider_spawn', (params) => {
      harness.runtime.notify('provider://session-status', { sessionId: params.localSessionId, status: 'ready' });
      return { id: params.localSessionId, agentType: 'gemini', cwd: params.cwd, status: 'ready', createdAt: new Date().toISOString(), launchNotices: ['MCP tools are off in this thread.', 7, ' '] };
    });
    await expect(harness.store.spawnSession('/projects/a', 'gemini', { localSessionId: 'thread-3' })).resolves.toBe('thread-3');
    const notices = harness.store.getState().sessions['thread-3']!.messages.filter((m) => m.type === 'notice').map((m) => m.content);
    expect(notices).toContain('MCP tools are off in this thread.');
    expect(notices).toHaveLength(1);
  });
});
