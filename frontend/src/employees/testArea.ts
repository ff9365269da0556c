// The employees area over a scripted vendor, as the screen tests build it: one profile, signed in,
// nothing stored, no notifications and no timers of its own.
import { act } from 'react';
import { vi } from 'vitest';
import { settle } from '../test/render';
import { createEmployeesArea, type EmployeesAreaDeps } from './area';
import { kTestApiBase, scriptedVendor, type Route } from './testVendor';

export function areaOver(routes: Route[], overrides: Partial<EmployeesAreaDeps> = {}) {
  const vendor = scriptedVendor(routes);
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: vi.fn(async () => undefined) as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    notify: vi.fn(async () => {}),
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
    ...overrides,
  });
  return { area, vendor };
}

export type AreaSetup = ReturnType<typeof areaOver>;

/** One managed deployment as the vendor lists it: Ada, running, its fields replaced by `extra`. */
export const deploymentItem = (extra: Record<string, unknown> = {}) => ({
  id: 'dep-1',
  skill_slug: 'ada',
  name: 'Ada',
  mode: 'job',
  status: 'running',
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  ...extra,
});

/** The buttons under `root` whose whole text is `name`. */
export const buttonsNamed = (root: ParentNode, name: string) =>
  [...root.querySelectorAll('button')].filter((candidate) => candidate.textContent === name) as HTMLButtonElement[];

export const buttonNamed = (root: ParentNode, name: string) => buttonsNamed(root, name)[0];

/** Clicks and lets the requests it starts answer. */
export async function clickAndSettle(target: HTMLElement | undefined | null) {
  await act(async () => target?.click());
  await settle();
  await settle();
}
