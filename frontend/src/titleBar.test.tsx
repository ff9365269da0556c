// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { profile } from './profiles/testProfiles';
import type { ShellServices } from './shell/services';
import { quietConsole, renderApp } from './testApp';

let services: ShellServices;
let unmount = async () => {};

beforeEach(async () => {
  localStorage.clear();
  quietConsole();
  ({ services, unmount } = await renderApp());
});

afterEach(async () => {
  await unmount();
});

// What the title bar shows of the account: the profile switcher's chip, the "Sign In" button.
function accountControls(): string[] {
  const bar = document.querySelector('.title-bar')!;
  const shown: string[] = [];
  if (bar.querySelector('.profile-switcher-button') !== null) shown.push('chip');
  if ([...bar.querySelectorAll('button')].some((button) => button.textContent === 'Sign In')) shown.push('Sign In');
  return shown;
}

async function set(state: { signedIn: boolean; activeProfile: boolean; accountPanel?: boolean }) {
  const active = profile('p1', { displayName: 'Ada', orgName: 'Acme' });
  await act(async () => {
    services.profiles.store.store.setState({ profiles: [active], activeProfileId: state.activeProfile ? active.id : null, initialized: true });
    services.auth.store.setState({ isAuthenticated: state.signedIn });
    if (state.accountPanel === true) services.shell.getState().openPanel('account');
  });
}

describe('the title bar', () => {
  it.each([
    // A session that ended, or a registry read before its tokens, leaves a profile active.
    ['signed out with a profile still active', { signedIn: false, activeProfile: true }, ['chip']],
    ['signed out with no profile', { signedIn: false, activeProfile: false }, ['Sign In']],
    ['signed in with its profile', { signedIn: true, activeProfile: true }, ['chip']],
    ['signed in before the profiles are read', { signedIn: true, activeProfile: false }, []],
    // The sign-in's profile is active a moment before the window counts as signed in.
    ['signing in from the account panel', { signedIn: false, activeProfile: true, accountPanel: true }, ['Sign In']],
    ['signed in with the account panel open', { signedIn: true, activeProfile: true, accountPanel: true }, ['chip']],
  ])('shows one account control when %s', async (_name, state, expected) => {
    await set(state);
    expect(accountControls()).toEqual(expected);
  });

  it('follows the profile and sign-in stores as they change', async () => {
    await set({ signedIn: true, activeProfile: false });
    expect(accountControls()).toEqual([]);
    await act(async () => services.profiles.store.store.setState({ activeProfileId: 'p1' }));
    expect(accountControls()).toEqual(['chip']);
    await act(async () => services.profiles.store.store.setState({ profiles: [], activeProfileId: null }));
    await act(async () => services.auth.store.setState({ isAuthenticated: false }));
    expect(accountControls()).toEqual(['Sign In']);
  });
});

describe('the window', () => {
  it('offers the Meetings button, which opens and closes the meetings panel', async () => {
    await set({ signedIn: true, activeProfile: true });
    const labels = [...document.querySelectorAll('.title-bar button')].map((button) => button.getAttribute('aria-label'));
    expect(labels).toContain('Settings');
    const button = document.querySelector<HTMLButtonElement>('.title-bar button[aria-label="Meetings"]');
    // Named for assistive tech; its hint is the frame's tooltip, never a native title the toolkit draws.
    expect(button?.getAttribute('title')).toBeNull();
    await act(async () => button?.click());
    expect(services.shell.getState().panel).toBe('meetings');
    await act(async () => button?.click());
    expect(services.shell.getState().panel).toBeNull();
  });

  it('has one top heading, naming what the main area shows', async () => {
    await set({ signedIn: true, activeProfile: true });
    const names = () => [...document.querySelectorAll('h1')].map((heading) => heading.textContent);
    // The window starts on a new chat.
    const shown = names();
    expect(shown).toHaveLength(1);
    expect(shown[0]).toBe(services.threads.getState().threads.find((thread) => thread.id === services.threads.getState().activeThreadId)?.title);
    await act(async () => services.shell.getState().openPanel('settings'));
    expect(names()).toEqual(['Settings']);
    await act(async () => services.shell.getState().closePanel());
    expect(names()).toEqual(shown);
  });
});
