import { describe, expect, it } from 'vitest';
import { mountRuns, policyAllowsTavro, type RunsArea } from './area';

function fakeArea() {
  const calls: string[] = [];
  let release: () => void = () => undefined;
  const area = {
    store: {
      ensureEventSubscription: async () => {
        calls.push('subscribe');
        return () => undefined;
      },
      hydrateLatest: () => {
        calls.push('hydrateLatest');
        return new Promise<void>((resolve) => (release = resolve));
      },
    },
    dispatcher: { start: () => void calls.push('start'), stop: () => void calls.push('stop') },
  } as unknown as RunsArea;
  return { area, calls, hydrated: () => release() };
}

describe('the shell wiring', () => {
  it('loads the latest mission of each active profile before the runner starts, and stops without one', async () => {
    const { area, calls, hydrated } = fakeArea();
    const profile = { id: null as string | null };
    const listeners = new Set<() => void>();
    const change = (id: string | null) => {
      profile.id = id;
      for (const listener of listeners) listener();
    };
    const unmount = mountRuns(area, {
      activeProfileId: () => profile.id,
      onActiveProfileChange: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    });
    expect(calls).toEqual(['subscribe', 'stop']);
    change('p1');
    expect(calls.at(-1)).toBe('hydrateLatest');
    hydrated();
    await Promise.resolve();
    await Promise.resolve();
    expect(calls.at(-1)).toBe('start');
    change(null);
    expect(calls.at(-1)).toBe('stop');
    unmount();
    expect(calls.at(-1)).toBe('stop');
    expect(listeners.size).toBe(0);
  });
});

describe('the hosted fallback policy', () => {
  it.each([
    [null, true],
    [{}, true],
    [{ mode: 'private_org_agent' }, false],
    [{ allow_tavro_agent: false }, false],
    [{ disable_tavro_models: true }, false],
    [{ allow_tavro_agent: true, disable_tavro_models: false }, true],
  ])('%j allows the hosted models: %s', (policy, allowed) => {
    expect(policyAllowsTavro(policy)).toBe(allowed);
  });
});
