// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { AccountsSection } from './AccountsSection';
import { avatarFileProblem, displayNameProblem, removalTexts } from './profileDialogs';
import { createProfileStore } from './profileStore';
import { memoryRegistry, profile } from './testProfiles';
import type { Profile } from './types';

describe('profile edit checks', () => {
  it.each([
    { name: 'a PNG of exactly 2 MB', type: 'image/png', size: 2_097_152, problem: null },
    { name: 'a WebP', type: 'image/webp', size: 10, problem: null },
    { name: 'a JPEG one byte too large', type: 'image/jpeg', size: 2_097_153, problem: 'Profile images must be 2 MB or smaller.' },
    { name: 'a GIF', type: 'image/gif', size: 10, problem: 'Choose a PNG, JPEG, or WebP image.' },
  ])('$name', ({ type, size, problem }) => {
    expect(avatarFileProblem({ type, size })).toBe(problem);
  });

  it.each([
    ['', 'Display name must not be blank.'],
    [' \t ', 'Display name must not be blank.'],
    [' Ana ', null],
  ])('display name %j', (name, problem) => {
    expect(displayNameProblem(name)).toBe(problem);
  });
});

describe('remove dialog texts', () => {
  it.each([
    {
      name: 'a precise session with one running agent',
      fields: { hasPreciseSession: true, activeSessions: 1 },
      intro: /^Tavro will revoke this device session, this profile’s agent leases/,
      sessions: '1 running agent session will be stopped.',
      outcome: /^Other workspace profiles stay signed in\./,
      confirm: 'Revoke session & remove',
    },
    {
      name: 'an older profile with three running agents',
      fields: { hasPreciseSession: false, activeSessions: 3 },
      intro: /^This profile predates precise device sessions\./,
      sessions: '3 running agent sessions will be stopped.',
      outcome: /^Other workspace profiles for this account will require sign-in again\./,
      confirm: 'Sign out everywhere & remove',
    },
  ])('$name', ({ fields, intro, sessions, outcome, confirm }) => {
    const texts = removalTexts(profile('p', fields));
    expect(texts.intro).toMatch(intro);
    expect(texts.sessions).toBe(sessions);
    expect(texts.outcome).toMatch(outcome);
    expect(texts.confirm).toBe(confirm);
    expect(texts.pending).toBeNull();
  });
});

let unmount: (() => Promise<void>) | undefined;
afterEach(async () => {
  await unmount?.();
  unmount = undefined;
});

async function setup(profiles: Profile[]) {
  const registry = memoryRegistry(profiles, profiles[0]!.id);
  const store = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
  await store.initialize();
  const listIdentityAudit = vi.fn(async () => [
    { ts: '2026-01-02T03:04:05Z', profileId: 'a', event: 'profile_switched', detail: 'foreground selected' },
    { ts: '2026-01-02T03:04:06Z', profileId: 'gone', event: 'profile_removed', detail: '' },
  ]);
  const view = await render(<AccountsSection store={store} onAddAccount={() => {}} listIdentityAudit={listIdentityAudit} />);
  unmount = view.unmount;
  const row = (id: string) => view.container.querySelector(`li[data-profile-id="${id}"]`)!;
  const button = (root: Element, text: string) =>
    [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === text);
  const click = async (element: HTMLElement | undefined) => {
    await act(async () => element!.click());
    await settle();
  };
  return { registry, store, container: view.container, row, button, click };
}

describe('accounts section', () => {
  it('offers Switch only for ready profiles other than the active one', async () => {
    const { row, button } = await setup([profile('a'), profile('b', { state: 'needs_reauth' }), profile('c')]);
    expect(button(row('a'), 'Switch')).toBeUndefined();
    expect(button(row('b'), 'Switch')?.disabled).toBe(true);
    expect(row('b').textContent).toContain('Sign-in required');
    expect(button(row('c'), 'Switch')?.disabled).toBe(false);
  });

  it('pins a profile and switches to another', async () => {
    const { registry, store, row, button, click } = await setup([profile('a'), profile('c')]);
    await click(button(row('c'), 'Pin'));
    expect(registry.service.update).toHaveBeenCalledWith({ id: 'c', pinned: true });
    expect(button(row('c'), 'Unpin')).toBeDefined();
    await click(button(row('c'), 'Switch'));
    expect(store.get().activeProfileId).toBe('c');
  });

  it('removes anyway a profile whose revocations are pending', async () => {
    const { registry, container, row, button, click } = await setup([profile('a'), profile('b', { pendingRevocation: true })]);
    await click(button(row('b'), 'Remove…'));
    const dialog = container.querySelector('[role="alertdialog"]')!;
    expect(dialog.textContent).toContain('A previous attempt could not confirm this profile’s revocations.');
    await click(button(dialog, 'Remove anyway'));
    expect(registry.service.removeFromDevice).toHaveBeenCalledWith('b', { removeAnyway: true });
    expect(container.querySelector('[role="alertdialog"]')).toBeNull();
    expect(container.querySelector('li[data-profile-id="b"]')).toBeNull();
  });

  it('lists identity activity with its owners', async () => {
    const { container, button, click } = await setup([profile('a', { displayName: 'Ana', orgName: 'Acme' })]);
    await click(button(container, 'View last 200'));
    const items = [...container.querySelectorAll('.identity-activity li')].map((li) => li.textContent);
    expect(items[0]).toContain('profile switched Ana · Acme foreground selected');
    expect(items[1]).toContain('profile removed Removed profile');
    await click(button(container, 'Hide'));
    expect(container.querySelector('.identity-activity')).toBeNull();
  });
});
