// The local records of deleted employees (backend commands), always for the active profile.
import type { Invoke } from '../bridge/native';
import type { Employee } from './records';

export interface ArchivedEmployee {
  id: string;
  slug: string;
  name: string;
  mode: string;
  avatarSeed: string;
  archivedAt: string;
}

interface ArchivedRow {
  id: string;
  slug: string;
  name: string;
  mode: string;
  avatar_seed: string;
  archived_at: number;
}

export type EmployeeSnapshot = Pick<Employee, 'id' | 'slug' | 'name' | 'mode' | 'avatarSeed'>;

export interface ArchivedEmployeeService {
  archive: (employee: EmployeeSnapshot) => Promise<void>;
  list: () => Promise<ArchivedEmployee[]>;
  remove: (id: string) => Promise<void>;
  cascadeDeleteChats: (employeeId: string) => Promise<void>;
}

export function fromArchivedRow(row: ArchivedRow): ArchivedEmployee {
  return { id: row.id, slug: row.slug, name: row.name, mode: row.mode, avatarSeed: row.avatar_seed, archivedAt: new Date(row.archived_at).toISOString() };
}

export function createArchivedEmployeeService(deps: { invoke: Invoke; requireActiveProfileId: () => string; now?: () => number }): ArchivedEmployeeService {
  const now = deps.now ?? (() => Date.now());
  return {
    archive: async (employee) => {
      await deps.invoke('archive_employee', {
        profileId: deps.requireActiveProfileId(),
        id: employee.id,
        slug: employee.slug,
        name: employee.name,
        mode: employee.mode,
        avatarSeed: employee.avatarSeed,
        archivedAt: now(),
      });
    },
    list: async () => {
      const rows = await deps.invoke<ArchivedRow[]>('list_archived_employees', { profileId: deps.requireActiveProfileId() });
      return (Array.isArray(rows) ? rows : []).map(fromArchivedRow);
    },
    remove: async (id) => {
      await deps.invoke('delete_archived_employee', { profileId: deps.requireActiveProfileId(), id });
    },
    cascadeDeleteChats: async (employeeId) => {
      await deps.invoke('delete_conversations_by_employee', { profileId: deps.requireActiveProfileId(), employeeId });
    },
  };
}
