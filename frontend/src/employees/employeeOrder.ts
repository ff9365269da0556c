// The roster's saved display order in local storage, one key per profile.
import type { Employee } from './records';

export const kOrderKey = 'tavro:employeeOrder';

export interface KeyValueStorage {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

const orderKey = (profileId: string | null) => (profileId === null ? kOrderKey : `${kOrderKey}:${profileId}`);

function parseOrder(raw: string | null): string[] {
  if (raw === null) return [];
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

// The profile's saved order. The older unscoped key moves to the profile's key on the first read,
// but only while at most one profile exists: with several, nobody knows whose order it was.
export function readOrder(storage: KeyValueStorage, profileId: string | null, profileCount: number): string[] {
  try {
    const own = storage.getItem(orderKey(profileId));
    if (own !== null || profileId === null || profileCount > 1) return parseOrder(own);
    const older = storage.getItem(kOrderKey);
    if (older === null) return [];
    storage.setItem(orderKey(profileId), older);
    storage.removeItem(kOrderKey);
    return parseOrder(older);
  } catch {
    return [];
  }
}

export function saveOrder(storage: KeyValueStorage, profileId: string | null, ids: string[]): void {
  try {
    storage.setItem(orderKey(profileId), JSON.stringify(ids));
  } catch {
    // A full or blocked storage keeps the old order; the roster still shows.
  }
}

// Saved ids first in their order, then the rest by name; no saved order keeps the server's.
export function sortByOrder(employees: Employee[], order: string[]): Employee[] {
  if (order.length === 0) return [...employees];
  const rank = new Map(order.map((id, index) => [id, index]));
  const placed = employees.filter((employee) => rank.has(employee.id)).sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
  const rest = employees.filter((employee) => !rank.has(employee.id)).sort((a, b) => a.name.localeCompare(b.name));
  return [...placed, ...rest];
}
