// @vitest-environment happy-dom
// Worktree housekeeping over a mocked bridge and a real settings store, with fake timers for the
// schedule.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { memoryArea } from '../test/memoryArea';
import { createSettingsStore, DEFAULT_WORKTREE_HOUSEKEEPING, type SettingsStore, type WorktreeHousekeeping } from './settingsStore';
import {
  createWorktreeHousekeeping,
  formatSize,
  kMaxTimerDelayMs,
  protectedRoots,
  repositoryDisplayName,
  shortPath,
  type HousekeepingReport,
} from './worktreeHousekeeping';
import { WorktreeHousekeepingBlock } from './WorktreeHousekeepingBlock';
import type { Invoke } from '../bridge/invoke';

const kHour = 3_600_000;

function report(dryRun: boolean, repositories = ['/src/app']): HousekeepingReport {
  return {
    dryRun,
    ranAt: '2026-12-19T10:00:00Z',
    repositories,
    freedBytes: 1536,
    decisions: [
      { repository: '/src/app', path: '/src/app.worktrees/agent-0a1b2c3d', action: 'remove_worktree', reason: 'archived 9 days ago', applied: !dryRun, freedBytes: 1536 },
      { repository: '/src/app', path: '/src/app.worktrees/agent-11112222', action: 'kept', reason: 'running session', applied: false, freedBytes: 0 },
    ],
  };
}

async function setup(rules: Partial<WorktreeHousekeeping> = {}, answer?: (request: unknown) => Promise<unknown>) {
  const settings: SettingsStore = createSettingsStore({ area: memoryArea(), platform: 'linux' });
  await settings.loaded();
  await settings.set('worktreeHousekeeping', { ...DEFAULT_WORKTREE_HOUSEKEEPING, excludedRepositories: [], ...rules });
  const requests: Array<{ dryRun: boolean; protectedRoots: string[]; rules: Record<string, unknown> }> = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (command !== 'run_worktree_housekeeping') throw new Error(`unexpected ${command}`);
    const request = args?.request as { dryRun: boolean; protectedRoots: string[]; rules: Record<string, unknown> };
    requests.push(request);
    return answer !== undefined ? answer(request) : report(request.dryRun);
  }) as unknown as Invoke;
  const lines: string[] = [];
  const housekeeping = createWorktreeHousekeeping({
    invoke,
    desktop: true,
    rules: () => settings.get('worktreeHousekeeping'),
    setRules: (next) => settings.set('worktreeHousekeeping', next),
    watchRules: (listener) =>
      settings.store.subscribe((state, previous) => {
        if (state.app.worktreeHousekeeping !== previous.app.worktreeHousekeeping) listener();
      }),
    sessionFolders: () => [' /w/b ', '/w/a', '', null, '/w/a'],
    log: { info: (line) => lines.push(line), warn: (line, detail) => lines.push(`${line} ${detail}`) },
  });
  return { settings, housekeeping, requests, lines };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('texts', () => {
  it.each([
    [1536, '1.5 KB'],
    [15360, '15 KB'],
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [1023, '1023 B'],
    [5 * 1024 * 1024 * 1024, '5.0 GB'],
  ])('%s bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    ['/home/me/src/app.worktrees/agent-0a1b2c3d', 'app'],
    ['/home/me/src/app.worktrees/agent-0a1b2c3d-2', 'app'],
    ['/home/me/src/app/', 'app'],
    ['/home/me/src/app.worktrees/agent-xyz', 'agent-xyz'],
  ])('%s is shown as %s', (path, name) => expect(repositoryDisplayName(path)).toBe(name));

  it('shortens a path to its last three parts and cleans the protected roots', () => {
    expect(shortPath('/a/b/c/d/e')).toBe('c/d/e');
    expect(protectedRoots([' /z ', '/a', '', '  ', null, '/a'])).toEqual(['/a', '/z']);
  });
});

describe('a run', () => {
  it('sends the rules and the sorted protected roots, and logs the decisions that are not kept', async () => {
    const { housekeeping, requests, lines } = await setup({ excludedRepositories: ['/src/old'] });
    await housekeeping.run(true);
    expect(requests[0]).toEqual({
      dryRun: true,
      rules: { buildFolderIdleHours: 48, buildFolderBusyHours: 6, archivedWorktreeDays: 7, orphanWorktreeDays: 7, excludedRepositories: ['/src/old'] },
      protectedRoots: ['/w/a', '/w/b'],
    });
    expect(lines).toEqual([
      '[Housekeeping] preview: 1 repositories, 1 worktrees to remove, 0 build-folder prunes, 1 kept, 1.5 KB',
      '[Housekeeping] remove worktree /src/app.worktrees/agent-0a1b2c3d: archived 9 days ago (preview)',
    ]);
  });

  it('skips a run while one is busy and keeps the last report after a failure', async () => {
    let fail = false;
    const { housekeeping, requests, lines } = await setup({}, async (request) => {
      if (fail) throw 'command `run_worktree_housekeeping` is not available yet';
      return report((request as { dryRun: boolean }).dryRun);
    });
    const first = housekeeping.run(false);
    expect(await housekeeping.run(false)).toBeNull();
    await first;
    expect(requests).toHaveLength(1);
    fail = true;
    expect(await housekeeping.run(false)).toBeNull();
    expect(housekeeping.store.getState().report?.dryRun).toBe(false);
    expect(housekeeping.store.getState().error).toBe('command `run_worktree_housekeeping` is not available yet');
    expect(lines.at(-1)).toBe('[Housekeeping] run failed: command `run_worktree_housekeeping` is not available yet');
  });
});

describe('the schedule', () => {
  it('runs first after 60 s, then every interval, and restarts both timers on a rule change', async () => {
    const { settings, housekeeping, requests, lines } = await setup({ enabled: true, intervalHours: 1 });
    const stop = housekeeping.startSchedule();
    expect(lines).toContain('[Housekeeping] schedule on, every 1 h');
    await vi.advanceTimersByTimeAsync(59_999);
    expect(requests).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(1);
    expect(requests[0]!.dryRun).toBe(false);
    await vi.advanceTimersByTimeAsync(kHour - 60_000);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(kHour);
    expect(requests).toHaveLength(3);

    // A change half-way restarts both: nothing until 60 s after it.
    await vi.advanceTimersByTimeAsync(kHour / 2);
    await housekeeping.updateRules({ buildFolderIdleHours: 12 });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(requests).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(4);

    await settings.set('worktreeHousekeeping', { ...settings.get('worktreeHousekeeping'), enabled: false });
    expect(lines.at(-1)).toBe('[Housekeeping] schedule off');
    await vi.advanceTimersByTimeAsync(10 * kHour);
    expect(requests).toHaveLength(4);
    stop();
  });

  it('never runs at once with an interval beyond the longest page timer', async () => {
    const { housekeeping, requests } = await setup({ enabled: true, intervalHours: 600 });
    const stop = housekeeping.startSchedule();
    await vi.advanceTimersByTimeAsync(59_999);
    expect(requests).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(kMaxTimerDelayMs);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(600 * kHour - kMaxTimerDelayMs - 60_001);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(1200 * kHour);
    expect(requests).toHaveLength(2);
  });

  it('has no schedule and no run outside the desktop shell', async () => {
    const invoke = vi.fn() as unknown as Invoke;
    const housekeeping = createWorktreeHousekeeping({
      invoke,
      desktop: false,
      rules: () => ({ ...DEFAULT_WORKTREE_HOUSEKEEPING, enabled: true }),
      setRules: async () => undefined,
      watchRules: () => () => undefined,
      sessionFolders: () => [],
    });
    housekeeping.startSchedule();
    expect(await housekeeping.run(true)).toBeNull();
    await vi.advanceTimersByTimeAsync(kHour);
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('the panel', () => {
  const click = async (element: Element | null | undefined) => {
    if (!element) throw new Error('nothing to click');
    await act(async () => (element as HTMLElement).click());
    await act(async () => vi.advanceTimersByTimeAsync(0));
  };
  const buttonNamed = (container: HTMLElement, text: string) =>
    [...container.querySelectorAll('button')].find((button) => button.textContent === text);

  it('disables the fields while off and shows a preview with what would be freed', async () => {
    const { settings, housekeeping } = await setup();
    const { container } = await render(<WorktreeHousekeepingBlock housekeeping={housekeeping} settings={settings.store} />);
    const idle = container.querySelector<HTMLInputElement>('[data-field="intervalHours"]')!;
    expect(idle.disabled).toBe(true);
    await click(container.querySelector('[data-field="enabled"]'));
    expect(settings.get('worktreeHousekeeping').enabled).toBe(true);
    expect(idle.disabled).toBe(false);

    await click(buttonNamed(container, 'Preview'));
    const summary = container.querySelector('.housekeeping-summary')!.textContent!;
    expect(summary.startsWith('Last preview ')).toBe(true);
    expect(summary.endsWith(' · 1 removed · 0 pruned · 1 kept · 1.5 KB would be freed')).toBe(true);
    const decisions = [...container.querySelectorAll('[data-decision]')].map((item) => item.textContent);
    expect(decisions).toEqual(['app.worktrees/agent-0a1b2c3darchived 9 days agoWorktree removed (preview)1.5 KB'.replace('app.worktrees', 'src/app.worktrees')]);

    await click(buttonNamed(container, 'Run now'));
    expect(container.querySelector('.housekeeping-summary')!.textContent).toContain('1.5 KB freed');
    expect(container.querySelector('[data-decision]')!.textContent).not.toContain('(preview)');
  });

  it('keeps an excluded repository listed after it leaves the reports', async () => {
    let repositories = ['/src/app', '/src/lib'];
    const { settings, housekeeping } = await setup({}, async (request) => report((request as { dryRun: boolean }).dryRun, repositories));
    const { container } = await render(<WorktreeHousekeepingBlock housekeeping={housekeeping} settings={settings.store} />);
    await click(buttonNamed(container, 'Preview'));
    const row = () => container.querySelector('[data-repository="/src/lib"]');
    expect(row()!.textContent).toContain('Included');
    await click(row()!.querySelector('button'));
    expect(settings.get('worktreeHousekeeping').excludedRepositories).toEqual(['/src/lib']);
    repositories = ['/src/app'];
    await click(buttonNamed(container, 'Preview'));
    expect(row()!.textContent).toContain('lib');
    expect(row()!.textContent).toContain('Excluded');
    await click(row()!.querySelector('button'));
    expect(settings.get('worktreeHousekeeping').excludedRepositories).toEqual([]);
    expect(row()).toBeNull();
  });

  it('stores a typed value through the normaliser', async () => {
    const { settings, housekeeping } = await setup({ enabled: true });
    await housekeeping.updateRules({ intervalHours: '99999' });
    expect(settings.get('worktreeHousekeeping').intervalHours).toBe(8760);
    await housekeeping.updateRules({ intervalHours: 'abc' });
    expect(settings.get('worktreeHousekeeping').intervalHours).toBe(3);
  });
});
