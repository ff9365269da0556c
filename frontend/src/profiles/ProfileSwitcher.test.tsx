// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle, tooltipText } from '../test/render';
import { createProfileStore } from './profileStore';
import { createSwitcherUi, ProfileSwitcher } from './ProfileSwitcher';
import { memoryRegistry, profile } from './testProfiles';
import type { Profile } from './types';

const kList: Profile[] = [
  profile('a', { pinned: true, displayName: 'Ana Lima', orgName: 'Acme' }),
  profile('b', { displayName: 'Bo Chen', orgName: 'Globex', state: 'needs_reauth' }),
  profile('c', { displayName: 'Cy Diaz', orgName: 'Initech', state: 'provisioning' }),
];

let unmount: (() => Promise<void>) | undefined;
afterEach(async () => {
  await unmount?.();
  unmount = undefined;
});

async function setup(profiles: Profile[] = kList, activeId: string | null = 'a') {
  const registry = memoryRegistry(profiles, activeId);
  const store = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
  await store.initialize();
  const ui = createSwitcherUi();
  const onAddAccount = vi.fn();
  const view = await render(
    <ProfileSwitcher profiles={store} ui={ui} onAddAccount={onAddAccount} onManageAccounts={() => {}} />,
  );
  unmount = view.unmount;
  const { container } = view;
  const open = async () => {
    await act(async () => container.querySelector<HTMLButtonElement>('.profile-switcher-button')!.click());
  };
  const rows = () =>
    [...container.querySelectorAll<HTMLElement>('[role="option"]')].map((row) => ({
      id: row.dataset.profileId,
      disabled: row.getAttribute('aria-disabled') === 'true',
      text: row.textContent,
    }));
  const search = async (text: string) => {
    const field = container.querySelector<HTMLInputElement>('input[type="search"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  return { registry, store, ui, container, open, rows, search, onAddAccount };
}

describe('profile switcher', () => {
  it('shows nothing while no profile is active', async () => {
    const { container } = await setup(kList, null);
    expect(container.innerHTML).toBe('');
  });

  it('lists pinned and recent profiles with their badges and marks the active one', async () => {
    const { container, open, rows } = await setup();
    const button = container.querySelector<HTMLButtonElement>('.profile-switcher-button')!;
    expect(button.hasAttribute('title')).toBe(false);
    expect(await tooltipText(button)).toBe('Ana Lima · Acme');
    await open();
    const list = container.querySelector('[role="listbox"]')!;
    expect(list.getAttribute('aria-label')).toBe('Account and workspace profiles');
    expect(document.activeElement?.getAttribute('placeholder')).toBe('Search name, email, or workspace');
    expect([...list.querySelectorAll('[role="group"]')].map((group) => group.getAttribute('aria-label'))).toEqual([
      'Pinned',
      'Recent',
    ]);
    expect(rows()).toEqual([
      expect.objectContaining({ id: 'a', disabled: false }),
      expect.objectContaining({ id: 'b', disabled: false, text: expect.stringContaining('Sign in') }),
      expect.objectContaining({ id: 'c', disabled: true, text: expect.stringContaining('Setting up') }),
    ]);
    expect(list.querySelector('[data-profile-id="a"] [aria-label="Active profile"]')).not.toBeNull();
    expect(rows()[1]!.text).toContain('b@example.test · Globex');
  });

  it('narrows by search and says when nothing matches', async () => {
    const { container, open, rows, search } = await setup();
    await open();
    await search('GLOBEX');
    expect(rows().map((row) => row.id)).toEqual(['b']);
    expect(container.querySelector('[role="group"][aria-label="Pinned"]')).toBeNull();
    await search('nobody');
    expect(rows()).toEqual([]);
    expect(container.textContent).toContain('No matching accounts or workspaces');
  });

  it('switches to the chosen profile and closes the list', async () => {
    const { container, registry, store, ui, open } = await setup();
    await open();
    await act(async () => container.querySelector<HTMLButtonElement>('[data-profile-id="b"]')!.click());
    await settle();
    expect(registry.service.setActive).toHaveBeenCalledWith('b');
    expect(store.get().activeProfileId).toBe('b');
    expect(ui.getState().open).toBe(false);
    expect(await tooltipText(container.querySelector('.profile-switcher-button')!)).toBe('Bo Chen · Globex');
  });

  it('moves over the rows from the search field by the arrows, skips a disabled row and switches on Enter', async () => {
    const { container, registry, store, open } = await setup();
    await open();
    const field = container.querySelector<HTMLInputElement>('input[type="search"]')!;
    const activeRow = () => document.getElementById(field.getAttribute('aria-activedescendant') ?? '')?.dataset.profileId;
    await pressKey(field, { key: 'ArrowDown' });
    await pressKey(field, { key: 'ArrowDown' });
    expect(activeRow()).toBe('b');
    // Cy Diaz is still being set up: the arrows pass it by.
    await pressKey(field, { key: 'ArrowDown' });
    expect(activeRow()).toBe('b');
    await pressKey(field, { key: 'Enter' });
    await settle();
    expect(registry.service.setActive).toHaveBeenCalledWith('b');
    expect(store.get().activeProfileId).toBe('b');
  });

  it('keeps the list open with the message when a switch fails', async () => {
    const { container, registry, ui, open } = await setup();
    registry.service.setActive.mockRejectedValueOnce('Profile cannot become active while it is removing');
    await open();
    await act(async () => container.querySelector<HTMLButtonElement>('[data-profile-id="b"]')!.click());
    await settle();
    expect(ui.getState().open).toBe(true);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      'Profile cannot become active while it is removing',
    );
  });

  it('closes on Escape and when the active profile is chosen, without switching', async () => {
    const { container, registry, ui, open } = await setup();
    await open();
    await pressKey(document, { key: 'Escape' });
    expect(ui.getState().open).toBe(false);
    await open();
    await act(async () => container.querySelector<HTMLButtonElement>('[data-profile-id="a"]')!.click());
    expect(ui.getState().open).toBe(false);
    expect(registry.service.setActive).not.toHaveBeenCalled();
  });

  it('stays open for a press in its list and closes for one outside it', async () => {
    const { container, ui, open } = await setup();
    await open();
    // The outside-press listener is attached a tick after opening.
    await settle();
    const press = (target: Element) => act(async () => void target.dispatchEvent(new Event('pointerdown', { bubbles: true })));
    await press(container.querySelector('input[type="search"]')!);
    expect(ui.getState().open).toBe(true);
    await press(document.body);
    expect(ui.getState().open).toBe(false);
  });
});
