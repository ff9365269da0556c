// @vitest-environment happy-dom
// The Search & Indexing section over a real settings store, mocked interceptor commands and a
// memory client registered through the port, with fake timers for the recheck's limit.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { memoryArea } from '../test/memoryArea';
import { createSettingsStore } from './settingsStore';
import { SearchIndexingSection } from './SearchIndexingSection';
import {
  createInterceptorStarter,
  dismissInterceptorStartNotice,
  interceptorStartNotice,
  interceptorCommands,
  kNoMemoryClient,
  migrationMessage,
  recheckMemory,
  registerMemoryPageClient,
  startupMigrationNotices,
  type InterceptorCommands,
  type MemoryPageClient,
} from './memoryPort';

const database = { projectId: 'proj', branchId: 'br', databaseName: 'mem' };

function client(overrides: Partial<MemoryPageClient> = {}) {
  const probes: Array<{ query: string; limit: number }> = [];
  const memory: MemoryPageClient = {
    serviceState: () => 'degraded',
    probeRecall: async (_profile, request) => {
      probes.push({ query: request.query, limit: request.limit });
      return true;
    },
    memoryDatabase: async () => database,
    ...overrides,
  };
  registerMemoryPageClient(memory);
  return { memory, probes };
}

function commands(overrides: Partial<InterceptorCommands> = {}): InterceptorCommands {
  return {
    status: vi.fn(async () => ({ running: false, watching_root: null })),
    start: vi.fn(async () => ({ running: true, watching_root: '/home/me/.claude/projects' })),
    stop: vi.fn(async () => ({ running: false, watching_root: null })),
    migrate: vi.fn(async () => ({ persisted: 1, failures: 0, rendered: 1, render_failures: 0 })),
    ...overrides,
  };
}

async function section(options: { memoryEnabled?: boolean; commands?: InterceptorCommands; signedIn?: boolean } = {}) {
  const settings = createSettingsStore({ area: memoryArea(), platform: 'linux' });
  await settings.loaded();
  if (options.memoryEnabled === false) await settings.set('memoryEnabled', false);
  const calls = options.commands ?? commands();
  const view = await render(
    <SearchIndexingSection deps={{ settings, commands: calls, profileId: () => 'p1', signedIn: () => options.signedIn ?? true }} />,
  );
  const button = (text: string) => [...view.container.querySelectorAll('button')].find((b) => b.textContent === text)!;
  const text = (selector: string) => view.container.querySelector(selector)?.textContent ?? null;
  return { settings, calls, button, text, ...view };
}
const click = async (element: HTMLElement | null | undefined) => {
  await act(async () => element!.click());
  await act(async () => vi.advanceTimersByTimeAsync(0));
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  registerMemoryPageClient(null);
  vi.useRealTimers();
});

describe('memory recheck', () => {
  it('answers still unavailable without a request while memory is off', async () => {
    const { probes } = client();
    const view = await section({ memoryEnabled: false });
    await click(view.button('Recheck'));
    expect(view.text('.memory-recheck-message')).toBe('Memory service is still unavailable. Try again shortly.');
    expect(probes).toHaveLength(0);
  });

  it('sends one probe and reports the service back', async () => {
    const { probes } = client();
    const view = await section();
    expect(view.text('[data-memory-state]')).toBe('Unavailable — recall is paused until the service recovers.');
    await click(view.button('Recheck'));
    expect(probes).toEqual([{ query: '__memory_health_probe__', limit: 1 }]);
    expect(view.text('.memory-recheck-message')).toBe('Memory service responded — recall is available again.');
  });

  it('aborts a probe that takes longer than 10 s and counts it unavailable', async () => {
    let signal: AbortSignal | null = null;
    client({
      probeRecall: (_profile, request) => {
        signal = request.signal;
        return new Promise(() => undefined);
      },
    });
    const view = await section();
    await click(view.button('Recheck'));
    expect(view.button('Rechecking…').disabled).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(9_999));
    expect(view.text('.memory-recheck-message')).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(signal!.aborted).toBe(true);
    expect(view.text('.memory-recheck-message')).toBe('Memory service is still unavailable. Try again shortly.');
  });

  it('without a registered memory client turns the six memory controls off with the reason, keeping what is stored', async () => {
    expect(await recheckMemory({ memoryEnabled: true, profileId: 'p1', signedIn: true })).toBe('unavailable');
    const first = await section();
    await first.settings.set('claudeMemoryInterceptEnabled', true);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const stored = { ...first.settings.store.getState().app };
    const controls = [
      first.button('Recheck'),
      first.button('Migrate Existing Files'),
      ...(['memoryEnabled', 'sourceRetentionEnabled', 'claudeMemoryInterceptEnabled', 'claudeMemoryMigrateOnStartup'] as const).map(
        (field) => first.container.querySelector<HTMLInputElement>(`[data-setting="${field}"]`)!,
      ),
    ];
    expect(controls.map((control) => control.disabled)).toEqual([true, true, true, true, true, true]);
    expect(first.container.querySelector<HTMLInputElement>('[data-setting="claudeMemoryInterceptEnabled"]')!.checked).toBe(true);
    expect(first.text('[data-memory-unavailable]')).toBe(kNoMemoryClient);
    for (const control of controls) await click(control);
    expect(first.calls.start).not.toHaveBeenCalled();
    expect(first.calls.migrate).not.toHaveBeenCalled();
    expect(first.text('.memory-recheck-message')).toBeNull();
    expect(first.settings.store.getState().app).toEqual(stored);
    // The switches that send nothing stay as they were too.
    expect(first.container.querySelector<HTMLInputElement>('[data-setting="historySemanticSearchEnabled"]')!.disabled).toBe(false);
    await first.unmount();
    client({ probeRecall: async () => Promise.reject(new Error('bad answer')) });
    const second = await section();
    await click(second.button('Recheck'));
    expect(second.text('.memory-recheck-message')).toBe('Recheck failed: bad answer');
  });
});

describe('the interceptor', () => {
  it('migrates existing files with the counts in one message', async () => {
    client();
    const view = await section();
    await click(view.button('Migrate Existing Files'));
    expect(view.calls.migrate).toHaveBeenCalledWith('p1', database);
    expect(view.text('.interceptor-message')).toBe('Pushed 1 file to TavroDB and refreshed 1 MEMORY.md index.');
  });

  it.each([
    [{ persisted: 0, failures: 0, rendered: 0, render_failures: 0 }, 'No plaintext memory files found.'],
    [{ persisted: 3, failures: 0, rendered: 2, render_failures: 0 }, 'Pushed 3 files to TavroDB and refreshed 2 MEMORY.md indexes.'],
    [{ persisted: 2, failures: 1, rendered: 1, render_failures: 1 }, 'Pushed 2, left 1 on disk, and hit 1 MEMORY.md refresh failure.'],
    [{ persisted: 0, failures: 0, rendered: 0, render_failures: 2 }, 'Pushed 0, left 0 on disk, and hit 2 MEMORY.md refresh failures.'],
  ])('%o reads %s', (counts, text) => expect(migrationMessage(counts)).toBe(text));

  it('stores the switch whatever the start answers, and shows the start failure', async () => {
    client();
    const failing = commands({ start: vi.fn(async () => Promise.reject('command `claude_memory_start` is not available yet')) });
    const view = await section({ commands: failing });
    await view.settings.set('claudeMemoryInterceptEnabled', false);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await click(view.container.querySelector<HTMLInputElement>('[data-setting="claudeMemoryInterceptEnabled"]'));
    expect(view.settings.get('claudeMemoryInterceptEnabled')).toBe(true);
    expect(view.text('.interceptor-message')).toBe('Failed to start interceptor: command `claude_memory_start` is not available yet');
    expect(view.text('[data-interceptor-status]')).toBe('Watcher is stopped.');
  });

  it('shows the watched root while running and the not-running answer of a start', async () => {
    client();
    const view = await section();
    await view.settings.set('claudeMemoryInterceptEnabled', false);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await click(view.container.querySelector<HTMLInputElement>('[data-setting="claudeMemoryInterceptEnabled"]'));
    expect(view.text('[data-interceptor-status]')).toBe('Watching /home/me/.claude/projects');
    await view.unmount();

    const idle = await section({ commands: commands({ start: vi.fn(async () => ({ running: false, watching_root: null })) }) });
    await idle.settings.set('claudeMemoryInterceptEnabled', false);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    await click(idle.container.querySelector<HTMLInputElement>('[data-setting="claudeMemoryInterceptEnabled"]'));
    expect(idle.text('.interceptor-message')).toBe(
      'Could not start the interceptor. Make sure you are logged in to TavroDB and have an active project selected.',
    );
  });

  it('answers stopped outside the desktop shell without calling the bridge', async () => {
    const invoke = vi.fn();
    const local = interceptorCommands(invoke as never, false);
    expect(await local.status()).toEqual({ running: false, watching_root: null });
    expect(await local.migrate('p1', database)).toEqual({ persisted: 0, failures: 0, rendered: 0, render_failures: 0 });
    expect(invoke).not.toHaveBeenCalled();
  });

  it('starts once per profile from the shell and reports left-over failures in a dialog', async () => {
    client();
    const calls = commands({ migrate: vi.fn(async () => ({ persisted: 2, failures: 1, rendered: 1, render_failures: 0 })) });
    const inform = vi.fn(async () => undefined);
    let signedIn = false;
    const start = createInterceptorStarter({
      commands: calls,
      settings: () => ({ claudeMemoryInterceptEnabled: true, claudeMemoryMigrateOnStartup: true }),
      activeProfileId: () => 'p1',
      signedIn: () => signedIn,
      inform,
    });
    await start();
    expect(calls.start).not.toHaveBeenCalled();
    signedIn = true;
    await start();
    await start();
    expect(calls.start).toHaveBeenCalledTimes(1);
    expect(inform).toHaveBeenCalledWith(
      '1 Claude memory file could not be pushed to TavroDB yet and was left on disk. The interceptor will retry automatically on the next write, or you can retry now from Settings → Search & Indexing → Claude Code Auto-Memory → Migrate Existing Files.',
      'Claude Memory Interceptor',
    );
  });

  it.each([
    [{ persisted: 0, failures: 2, rendered: 0, render_failures: 1 }, ['2 Claude memory files could not be pushed to TavroDB yet and were left on disk.', '1 Claude memory index refresh failed after migration.']],
    [{ persisted: 0, failures: 0, rendered: 0, render_failures: 3 }, ['3 Claude memory index refreshes failed after migration.']],
    [{ persisted: 4, failures: 0, rendered: 2, render_failures: 0 }, []],
  ])('after the start-up migration %j says %j', (counts, starts) => {
    const notices = startupMigrationNotices(counts);
    expect(notices).toHaveLength(starts.length);
    notices.forEach((notice, index) => expect(notice.startsWith(starts[index]!)).toBe(true));
  });

  function starter(options: { enabled?: () => boolean; profile?: () => string | null; calls?: InterceptorCommands } = {}) {
    const calls = options.calls ?? commands();
    const inform = vi.fn(async () => undefined);
    const report = vi.fn();
    const log = { debug: vi.fn(), info: vi.fn(), warn: vi.fn() };
    const start = createInterceptorStarter({
      commands: calls,
      settings: () => ({ claudeMemoryInterceptEnabled: options.enabled?.() ?? true, claudeMemoryMigrateOnStartup: false }),
      activeProfileId: options.profile ?? (() => 'p1'),
      signedIn: () => true,
      inform,
      classify: (error) => ({ status: 401, message: `classified: ${String(error)}` }),
      report,
      queryUrl: 'http://127.0.0.1:9/publishers/tavro-db/query',
      log,
    });
    return { start, calls, inform, report, log };
  }

  it('with the switch off starts nothing, and follows the profile it last started for', async () => {
    client();
    let enabled = false;
    let profile = 'p1';
    const { start, calls } = starter({ enabled: () => enabled, profile: () => profile });
    await start();
    expect(calls.start).not.toHaveBeenCalled();
    enabled = true;
    await start();
    await start();
    profile = 'p2';
    await start();
    expect(vi.mocked(calls.start).mock.calls.map(([id]) => id)).toEqual(['p1', 'p2']);
    // The stop forgets the profile, so the next run starts it again.
    await start.stop();
    expect(calls.stop).toHaveBeenCalledTimes(1);
    await start();
    expect(calls.start).toHaveBeenCalledTimes(3);
  });

  it('reports a failed start with its class and shows the classified message as a notice once a launch, then tries again', async () => {
    interceptorStartNotice.setState({ text: null, showing: false, announced: false });
    client({ memoryDatabase: async () => Promise.reject(new Error('TavroDB query returned HTTP 401: bad key')) });
    const { start, calls, inform, report } = starter();
    await start();
    expect(calls.start).not.toHaveBeenCalled();
    // No message box for a start failure: a notice the page shows, and the interceptor's block.
    expect(inform).not.toHaveBeenCalled();
    expect(interceptorStartNotice.getState()).toEqual({ text: 'classified: Error: TavroDB query returned HTTP 401: bad key', showing: true, announced: true });
    dismissInterceptorStartNotice();
    expect(report).toHaveBeenCalledWith('claude_memory.start_failure', 'TavroDB query returned HTTP 401: bad key', {
      stack: expect.any(Array),
      http: { method: 'POST', url: 'http://127.0.0.1:9/publishers/tavro-db/query', status: 401, body: 'TavroDB query returned HTTP 401: bad key' },
    });
    await start();
    expect(report).toHaveBeenCalledTimes(2);
    // The second failure of the launch keeps its text for the block but shows no notice again.
    expect(interceptorStartNotice.getState()).toMatchObject({ showing: false, text: expect.stringContaining('classified') });
  });

  it('reports a crash of the start itself', async () => {
    client();
    const { start, report } = starter({
      profile: () => {
        throw new Error('boom');
      },
    });
    await start();
    expect(report).toHaveBeenCalledWith('claude_memory.reactive_crash', '[ClaudeMemory] reactive start crashed', expect.anything());
  });

  it('does not start at launch without a memory client', async () => {
    const calls = commands();
    const start = createInterceptorStarter({
      commands: calls,
      settings: () => ({ claudeMemoryInterceptEnabled: true, claudeMemoryMigrateOnStartup: true }),
      activeProfileId: () => 'p1',
      signedIn: () => true,
      inform: vi.fn(async () => undefined),
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    try {
      await start();
      expect(calls.start).not.toHaveBeenCalled();
      expect(calls.migrate).not.toHaveBeenCalled();
      // Nothing is tried, so nothing fails at each launch.
      expect(warn).not.toHaveBeenCalled();
    } finally {
      warn.mockRestore();
    }
  });
});
