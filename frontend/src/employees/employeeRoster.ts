// `employeeRoster`: per profile, the organization's employees in display order, their loaded
// details and the locally archived employees. Every load carries the module generation: a load
// started before `clear` finds it raised and writes nothing.
import { createProfileScopedStore, profileKey, type ProfileScopedStore } from '../core/profileScopedStore';
import type { ArchivedEmployee, ArchivedEmployeeService, EmployeeSnapshot } from './archivedEmployees';
import { readOrder, saveOrder, sortByOrder, type KeyValueStorage } from './employeeOrder';
import type { EmployeeApi, EmployeeDetail } from './employeeService';
import type { Employee, EmployeeStatus } from './records';

export interface RosterState {
  employees: Employee[];
  archived: ArchivedEmployee[];
  details: Record<string, EmployeeDetail>;
  detailErrors: Record<string, string>;
  loading: boolean;
  error: string | null;
  lastLoadedAt: number | null;
}

const initial = (): RosterState => ({ employees: [], archived: [], details: {}, detailErrors: {}, loading: false, error: null, lastLoadedAt: null });

export interface RosterDeps {
  service: Pick<EmployeeApi, 'list' | 'get' | 'remove'>;
  archive: ArchivedEmployeeService;
  activeProfileId: () => string | null;
  profileCount: () => number;
  storage: KeyValueStorage;
  // The cloud chat synchronisation, started after each successful load; stops when `isCurrent` turns false.
  syncChats?: (employees: Employee[], isCurrent: () => boolean) => Promise<void>;
  // Forgets the chat store's cached messages of an employee's chats after they were deleted.
  forgetChats?: (employeeId: string) => void;
  now?: () => number;
  log?: (message: string, error: unknown) => void;
}

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));
const sameJson = (a: unknown[], b: unknown[]) => a.length === b.length && a.every((item, index) => JSON.stringify(item) === JSON.stringify(b[index]));

export function createEmployeeRoster(deps: RosterDeps) {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? ((message, error) => console.warn(message, error));
  let generation = 0;
  // Raised by every local change of the archived rows: a list read before it is stale (a refresh
  // that read the rows between a delete's archive and its wipe would bring the wiped row back).
  let archivedChanges = 0;
  const store: ProfileScopedStore<RosterState> = createProfileScopedStore(initial, deps.activeProfileId);
  const active = () => store.active();
  const orderProfile = () => deps.activeProfileId();
  const persistOrder = (profileId: string | null, employees: Employee[]) => saveOrder(deps.storage, profileId, employees.map((employee) => employee.id));

  // Answers whether the deployments were read.
  async function refresh({ background = false }: { background?: boolean } = {}): Promise<boolean> {
    const started = generation;
    const profileId = deps.activeProfileId();
    const slot = store.forProfile(profileId);
    const current = () => generation === started;
    if (!background) slot.setState({ loading: true, error: null });
    const archivedBefore = archivedChanges;
    try {
      const [listed, archived] = await Promise.allSettled([deps.service.list(), deps.archive.list()]);
      if (!current()) return false;
      const loadedBefore = slot.state.lastLoadedAt !== null;
      if (listed.status === 'rejected') {
        if (!(background && loadedBefore)) slot.setState({ error: errorMessage(listed.reason) });
        return false;
      }
      const sorted = sortByOrder(listed.value, readOrder(deps.storage, profileId, deps.profileCount()));
      const changed = !sameJson(sorted, slot.state.employees);
      if (changed) slot.setState({ employees: sorted });
      if (archived.status === 'fulfilled') {
        if (archivedBefore === archivedChanges && !sameJson(archived.value, slot.state.archived)) slot.setState({ archived: archived.value });
      } else {
        log('Failed to load archived employees:', archived.reason);
        if (!background) slot.setState({ archived: [] });
      }
      if (!background) slot.setState({ error: null });
      if (!(background && loadedBefore)) slot.setState({ lastLoadedAt: now() });
      if (changed) persistOrder(profileId, sorted);
      deps.syncChats?.(sorted, current).catch((error: unknown) => log('Failed to sync cloud employee chats:', error));
      return true;
    } finally {
      if (!background && current()) slot.setState({ loading: false });
    }
  }

  function clear(): void {
    generation += 1;
    store.resetAll();
  }

  async function loadArchived(): Promise<void> {
    const started = generation;
    const archivedBefore = archivedChanges;
    const slot = active();
    try {
      const archived = await deps.archive.list();
      if (generation === started && archivedBefore === archivedChanges) slot.setState({ archived });
    } catch (error) {
      log('Failed to load archived employees:', error);
    }
  }

  function addArchived(record: ArchivedEmployee): void {
    archivedChanges += 1;
    active().setState((state) => ({ archived: [record, ...state.archived.filter((item) => item.id !== record.id)] }));
  }

  function removeArchived(id: string): void {
    archivedChanges += 1;
    active().setState((state) => ({ archived: state.archived.filter((item) => item.id !== id) }));
  }

  async function loadDetail(id: string): Promise<EmployeeDetail | null> {
    const started = generation;
    const slot = active();
    try {
      const detail = await deps.service.get(id);
      if (generation !== started) return detail;
      const detailErrors = { ...slot.state.detailErrors };
      delete detailErrors[id];
      slot.setState((state) => ({
        details: { ...state.details, [id]: detail },
        detailErrors,
        employees: state.employees.map((employee) => (employee.id === id ? { ...employee, ...pickEmployee(detail) } : employee)),
      }));
      return detail;
    } catch (error) {
      if (generation === started) slot.setState((state) => ({ detailErrors: { ...state.detailErrors, [id]: errorMessage(error) } }));
      return null;
    }
  }

  function upsert(employee: Employee): void {
    const slot = active();
    const exists = slot.state.employees.some((item) => item.id === employee.id);
    const next = exists
      ? slot.state.employees.map((item) => (item.id === employee.id ? { ...item, ...employee } : item))
      : sortByOrder([...slot.state.employees, employee], readOrder(deps.storage, orderProfile(), deps.profileCount()));
    slot.setState({ employees: next });
    persistOrder(orderProfile(), next);
  }

  function remove(id: string): void {
    const slot = active();
    const details = { ...slot.state.details };
    const detailErrors = { ...slot.state.detailErrors };
    delete details[id];
    delete detailErrors[id];
    const employees = slot.state.employees.filter((employee) => employee.id !== id);
    slot.setState({ employees, details, detailErrors });
    persistOrder(orderProfile(), employees);
  }

  function setStatus(id: string, status: EmployeeStatus): void {
    active().setState((state) => ({ employees: state.employees.map((employee) => (employee.id === id ? { ...employee, status } : employee)) }));
  }

  function reorder(id: string, targetId: string, place: 'before' | 'after'): void {
    const slot = active();
    const moving = slot.state.employees.find((employee) => employee.id === id);
    if (moving === undefined || id === targetId || !slot.state.employees.some((employee) => employee.id === targetId)) return;
    const rest = slot.state.employees.filter((employee) => employee.id !== id);
    const at = rest.findIndex((employee) => employee.id === targetId) + (place === 'after' ? 1 : 0);
    const employees = [...rest.slice(0, at), moving, ...rest.slice(at)];
    slot.setState({ employees });
    persistOrder(orderProfile(), employees);
  }

  function snapshotOf(id: string): EmployeeSnapshot | null {
    const state = active().state;
    const found = state.employees.find((employee) => employee.id === id) ?? state.details[id];
    if (found === undefined) return null;
    return { id: found.id, slug: found.slug, name: found.name, mode: found.mode, avatarSeed: found.avatarSeed };
  }

  // The detail screen's "Delete": archive, then the deployment (a failed deletion removes the archived
  // row again, so no archived row stands for an employee that still runs), and only then, when asked,
  // the chats and the archived row. A failed wipe keeps the archived row, from which "Remove
  // permanently" finishes it; the answer says whether the chats were kept that way.
  async function deleteEmployee(id: string, { wipeChats }: { wipeChats: boolean }): Promise<{ chatsKept: boolean }> {
    const snapshot = snapshotOf(id);
    if (snapshot === null) throw new Error(`Employee ${id} not found`);
    archivedChanges += 1;
    await deps.archive.archive(snapshot);
    try {
      await deps.service.remove(id);
    } catch (error) {
      await deps.archive.remove(id).catch((rollback: unknown) => log('Failed to roll back archived employee snapshot', rollback));
      // A refresh may have listed the row while it stood.
      removeArchived(id);
      throw error;
    }
    const archived = { ...snapshot, archivedAt: new Date(now()).toISOString() };
    let chatsKept = wipeChats;
    if (wipeChats) {
      try {
        await deps.archive.cascadeDeleteChats(id);
        deps.forgetChats?.(id);
        await deps.archive.remove(id);
        chatsKept = false;
      } catch (error) {
        log('Failed to remove the chats of a deleted employee', error);
      }
    }
    if (!wipeChats || chatsKept) addArchived(archived);
    else removeArchived(id);
    remove(id);
    return { chatsKept };
  }

  // The archived view's "Remove permanently": its chats, then its row; nothing is undone on failure.
  async function removePermanently(id: string): Promise<void> {
    await deps.archive.cascadeDeleteChats(id);
    deps.forgetChats?.(id);
    await deps.archive.remove(id);
    removeArchived(id);
  }

  const stateFor = (profileId?: string | null) => (profileId === undefined ? active().state : store.forProfile(profileId).state);

  return {
    view: store.view,
    refresh,
    clear,
    loadArchived,
    addArchived,
    removeArchived,
    loadDetail,
    upsert,
    remove,
    setStatus,
    reorder,
    deleteEmployee,
    removePermanently,
    employees: () => active().state.employees,
    archived: () => active().state.archived,
    byId: (id: string) => active().state.employees.find((employee) => employee.id === id),
    bySlug: (slug: string) => active().state.employees.find((employee) => employee.slug === slug),
    archivedById: (id: string) => active().state.archived.find((employee) => employee.id === id),
    detail: (id: string) => active().state.details[id],
    detailError: (id: string) => active().state.detailErrors[id],
    rosterLoaded: (profileId?: string | null) => stateFor(profileId).lastLoadedAt !== null,
    isOnRoster: (id: string, profileId?: string | null) => stateFor(profileId).employees.some((employee) => employee.id === id),
    isPlatformManaged: (id: string, profileId?: string | null) => stateFor(profileId).employees.find((employee) => employee.id === id)?.platformManaged === true,
    profileKey: () => profileKey(deps.activeProfileId()),
  };
}

function pickEmployee(detail: EmployeeDetail): Partial<Employee> {
  const { id, slug, name, mode, status, desiredLifecycle, cronSchedule, cronTimezone, avatarSeed, createdAt, updatedAt, platformManaged, modelPolicy, modelId, endpointUrl, activeRevisionId, errorMessage, runKinds, organizationId } = detail;
  return { id, slug, name, mode, status, desiredLifecycle, cronSchedule, cronTimezone, avatarSeed, createdAt, updatedAt, platformManaged, modelPolicy, modelId, endpointUrl, activeRevisionId, errorMessage, runKinds, organizationId };
}

export type EmployeeRoster = ReturnType<typeof createEmployeeRoster>;
