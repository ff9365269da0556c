import { describe, expect, it, vi } from 'vitest';
import { createEmployeeHealth, kDismissedDetailKey, kDismissedSidebarKey } from './employeeHealth';
import type { DeploymentHealth, HealthFinding } from './employeeService';

const finding = (id: string, severity: HealthFinding['severity'], title: string): HealthFinding => ({ id, severity, category: 'runtime', title, detail: '', recommendation: 'Restart' });

function setup(reads: Array<DeploymentHealth | Error>, platformManaged = false) {
  const items = new Map<string, string>();
  const storage = { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), removeItem: (key: string) => void items.delete(key) };
  const deploymentHealth = vi.fn(async () => {
    const next = reads.shift()!;
    if (next instanceof Error) throw next;
    return next;
  });
  const notify = vi.fn(async () => {});
  const store = createEmployeeHealth({
    service: { fleetHealth: vi.fn(), deploymentHealth },
    activeProfileId: () => 'p1',
    rosterLoaded: () => true,
    isOnRoster: () => true,
    isPlatformManaged: () => platformManaged,
    storage,
    notify,
    log: () => {},
  });
  return { store, items, notify };
}

const ada = (status: DeploymentHealth['status'], findings: HealthFinding[]): DeploymentHealth => ({ deploymentId: 'dep-1', name: 'Ada', status, findings });

describe('one deployment\'s health', () => {
  it('groups its warnings and critical findings, hides dismissed ones, and forgets a dismissal once the finding is gone', async () => {
    const crash = finding('a', 'critical', 'Crash loop');
    const slow = finding('b', 'warning', 'Slow start');
    const { store, items } = setup([ada('critical', [crash, { ...crash, id: 'a2' }, slow, finding('c', 'info', 'Note')]), ada('attention', [crash])]);
    await store.refreshDeployment('dep-1');
    expect(store.authoritativeFor('dep-1')).toBe('critical');
    expect(store.visibleDetailFindingGroups('dep-1').map((group) => [group.finding.title, group.count])).toEqual([
      ['Crash loop', 2],
      ['Slow start', 1],
    ]);
    store.dismissDetailFinding('dep-1', slow);
    store.dismissDetailFinding('dep-1', crash);
    store.dismissCriticalDeployment('dep-1');
    expect(store.visibleDetailFindingGroups('dep-1')).toEqual([]);

    // The slow start is gone and the deployment is no longer critical: only the crash stays dismissed.
    await store.refreshDeployment('dep-1');
    expect(JSON.parse(items.get(`${kDismissedDetailKey}:p1`)!)).toHaveLength(1);
    expect(items.get(`${kDismissedSidebarKey}:p1`)).toBeUndefined();
  });

  it('keeps the read\'s error for the screen until a read succeeds', async () => {
    const { store } = setup([new Error('Failed to load employee health: down'), ada('ok', [])]);
    await store.refreshDeployment('dep-1');
    expect(store.detailErrorFor('dep-1')).toBe('Failed to load employee health: down');
    expect(store.authoritativeFor('dep-1')).toBe('unavailable');
    await store.refreshDeployment('dep-1');
    expect(store.detailErrorFor('dep-1')).toBeNull();
    expect(store.authoritativeFor('dep-1')).toBe('ok');
  });

  it('masks a platform-managed deployment and notifies a critical one once', async () => {
    const managed = setup([ada('critical', [finding('a', 'critical', 'Crash loop')])], true);
    await managed.store.refreshDeployment('dep-1');
    expect(managed.store.visibleDetailFindingGroups('dep-1')).toEqual([]);
    expect(managed.notify).not.toHaveBeenCalled();

    const own = setup([ada('critical', [finding('a', 'critical', 'Crash loop')]), ada('critical', [finding('a', 'critical', 'Crash loop')])]);
    await own.store.refreshDeployment('dep-1');
    await own.store.refreshDeployment('dep-1');
    expect(own.notify).toHaveBeenCalledTimes(1);
  });
});
