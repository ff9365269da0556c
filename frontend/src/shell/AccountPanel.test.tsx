// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { ServicesContext, createServices, type ShellServices } from './services';
import { memoryArea } from '../test/memoryArea';
import { render, settle } from '../test/render';
import { AccountPanel } from '../auth/AccountPanel';
import { createApiKeyService, statusOfRecord, kDesktopKeyScopes } from '../auth/apiKeys';

let services: ShellServices;
let unmount = async () => {};

beforeEach(() => {
  localStorage.clear();
  services = createServices({
    platform: 'non-mac',
    keybindingArea: memoryArea(),
    appearanceArea: memoryArea(),
    legacySettingsArea: memoryArea(),
    windowWidth: 1400,
    profileService: memoryRegistry([profile('a', { displayName: 'Ana Lima', email: 'ana@acme.test' })], 'a').service,
  });
  services.signIn = {
    ...services.signIn,
    signInWithPassword: vi.fn(async () => {}),
    verifyPasswordLogin: vi.fn(),
  };
  services.account = {
    ...services.account,
    completeSignIn: vi.fn(async () => {
      services.auth.store.setState({ isAuthenticated: true });
    }),
    keys: {
      ...services.account.keys,
      inspectDesktopApiKey: vi.fn(async () => statusOfRecord(null, kDesktopKeyScopes, false, 0)),
    },
    hostedMcp: { ...services.account.hostedMcp, hasHostedMcpSignIn: vi.fn(async () => false) },
  };
});

afterEach(async () => {
  await unmount();
});

// The sign-in action opens the panel on the form ("add-profile" when signed in); the account
// view is what the panel shows otherwise.
async function openPanel(signedIn: boolean, via: 'sign-in action' | 'panel' = 'panel') {
  await services.profiles.store.initialize();
  services.auth.store.setState({ isAuthenticated: signedIn });
  if (via === 'sign-in action') services.shell.getState().openAccount(signedIn);
  else services.shell.getState().openPanel('account');
  const rendered = await render(
    <ServicesContext.Provider value={services}>
      <AccountPanel />
    </ServicesContext.Provider>,
  );
  unmount = rendered.unmount;
  await settle();
  const container = rendered.container;
  const heading = () => container.querySelector('h2')?.textContent ?? null;
  const click = async (label: string) => {
    const target = [...container.querySelectorAll('button')].find((candidate) => candidate.textContent === label);
    if (target === undefined) throw new Error(`no button "${label}"`);
    await act(async () => target.click());
    await settle();
  };
  const type = async (selector: string, value: string) => {
    const input = container.querySelector(selector) as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  return { container, heading, click, type };
}

describe('the account panel', () => {
  it('signs in from the form, completes the shell’s sign-in and closes', async () => {
    const panel = await openPanel(false, 'sign-in action');
    expect(panel.heading()).toBe('Sign in to Tavro');
    await panel.type('input[type="email"]', 'ana@acme.test');
    await panel.type('input[type="password"]', 'secret');
    await act(async () => panel.container.querySelector('form')!.requestSubmit());
    await settle();
    expect(services.signIn.signInWithPassword).toHaveBeenCalledWith('ana@acme.test', 'secret');
    expect(services.account.completeSignIn).toHaveBeenCalledTimes(1);
    expect(services.shell.getState().panel).toBeNull();
  });

  it('shows the signed-in account with its API access and the hosted MCP offer', async () => {
    const panel = await openPanel(true);
    const view = panel.container.querySelector('[data-testid="account-view"]');
    expect(view?.textContent).toContain('Ana Lima');
    expect(panel.container.querySelector('[data-testid="api-access-settings"]')?.textContent).toContain('Not provisioned');
    expect(panel.container.querySelector('[data-testid="hosted-mcp-sign-in"]')).not.toBeNull();
    expect(services.account.hostedMcp.hasHostedMcpSignIn).toHaveBeenCalledWith('a');
  });

  it('reconnects the hosted gateway once after two quick repair presses, with one new key', async () => {
    expect(typeof services.account.reconnectGateway).toBe('function');
    const reconnectGateway = vi.fn(async () => {});
    const created: unknown[] = [];
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const keys = createApiKeyService({
      context: () => ({ profileId: 'a', organizationId: 'org-a' }),
      readSetting: async () => null,
      writeSetting: async () => {},
      request: async (method, path, body) => {
        if (method === 'GET') return { status: 200, body: { data: [] } };
        created.push(body);
        await held;
        return { status: 200, body: { data: { id: 'k-new', key_id: 'new', api_key: 'tavro_new_secret', name: 'Tavro Desktop', scopes: [...kDesktopKeyScopes], created_at: '2026-01-01T00:00:00Z' } } };
      },
    });
    services.account = { ...services.account, reconnectGateway, keys };
    const panel = await openPanel(true);
    const press = panel.container.querySelector<HTMLButtonElement>('[data-testid="repair-api-access"]')!;
    await act(async () => {
      press.click();
      press.click();
    });
    await act(async () => release());
    await settle();
    expect(created).toHaveLength(1);
    expect(reconnectGateway.mock.calls).toEqual([['a']]);
    expect(panel.container.textContent).toContain('API access repaired. Tavro MCP reconnected with the replacement key.');
  });

  it('adds another account in the verifying form and comes back to the account', async () => {
    const panel = await openPanel(true);
    await panel.click('Add another account');
    expect(panel.heading()).toBe('Add a Tavro account');
    await panel.click('Back to account');
    expect(panel.container.querySelector('[data-testid="account-view"]')).not.toBeNull();
  });

  it('opens straight on the verifying form from the sign-in action while signed in', async () => {
    const panel = await openPanel(true, 'sign-in action');
    expect(panel.heading()).toBe('Add a Tavro account');
    expect(panel.container.querySelector('[data-testid="account-view"]')).toBeNull();
  });
});
