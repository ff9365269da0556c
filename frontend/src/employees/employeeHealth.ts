// `employeeHealth`: per profile, the fleet's health findings, the notices the user dismissed and
// the desktop notification of a critical deployment, posted once per set of critical findings.
import { createProfileScopedStore } from '../core/profileScopedStore';
import type { KeyValueStorage } from './employeeOrder';
import type { DeploymentHealth, EmployeeApi, HealthFinding } from './employeeService';

export const kNotifiedKey = 'tavro:employeeHealthNotified';
export const kDismissedSidebarKey = 'tavro:employeeHealthDismissedSidebarNotices';
export const kDismissedDetailKey = 'tavro:employeeHealthDismissedDetailFindings';

export interface HealthState {
  byDeployment: Record<string, DeploymentHealth>;
  orgFindings: HealthFinding[];
  fleetStatus: string | null;
  generatedAt: string | null;
  fetchedAt: number | null;
  stale: boolean;
  lastError: string | null;
  detailErrors: Record<string, string>;
  loading: boolean;
}

const initial = (): HealthState => ({
  byDeployment: {},
  orgFindings: [],
  fleetStatus: null,
  generatedAt: null,
  fetchedAt: null,
  stale: false,
  lastError: null,
  detailErrors: {},
  loading: false,
});

export interface HealthDeps {
  service: Pick<EmployeeApi, 'fleetHealth' | 'deploymentHealth'>;
  activeProfileId: () => string | null;
  // What the roster knows of the profile: a deployment not on a loaded roster, or a
  // platform-managed one, counts as healthy.
  rosterLoaded: (profileId: string | null) => boolean;
  isOnRoster: (id: string, profileId: string | null) => boolean;
  isPlatformManaged: (id: string, profileId: string | null) => boolean;
  storage: KeyValueStorage;
  notify: (title: string, body: string) => Promise<void>;
  now?: () => number;
  log?: (message: string, error: unknown) => void;
}

const scoped = (key: string, profileId: string | null) => (profileId === null ? key : `${key}:${profileId}`);
const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));
export const deploymentNoticeKey = (id: string) => `deployment:${id}`;
export const orgNoticeKey = (finding: HealthFinding) => `org:${JSON.stringify([finding.title, finding.recommendation])}`;
export const detailNoticeKey = (id: string, finding: HealthFinding) =>
  `detail:${id}:${JSON.stringify([finding.severity, finding.category, finding.title, finding.recommendation])}`;

export function problemText(name: string): string {
  return `There is a problem with ${name}. Please open a ticket as there is a problem with the container`;
}

// The notification signature of a deployment: null unless critical, else its critical finding
// ids sorted and joined ("critical" when it has none).
export function healthSignature(health: Pick<DeploymentHealth, 'status' | 'findings'>): string | null {
  if (health.status !== 'critical') return null;
  const ids = health.findings.filter((finding) => finding.severity === 'critical').map((finding) => finding.id).sort();
  return ids.length === 0 ? 'critical' : ids.join('|');
}

export function createEmployeeHealth(deps: HealthDeps) {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? ((message, error) => console.warn(message, error));
  const store = createProfileScopedStore(initial, deps.activeProfileId);
  const inFlight = new Set<string>();
  let generation = 0;

  const readJson = <T>(key: string, fallback: T, valid: (value: unknown) => value is T): T => {
    try {
      const raw = deps.storage.getItem(key);
      if (raw === null) return fallback;
      const value: unknown = JSON.parse(raw);
      return valid(value) ? value : fallback;
    } catch {
      return fallback;
    }
  };
  const isKeyList = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');
  const isSignatureMap = (value: unknown): value is Record<string, string> =>
    value !== null && typeof value === 'object' && !Array.isArray(value) && Object.values(value).every((item) => typeof item === 'string');
  const writeList = (key: string, keys: string[]) => {
    try {
      if (keys.length === 0) deps.storage.removeItem(key);
      else deps.storage.setItem(key, JSON.stringify(keys));
    } catch {
      // Kept in memory only.
    }
  };
  const dismissed = (base: string, profileId: string | null) => readJson(scoped(base, profileId), [], isKeyList);

  function masked(profileId: string | null, health: DeploymentHealth): DeploymentHealth {
    const hidden =
      (deps.rosterLoaded(profileId) && !deps.isOnRoster(health.deploymentId, profileId)) || deps.isPlatformManaged(health.deploymentId, profileId);
    return hidden ? { ...health, status: 'ok', findings: [] } : health;
  }

  async function notifyChanges(profileId: string | null): Promise<void> {
    if (!deps.rosterLoaded(profileId)) return;
    const key = scoped(kNotifiedKey, profileId);
    const stored = readJson<Record<string, string>>(key, {}, isSignatureMap);
    const next = { ...stored };
    const posts: string[] = [];
    for (const health of Object.values(store.forProfile(profileId).state.byDeployment)) {
      const signature = healthSignature(masked(profileId, health));
      if (signature === null) {
        delete next[health.deploymentId];
      } else if (stored[health.deploymentId] !== signature) {
        next[health.deploymentId] = signature;
        posts.push(health.name);
      }
    }
    if (JSON.stringify(next) !== JSON.stringify(stored)) {
      try {
        deps.storage.setItem(key, JSON.stringify(next));
      } catch {
        // Posted again after a reload; better than never.
      }
    }
    for (const name of posts) {
      await deps.notify('Tavro employees', problemText(name)).catch((error: unknown) => log('Failed to post employee health notification:', error));
    }
  }

  async function refreshFleet(profile?: string | null): Promise<void> {
    const activeId = deps.activeProfileId();
    if (profile !== undefined && profile !== activeId) return;
    const flightKey = activeId ?? '<no-profile>';
    if (inFlight.has(flightKey)) return;
    inFlight.add(flightKey);
    const started = generation;
    const slot = store.forProfile(activeId);
    slot.setState({ loading: true });
    try {
      const fleet = await deps.service.fleetHealth();
      if (generation !== started) return;
      slot.setState({
        byDeployment: fleet.byDeployment,
        orgFindings: fleet.orgFindings,
        fleetStatus: fleet.status,
        generatedAt: fleet.generatedAt,
        fetchedAt: now(),
        stale: false,
        lastError: null,
      });
      // Dismissed notices of problems that are gone would hide them when they come back.
      const sidebarKeys = new Set([
        ...fleet.orgFindings.filter((finding) => finding.severity === 'critical').map(orgNoticeKey),
        ...Object.values(fleet.byDeployment)
          .filter((health) => masked(activeId, health).status === 'critical')
          .map((health) => deploymentNoticeKey(health.deploymentId)),
      ]);
      writeList(scoped(kDismissedSidebarKey, activeId), dismissed(kDismissedSidebarKey, activeId).filter((key) => sidebarKeys.has(key)));
      const detailKeys = new Set(
        Object.values(fleet.byDeployment).flatMap((health) =>
          health.findings.filter((finding) => finding.severity !== 'info').map((finding) => detailNoticeKey(health.deploymentId, finding)),
        ),
      );
      writeList(scoped(kDismissedDetailKey, activeId), dismissed(kDismissedDetailKey, activeId).filter((key) => detailKeys.has(key)));
      await notifyChanges(activeId);
    } catch (error) {
      if (generation === started) slot.setState({ stale: true, lastError: errorMessage(error) });
    } finally {
      inFlight.delete(flightKey);
      if (generation === started) slot.setState({ loading: false });
    }
  }


  // One deployment's health read again (the detail screen's opening), keeping the other entries.
  async function refreshDeployment(id: string): Promise<void> {
    const profileId = deps.activeProfileId();
    const started = generation;
    const slot = store.forProfile(profileId);
    try {
      const health = await deps.service.deploymentHealth(id);
      if (generation !== started) return;
      const state = slot.state;
      const detailErrors = { ...state.detailErrors };
      delete detailErrors[id];
      slot.setState({ byDeployment: { ...state.byDeployment, [id]: health }, detailErrors, fetchedAt: state.fetchedAt ?? now() });
      if (masked(profileId, health).status !== 'critical') {
        writeList(scoped(kDismissedSidebarKey, profileId), dismissed(kDismissedSidebarKey, profileId).filter((key) => key !== deploymentNoticeKey(id)));
      }
      const current = new Set(health.findings.filter((finding) => finding.severity !== 'info').map((finding) => detailNoticeKey(id, finding)));
      const own = `detail:${id}:`;
      writeList(
        scoped(kDismissedDetailKey, profileId),
        dismissed(kDismissedDetailKey, profileId).filter((key) => !key.startsWith(own) || current.has(key)),
      );
      await notifyChanges(profileId);
    } catch (error) {
      if (generation === started) slot.setState({ lastError: errorMessage(error), detailErrors: { ...slot.state.detailErrors, [id]: errorMessage(error) } });
    }
  }

  const activeState = () => store.active().state;
  const activeId = () => deps.activeProfileId();

  return {
    view: store.view,
    refreshFleet,
    healthFor: (id: string): DeploymentHealth | undefined => {
      const health = activeState().byDeployment[id];
      return health === undefined ? undefined : masked(activeId(), health);
    },
    authoritativeFor: (id: string): 'ok' | 'attention' | 'critical' | 'unavailable' => {
      const state = activeState();
      const health = state.byDeployment[id];
      if (state.fetchedAt === null || health === undefined) return 'unavailable';
      const status = masked(activeId(), health).status;
      return state.stale && status === 'ok' ? 'unavailable' : status;
    },
    visibleCriticalDeployments: (): DeploymentHealth[] => {
      const hidden = new Set(dismissed(kDismissedSidebarKey, activeId()));
      return Object.values(activeState().byDeployment)
        .map((health) => masked(activeId(), health))
        .filter((health) => health.status === 'critical' && !hidden.has(deploymentNoticeKey(health.deploymentId)));
    },
    visibleOrgCriticalFindings: (): HealthFinding[] => {
      const hidden = new Set(dismissed(kDismissedSidebarKey, activeId()));
      const seen = new Set<string>();
      return activeState().orgFindings.filter((finding) => {
        const key = orgNoticeKey(finding);
        if (finding.severity !== 'critical' || hidden.has(key) || seen.has(key)) return false;
        seen.add(key);
        return true;
      });
    },
    dismissCriticalDeployment: (id: string) => {
      const keys = dismissed(kDismissedSidebarKey, activeId());
      writeList(scoped(kDismissedSidebarKey, activeId()), [...new Set([...keys, deploymentNoticeKey(id)])]);
      store.active().setState({});
    },
    dismissOrgCriticalFinding: (finding: HealthFinding) => {
      const keys = dismissed(kDismissedSidebarKey, activeId());
      writeList(scoped(kDismissedSidebarKey, activeId()), [...new Set([...keys, orgNoticeKey(finding)])]);
      store.active().setState({});
    },
    refreshDeployment,
    detailErrorFor: (id: string): string | null => activeState().detailErrors[id] ?? null,
    // The deployment's warnings and critical findings, one group per notice key, dismissed ones left out.
    visibleDetailFindingGroups: (id: string): Array<{ key: string; finding: HealthFinding; count: number }> => {
      const health = activeState().byDeployment[id];
      if (health === undefined) return [];
      const hidden = new Set(dismissed(kDismissedDetailKey, activeId()));
      const groups = new Map<string, { key: string; finding: HealthFinding; count: number }>();
      for (const finding of masked(activeId(), health).findings) {
        const key = detailNoticeKey(id, finding);
        if (finding.severity === 'info' || hidden.has(key)) continue;
        const group = groups.get(key);
        if (group === undefined) groups.set(key, { key, finding, count: 1 });
        else group.count += 1;
      }
      return [...groups.values()];
    },
    dismissDetailFinding: (id: string, finding: HealthFinding) => {
      const keys = dismissed(kDismissedDetailKey, activeId());
      writeList(scoped(kDismissedDetailKey, activeId()), [...new Set([...keys, detailNoticeKey(id, finding)])]);
      store.active().setState({});
    },
    clear: () => {
      generation += 1;
      store.resetAll();
    },
  };
}

export type EmployeeHealth = ReturnType<typeof createEmployeeHealth>;
