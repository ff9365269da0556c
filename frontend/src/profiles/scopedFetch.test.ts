// @vitest-environment happy-dom
import { QueryClient } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { createApiFetch } from '../api/apiFetch';
import { flush, scriptedGateway } from '../api/testGateway';
import { createGatewayFetch } from '../bridge/gatewayFetch';
import { createProfileStore } from './profileStore';
import { profileScopedFetch } from './scopedFetch';
import { memoryRegistry, profile } from './testProfiles';

const kBase = 'https://api.vendor.test';

describe('a profile switch while a request is in flight', () => {
  it('lands the answer on the profile that asked', async () => {
    const registry = memoryRegistry([profile('alpha'), profile('beta')], 'alpha');
    const store = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
    await store.initialize();
    const gateway = scriptedGateway();
    const proxied = createGatewayFetch({
      apiBaseUrl: kBase,
      activeProfileId: () => store.get().activeProfileId,
      invoke: gateway.invoke as never,
      listen: gateway.listen as never,
      randomId: gateway.randomId,
    });
    const apiFetch = createApiFetch({
      apiBase: kBase,
      send: (request) => proxied(request),
      auth: { refreshAccessToken: async () => false, getAccessToken: async () => null },
      stepUp: { requestApproval: async () => false },
    });
    const scoped = profileScopedFetch(() => store.requireActiveProfileId(), apiFetch);
    const cache = new QueryClient();
    const load = (path: string) =>
      scoped(path).then(async ({ profileId, response }) => {
        cache.setQueryData([profileId, 'projects'], await response.json());
        return profileId;
      });

    const first = load('/projects');
    await flush();
    await store.setActive('beta');
    expect(store.get().activeProfileId).toBe('beta');
    const second = load('/projects');
    await flush();

    // The backend answers the older request last.
    gateway.answer('req-2');
    gateway.chunk('req-2', '["beta project"]');
    gateway.send('req-2', 'end');
    gateway.answer('req-1');
    gateway.chunk('req-1', '["alpha project"]');
    gateway.send('req-1', 'end');

    expect(await Promise.all([first, second])).toEqual(['alpha', 'beta']);
    expect(gateway.started.map((request) => request.profileId)).toEqual(['alpha', 'beta']);
    expect(cache.getQueryData(['alpha', 'projects'])).toEqual(['alpha project']);
    expect(cache.getQueryData(['beta', 'projects'])).toEqual(['beta project']);
  });
});
