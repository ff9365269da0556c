// What the message screens keep past their own life (finished renders, row heights, list
// positions, and what each screen adds, such as unsent texts) belongs to the signed-in user: a
// sign-out, a switch to another profile and a profile's removal drop all of it.
import { useEffect } from 'react';
import { registerProfileReset } from '../../core/profileScopedStore';
import { forgetAllListPositions } from './listPositions';
import { keptRenders } from './useMarkdownWorker';

const extras = new Set<() => void>();

// A screen's own kept state joins the same forgetting (the virtual list's row heights too: the
// screens that load it add them).
export function alsoForget(forget: () => void): void {
  extras.add(forget);
}

export function forgetKeptViews(): void {
  keptRenders.clear();
  forgetAllListPositions();
  for (const forget of extras) forget();
}

interface Watched<S> {
  getState: () => S;
  subscribe: (listener: (state: S, previous: S) => void) => () => void;
}

export interface SessionStores {
  auth: { store: Watched<{ isAuthenticated: boolean }> };
  profiles: { store: { store: Watched<{ activeProfileId: string | null }> } };
}

const watching = new WeakSet<object>();

// Watches the page's sign-in and profiles; answers how to stop.
export function forgetOnSessionEnd(stores: SessionStores): () => void {
  const signedOut = stores.auth.store.subscribe((state, previous) => {
    if (previous.isAuthenticated && !state.isAuthenticated) forgetKeptViews();
  });
  const switched = stores.profiles.store.store.subscribe((state, previous) => {
    if (previous.activeProfileId !== null && state.activeProfileId !== previous.activeProfileId) forgetKeptViews();
  });
  const removed = registerProfileReset({ reset: () => forgetKeptViews(), resetAll: () => forgetKeptViews() });
  return () => {
    signedOut();
    switched();
    removed();
  };
}

export const isSessionStores = (services: object | null): services is SessionStores => {
  const fields = services as Partial<Record<'auth' | 'profiles', { store?: unknown }>> | null;
  return typeof fields?.auth?.store === 'object' && typeof (fields.profiles?.store as { store?: unknown } | undefined)?.store === 'object';
};

// Called by each screen that keeps views with the page's services: the first one on a page starts
// the watch, which lasts the page's life (nothing is kept before a screen has shown).
export function useForgetOnSessionEnd(services: object | null): void {
  useEffect(() => {
    if (services === null || watching.has(services) || !isSessionStores(services)) return;
    watching.add(services);
    forgetOnSessionEnd(services);
  }, [services]);
}
