import { describe, expect, it, vi } from 'vitest';
import { createEmployeeHealth, healthSignature } from './employeeHealth';
import type { FleetHealth, HealthFinding } from './employeeService';
import { groupFleetHealth } from './employeeService';

const critical = (id: string): HealthFinding => ({ id, severity: 'critical', category: 'runtime', title: 'Down', detail: '', recommendation: 'Restart' });

function storage() {
  const items = new Map<string, string>();
  return { items, getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), removeItem: (key: string) => void items.delete(key) };
}

function health(fleets: FleetHealth[], roster = { loaded: true, on: ['dep-1', 'dep-2'], managed: ['dep-2'] }) {
  const notify = vi.fn(async () => {});
  const service = { fleetHealth: vi.fn(async () => fleets.shift()!), deploymentHealth: vi.fn() };
  const store = createEmployeeHealth({
    service,
    activeProfileId: () => 'p1',
    rosterLoaded: () => roster.loaded,
    isOnRoster: (id) => roster.on.includes(id),
    isPlatformManaged: (id) => roster.managed.includes(id),
    storage: storage(),
    notify,
    log: () => {},
  });
  return { store, notify };
}

const fleet = (findings: HealthFinding[]) =>
  groupFleetHealth({
    status: 'critical',
    deployments: [
      { deployment_id: 'dep-1', name: 'Ada' },
      { deployment_id: 'dep-2', name: 'Platform' },
      { deployment_id: 'dep-3', name: 'Stranger' },
    ],
    findings: findings.map((finding) => ({ ...finding })),
  });

describe('employee health', () => {
  it('groups findings by the deployment after the last colon', () => {
    const grouped = fleet([critical('runtime:crash:dep-1'), { ...critical('quota:org'), severity: 'warning' }]);
    expect(grouped.byDeployment['dep-1']!.status).toBe('critical');
    expect(grouped.byDeployment['dep-2']!.status).toBe('ok');
    expect(grouped.orgFindings.map((finding) => finding.id)).toEqual(['quota:org']);
  });

  it('signs a critical deployment by its sorted critical finding ids', () => {
    expect(healthSignature({ status: 'critical', findings: [critical('b:dep'), critical('a:dep'), { ...critical('c'), severity: 'warning' }] })).toBe('a:dep|b:dep');
    expect(healthSignature({ status: 'critical', findings: [] })).toBe('critical');
    expect(healthSignature({ status: 'attention', findings: [critical('a')] })).toBeNull();
  });

  it('notifies once per signature, again when it changes or after a recovery', async () => {
    const { store, notify } = health([
      fleet([critical('crash:dep-1')]),
      fleet([critical('crash:dep-1')]),
      fleet([critical('crash:dep-1'), critical('disk:dep-1')]),
      fleet([]),
      fleet([critical('crash:dep-1')]),
    ]);
    for (let round = 0; round < 5; round += 1) await store.refreshFleet();
    expect(notify.mock.calls).toEqual([
      ['Tavro employees', 'There is a problem with Ada. Please open a ticket as there is a problem with the container'],
      ['Tavro employees', 'There is a problem with Ada. Please open a ticket as there is a problem with the container'],
      ['Tavro employees', 'There is a problem with Ada. Please open a ticket as there is a problem with the container'],
    ]);
  });

  it('never raises a notice for a deployment off the roster or managed by the platform', async () => {
    const { store, notify } = health([fleet([critical('crash:dep-2'), critical('crash:dep-3')])]);
    await store.refreshFleet();
    expect(notify).not.toHaveBeenCalled();
    expect(store.visibleCriticalDeployments()).toEqual([]);
    expect(store.authoritativeFor('dep-3')).toBe('ok');
  });

  it('hides a dismissed notice until the deployment recovers and fails again', async () => {
    const { store } = health([fleet([critical('crash:dep-1')]), fleet([]), fleet([critical('crash:dep-1')])]);
    await store.refreshFleet();
    expect(store.visibleCriticalDeployments().map((entry) => entry.name)).toEqual(['Ada']);
    store.dismissCriticalDeployment('dep-1');
    expect(store.visibleCriticalDeployments()).toEqual([]);
    await store.refreshFleet();
    await store.refreshFleet();
    expect(store.visibleCriticalDeployments().map((entry) => entry.name)).toEqual(['Ada']);
  });

  it('marks a failed load stale, which turns ok into unavailable', async () => {
    const { store } = health([fleet([])]);
    expect(store.authoritativeFor('dep-1')).toBe('unavailable');
    await store.refreshFleet();
    expect(store.authoritativeFor('dep-1')).toBe('ok');
    await store.refreshFleet(); // the script is empty now: the service throws
    expect(store.authoritativeFor('dep-1')).toBe('unavailable');
  });
});

