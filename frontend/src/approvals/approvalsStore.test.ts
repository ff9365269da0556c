import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeEvent } from '../bridge/invoke';
import type { ContinuationView } from './approvalModel';
import {
  createApprovalsStore,
  kGatewayRequestEvent,
  kGatewayResponseEvent,
  kShellRequestEvent,
  kShellResponseEvent,
  kTaskStateEvent,
  type ApprovalsDeps,
} from './approvalsStore';

function pendingView(approvalId: string, taskId: string, blockedScope: 'linear' | 'branch' = 'linear'): ContinuationView {
  return {
    approvalId,
    taskId,
    blockedScope,
    state: 'pending',
    taskState: blockedScope === 'linear' ? 'waiting_for_approval' : 'running_with_blocked_actions',
    requestedCapability: {
      route: 'shell',
      publisherSlug: 'local',
      toolName: 'run',
      operationClass: 'high-risk',
      description: 'Run',
      isDestructive: true,
    },
    createdAt: '2026-03-01T10:00:00.000Z',
    expiresAt: '2026-03-08T10:00:00.000Z',
  };
}

// A page whose emit reaches its own listeners, as the desktop shell's does.
function harness(owners: Record<string, string> = {}) {
  const listeners = new Map<string, Array<(event: NativeEvent<unknown>) => void>>();
  const emitted: Array<{ event: string; payload: unknown }> = [];
  let pending: ContinuationView[] = [];
  let background = false;
  let failEmit = false;
  let visible: (() => void) | null = null;
  const send = (event: string, payload: unknown) => {
    for (const callback of listeners.get(event) ?? []) callback({ event, payload });
  };
  const deps: ApprovalsDeps = {
    invoke: vi.fn(async (command: string) => {
      if (command !== 'list_pending_approvals') throw new Error(`unexpected ${command}`);
      return pending;
    }) as unknown as ApprovalsDeps['invoke'],
    listen: async (event, callback) => {
      const list = listeners.get(event) ?? [];
      list.push(callback as (event: NativeEvent<unknown>) => void);
      listeners.set(event, list);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((other) => other !== callback));
    },
    emit: async (event, payload) => {
      if (failEmit) throw new Error('bridge gone');
      emitted.push({ event, payload });
      send(event, payload);
    },
    ownerProfileOf: (conversationId) => owners[conversationId] ?? 'active',
    activeProfileId: () => 'active',
    pageInBackground: () => background,
    notify: vi.fn(async () => {}),
    onVisible: (callback) => {
      visible = callback;
      return () => {
        visible = null;
      };
    },
    now: () => Date.now(),
  };
  const approvals = createApprovalsStore(deps);
  return {
    approvals,
    deps,
    emitted,
    send,
    setPending: (views: ContinuationView[]) => {
      pending = views;
    },
    setBackground: (value: boolean) => {
      background = value;
    },
    setFailEmit: (value: boolean) => {
      failEmit = value;
    },
    becomeVisible: () => visible?.(),
    listCalls: () => vi.mocked(deps.invoke).mock.calls.length,
  };
}

async function flush() {
  await vi.advanceTimersByTimeAsync(0);
}

describe('approvals store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-01T10:00:00.000Z'));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('groups pending approvals by the profile that owns their conversation', async () => {
    const page = harness({ c2: 'work' });
    page.setPending([pendingView('a1', 'c1'), pendingView('a2', 'c2'), pendingView('a3', 'c1')]);
    await page.approvals.start();
    const profiles = page.approvals.store.getState().profiles;
    expect(profiles.active?.pending.map((view) => view.approvalId)).toEqual(['a1', 'a3']);
    expect(profiles.work?.pending.map((view) => view.approvalId)).toEqual(['a2']);
    expect(page.approvals.pendingForTask('c1').map((view) => view.approvalId)).toEqual(['a1', 'a3']);
    expect(page.approvals.pendingForTask('c2')).toEqual([]);

    // A profile whose group empties gets an empty list, not its old one.
    page.setPending([pendingView('a1', 'c1')]);
    await page.approvals.refresh();
    expect(page.approvals.store.getState().profiles.work?.pending).toEqual([]);
  });

  it('releases a live request once the host no longer lists its continuation, and only once', async () => {
    const page = harness();
    page.setPending([pendingView('cont-1', 'c1')]);
    await page.approvals.start();
    vi.advanceTimersByTime(5);
    page.send(kShellRequestEvent, { approvalId: 'shell-1', command: 'ls', timeoutSecs: 30, threadId: 'c1', continuationId: 'cont-1' });
    page.send(kGatewayRequestEvent, { approvalId: 'gw-1', publisherSlug: 'gh', toolName: 't', args: {}, threadId: 'c1' });
    await flush();
    expect(page.approvals.liveFor('cont-1')?.description).toBe('Run shell command');
    expect(page.approvals.liveFor('cont-1')?.isDestructive).toBe(true);

    vi.advanceTimersByTime(5);
    page.setPending([]);
    await page.approvals.refresh();
    await page.approvals.refresh();
    const released = page.emitted.filter((entry) => entry.event === kShellResponseEvent);
    expect(released).toEqual([{ event: kShellResponseEvent, payload: { id: 'shell-1', approved: false, expired: true } }]);
    expect(page.approvals.liveFor('cont-1')).toBeUndefined();
    // A request without a continuation is never released by a refresh.
    const live = page.approvals.store.getState().profiles.active?.live ?? [];
    expect(live.map((entry) => entry.requestId)).toEqual(['gw-1']);
  });

  it('keeps a request that arrived after the refresh started even when the list lacks it', async () => {
    const page = harness();
    let answer: (views: ContinuationView[]) => void = () => {};
    await page.approvals.start();
    vi.mocked(page.deps.invoke).mockImplementationOnce(
      () => new Promise((resolve) => (answer = resolve as (views: ContinuationView[]) => void)) as never,
    );
    vi.advanceTimersByTime(5);
    const slow = page.approvals.refresh();
    vi.advanceTimersByTime(5);
    page.send(kShellRequestEvent, { approvalId: 'shell-2', command: 'ls', timeoutSecs: 30, threadId: 'c1', continuationId: 'new' });
    answer([]);
    await slow;
    expect(page.approvals.liveFor('new')?.requestId).toBe('shell-2');
  });

  it('answers a live request, removes it and refreshes 300 ms and 1,500 ms later', async () => {
    const page = harness();
    await page.approvals.start();
    page.send(kGatewayRequestEvent, {
      approvalId: 'gw-1',
      publisherSlug: 'gh',
      toolName: 't',
      args: {},
      threadId: 'c1',
      continuationId: 'cont-1',
    });
    await flush();
    const before = page.listCalls();
    expect(await page.approvals.respond('gw-1', { approved: true })).toBe(true);
    expect(page.emitted.at(-1)).toEqual({
      event: kGatewayResponseEvent,
      payload: { id: 'gw-1', approved: true, skipped: false, connectionId: null },
    });
    expect(page.approvals.liveFor('cont-1')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(299);
    expect(page.listCalls()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    // Its own response event also schedules one at 300 ms.
    expect(page.listCalls()).toBe(before + 2);
    await vi.advanceTimersByTimeAsync(1199);
    expect(page.listCalls()).toBe(before + 2);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.listCalls()).toBe(before + 3);
  });

  it('leaves the request in place when the answer cannot be sent', async () => {
    const page = harness();
    await page.approvals.start();
    page.send(kShellRequestEvent, { approvalId: 's1', command: 'ls', timeoutSecs: 1, threadId: 'c1', continuationId: 'k' });
    await flush();
    page.setFailEmit(true);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await page.approvals.respond('s1', { approved: false })).toBe(false);
    expect(error).toHaveBeenCalledWith('[Approvals Store] Failed to emit approval response:', expect.any(Error));
    expect(page.approvals.liveFor('k')?.requestId).toBe('s1');
    error.mockRestore();
  });

  it('raises one notification per approval, only while the page is in the background', async () => {
    const page = harness();
    page.setPending([pendingView('a1', 'c1')]);
    await page.approvals.start();
    expect(page.deps.notify).not.toHaveBeenCalled();

    page.setBackground(true);
    await vi.advanceTimersByTimeAsync(60_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(page.deps.notify).toHaveBeenCalledTimes(1);
    expect(page.deps.notify).toHaveBeenCalledWith('Approval needed', 'Tavro is waiting for your approval to continue a task.');

    page.setPending([pendingView('a1', 'c1'), pendingView('a2', 'c1')]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(page.deps.notify).toHaveBeenCalledTimes(2);
  });

  it('polls every minute only while something is pending or live', async () => {
    const page = harness();
    await page.approvals.start();
    const idle = page.listCalls();
    await vi.advanceTimersByTimeAsync(180_000);
    expect(page.listCalls()).toBe(idle);

    page.setPending([pendingView('a1', 'c1')]);
    page.becomeVisible();
    await flush();
    expect(page.listCalls()).toBe(idle + 1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(page.listCalls()).toBe(idle + 2);
  });

  it('keeps the last task state per conversation and reads the status line from it', async () => {
    const page = harness();
    page.setPending([pendingView('a1', 'c1', 'branch'), pendingView('a2', 'c1', 'branch')]);
    await page.approvals.start();
    expect(page.approvals.statusLine('c1')).toBe('2 actions blocked');
    page.send(kTaskStateEvent, {
      conversationId: 'c1',
      state: 'waiting_for_approval',
      summary: { unresolved: 2, approved: 0, denied: 0, skipped: 0, expired: 0 },
    });
    await flush();
    expect(page.approvals.store.getState().profiles.active?.taskStates.c1?.state).toBe('waiting_for_approval');
    expect(page.approvals.statusLine('c1')).toBe('Waiting for approval');
    expect(page.approvals.statusLine('other')).toBeNull();
  });

  it('logs a failed refresh and keeps what it had', async () => {
    const page = harness();
    page.setPending([pendingView('a1', 'c1')]);
    await page.approvals.start();
    vi.mocked(page.deps.invoke).mockRejectedValueOnce('store unavailable');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await page.approvals.refresh();
    expect(error).toHaveBeenCalledWith('[Approvals Store] Failed to refresh pending approvals:', 'store unavailable');
    expect(page.approvals.pendingForTask('c1')).toHaveLength(1);
    error.mockRestore();
  });
});
