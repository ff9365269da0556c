// @vitest-environment happy-dom
// Where the page's vendor client sends a request inside the desktop: the vendor origin through
// the backend's gateway, every other origin through the shell's allow-listed HTTP client.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeDesktop, type FakeDesktop } from '../test/fakeDesktop';
import { configureApiRuntime, apiFetch } from '../api/apiFetch';
import { vendorRequest } from './area';
import { kVendorApiBase } from '../api/apiBase';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('../bridge/native', async () => (await import('../test/fakeDesktop')).fakeDesktopModule(desktop));

afterEach(() => {
  vi.unstubAllGlobals();
});

function shellWithHttpClient() {
  const fake = createFakeDesktop();
  desktop.current = fake;
  fake.vendor = () => ({ status: 200, body: { data: 'from the vendor' } });
  const chunks = [btoa('from the shell'), null];
  fake.handlers.set('plugin:http|fetch', () => 7);
  fake.handlers.set('plugin:http|fetch_send', () => ({ status: 200, statusText: 'OK', url: 'https://status.example.test/x', headers: [], rid: 7 }));
  fake.handlers.set('plugin:http|fetch_read_body', () => chunks.shift() ?? null);
  fake.handlers.set('plugin:http|fetch_cancel_body', () => null);
  const pageFetch = vi.fn(async () => new Response('from the web view'));
  vi.stubGlobal('fetch', pageFetch);
  return { fake, pageFetch };
}

describe('apiFetch inside the desktop', () => {
  it('sends another origin through the shell client, never the web view', async () => {
    const { fake, pageFetch } = shellWithHttpClient();
    const response = await apiFetch('https://status.example.test/x');
    expect(await response.text()).toBe('from the shell');
    expect(fake.calls('plugin:http|fetch')[0]?.[1]).toMatchObject({ clientConfig: { url: 'https://status.example.test/x' } });
    expect(pageFetch).not.toHaveBeenCalled();
  });

  it('sends the vendor origin through the backend gateway', async () => {
    const { fake, pageFetch } = shellWithHttpClient();
    const response = await apiFetch(`${kVendorApiBase}/auth/me`);
    expect(await response.json()).toEqual({ data: 'from the vendor' });
    expect(fake.requestsTo('/auth/me')).toHaveLength(1);
    expect(fake.calls('plugin:http|fetch')).toEqual([]);
    expect(pageFetch).not.toHaveBeenCalled();
  });
});

describe('a vendor call that names its profile', () => {
  it('is carried with that profile’s credentials while another profile is active', async () => {
    const { fake } = shellWithHttpClient();
    configureApiRuntime({ activeProfileId: () => 'p2' });
    await vendorRequest('POST', '/organizations/org-1/api-keys', { name: 'k' }, 'p1');
    await vendorRequest('GET', '/organizations/org-2/api-keys');
    const [named, unnamed] = fake.vendorRequests;
    expect(named).toMatchObject({ profileId: 'p1', json: { name: 'k' } });
    expect(Object.keys(named!.headers)).not.toContain('x-tavro-scoped-profile');
    expect(unnamed).toMatchObject({ profileId: 'p2' });
  });
});
