// @vitest-environment happy-dom
// The root view inside the desktop, against a fake backend whose vendor calls go through the
// gateway bridge: the organization step-up, the boot session check and the sign-in transitions.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiFetch } from './api/apiFetch';
import { profile } from './profiles/testProfiles';
import { createQueryClient } from './shell/queryClient';
import type { ShellServices } from './shell/services';
import { kSignedInLog, kSignedOutLog } from './shell/signInTransitions';
import { createFakeDesktop, type FakeDesktop, type VendorAnswer, type VendorRequest } from './test/fakeDesktop';
import { settle } from './test/render';
import { renderApp } from './testApp';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('./bridge/native', async () => (await import('./test/fakeDesktop')).fakeDesktopModule(desktop));

interface Account {
  id: string;
  email: string;
  name: string;
  password: string;
}
const kAna: Account = { id: 'user-ana', email: 'ana@acme.test', name: 'Ana Lima', password: 'pw-ana' };
const kBo: Account = { id: 'user-bo', email: 'bo@globex.test', name: 'Bo Chen', password: 'pw-bo' };

let services: ShellServices;
let unmount = async () => {};
let fake: FakeDesktop;
// The vendor's sessions: access token → account. Routes a test adds answer before the defaults.
let sessions: Map<string, Account>;
let routes: ((request: VendorRequest) => VendorAnswer | Promise<VendorAnswer> | undefined)[];

function standardVendor(request: VendorRequest): VendorAnswer | Promise<VendorAnswer> {
  for (const route of routes) {
    const answer = route(request);
    if (answer !== undefined) return answer;
  }
  if (request.path === '/auth/login') {
    const { email, password } = request.json as { email: string; password: string };
    const account = [kAna, kBo].find((candidate) => candidate.email === email && candidate.password === password);
    if (account === undefined) return { status: 401, body: { error: 'invalid_credentials', message: 'Invalid email or password' } };
    const token = `access-${account.id}-${sessions.size}`;
    sessions.set(token, account);
    return {
      status: 200,
      body: { data: { access_token: token, refresh_token: `refresh-${token}`, user: { id: account.id, email: account.email } } },
    };
  }
  const account = sessions.get(fake.bearer(request.profileId) ?? '');
  if (account === undefined) return { status: 401, body: { error: 'unauthorized' } };
  if (request.path === '/auth/me') return { status: 200, body: { data: { id: account.id, email: account.email, name: account.name } } };
  return { status: 404, body: { error: 'not found' } };
}

async function start(setup: () => void = () => {}) {
  fake = createFakeDesktop();
  desktop.current = fake;
  fake.vendor = standardVendor;
  fake.handlers.set('refresh_session', () => false);
  setup();
  ({ services, unmount } = await renderApp());
}

beforeEach(() => {
  localStorage.clear();
  sessions = new Map();
  routes = [];
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(async () => {
  await unmount();
  unmount = async () => {};
  vi.restoreAllMocks();
});

const dialog = (label: string) =>
  [...document.querySelectorAll<HTMLElement>('[role="dialog"], [role="alertdialog"]')].find(
    (candidate) => candidate.getAttribute('aria-label') === label || candidate.querySelector('h2')?.textContent === label,
  ) ?? null;
const buttonIn = (root: ParentNode, text: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((candidate) => candidate.textContent === text) ?? null;
async function click(target: HTMLElement | null) {
  if (target === null) throw new Error('nothing to click');
  await act(async () => target.click());
  await settle();
}
async function type(input: HTMLInputElement | null, value: string) {
  if (input === null) throw new Error('no field');
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
// Lets the promise chains and the fake backend's queued events run until nothing moves.
async function settleAll(rounds = 8) {
  for (let i = 0; i < rounds; i++) await settle();
}
// Until `done` holds, for work that finishes on the clock rather than in a fixed number of turns.
async function settleUntil(done: () => boolean, rounds = 1000) {
  for (let i = 0; i < rounds && !done(); i++) await settle();
}
// Until start-up has settled the sign-in state and the shell is shown.
async function booted() {
  for (let i = 0; i < 100 && services.boot.getState().loading; i++) await settle();
  expect(services.boot.getState().loading).toBe(false);
  await settleAll();
}

describe('the organization step-up', () => {
  const kReports = '/organizations/org-a/reports';
  const denial = (reason: string) => ({
    status: 403,
    body: { error: 'otp_required', message: 'OTP needed', scope: 'org_sign_in', reason },
  });
  let verified: boolean;
  let verifications: unknown[];

  // Signed in as profile a of organization org-a; its reports need a verified code.
  const signedInWithOtp = (reason: string) => () => {
    verified = false;
    verifications = [];
    fake.registry.profiles = [profile('a')];
    fake.registry.activeId = 'a';
    fake.secrets.set('token:a', 'access-a');
    sessions.set('access-a', kAna);
    routes.push((request) => {
      if (request.path === kReports) return verified ? { status: 200, body: { data: ['q1'] } } : denial(reason);
      if (request.path === '/organizations/org-a/otp/verify') {
        verifications.push(request.json);
        verified = true;
        return { status: 200, body: { data: { verified: true } } };
      }
      if (request.path === '/organizations/org-a/otp/enrollment') {
        return {
          status: 200,
          body: {
            data: {
              otpauth_uri: 'otpauth://totp/Acme:ana?secret=JBSWY3DPEHPK3PXP&issuer=Acme',
              account_name: 'ana@acme.test',
              manual_entry_key: 'JBSW Y3DP EHPK 3PXP',
            },
          },
        };
      }
      return undefined;
    });
  };

  it('asks for a code, verifies it and sends the refused request once more', async () => {
    await start(signedInWithOtp('expired'));
    await booted();
    let answer: Response | undefined;
    void apiFetch(kReports).then((response) => (answer = response));
    await settleAll();
    const prompt = dialog('Verify Organization OTP');
    expect(prompt?.textContent).toContain('Enter a fresh 6-digit code to continue to organization access.');

    await type(prompt!.querySelector('input'), '12 34 56');
    await click(buttonIn(prompt!, 'Verify'));
    await settleAll();
    expect(verifications).toEqual([{ code: '123456', scope: 'org_sign_in' }]);
    expect(answer?.status).toBe(200);
    expect(fake.requestsTo(kReports)).toHaveLength(2);
    expect(dialog('Verify Organization OTP')).toBeNull();
  });

  it('answers the original 403 when the prompt is cancelled, and opens again for the next refusal', async () => {
    await start(signedInWithOtp('expired'));
    await booted();
    const first = apiFetch(kReports);
    await settleAll();
    await click(buttonIn(dialog('Verify Organization OTP')!, 'Cancel'));
    const refused = await first;
    expect(refused.status).toBe(403);
    expect(await refused.json()).toMatchObject({ error: 'otp_required' });
    expect(fake.requestsTo(kReports)).toHaveLength(1);

    // The cancelled prompt is settled, so a later refusal gets a prompt of its own.
    void apiFetch(kReports);
    await settleAll();
    expect(dialog('Verify Organization OTP')).not.toBeNull();
  });

  it('is there while the page is still starting', async () => {
    let releaseBoot = () => {};
    await start(() => {
      signedInWithOtp('expired')();
      routes.unshift((request) =>
        request.path === '/auth/me' && releaseBoot !== null
          ? new Promise<VendorAnswer>((resolve) => {
              releaseBoot = () => resolve({ status: 200, body: { data: { id: kAna.id, email: kAna.email, name: kAna.name } } });
            })
          : undefined,
      );
    });
    expect(document.body.textContent).toContain('Loading...');
    void apiFetch(kReports);
    await settleAll();
    expect(document.body.textContent).toContain('Loading...');
    expect(dialog('Verify Organization OTP')).not.toBeNull();
    releaseBoot();
  });

  it('draws the enrollment QR code on this machine, 220 pixels wide', async () => {
    await start(signedInWithOtp('unenrolled'));
    await booted();
    void apiFetch(kReports);
    // The PNG is deflated off the main thread: how many turns that takes depends on the machine's load.
    await settleUntil(() => dialog('Set Up Organization OTP') !== null);
    const prompt = dialog('Set Up Organization OTP');
    expect(prompt?.textContent).toContain('JBSW Y3DP EHPK 3PXP');
    const source = prompt?.querySelector<HTMLImageElement>('img[alt="Organization OTP QR code"]')?.getAttribute('src') ?? '';
    expect(source.startsWith('data:image/png;base64,')).toBe(true);
    // The PNG header's width field.
    const png = atob(source.slice('data:image/png;base64,'.length));
    const width = [16, 17, 18, 19].reduce((value, index) => value * 256 + png.charCodeAt(index), 0);
    expect(width).toBe(220);
  });
});

describe('the boot session check', () => {
  it('refreshes an ended session once and never prompts for it', async () => {
    await start(() => {
      fake.secrets.set('token:', 'access-stale');
      fake.secrets.set('refresh_token:', 'refresh-stale');
    });
    await booted();
    expect(fake.calls('refresh_session')).toHaveLength(1);
    expect(dialog('Sign in to continue')).toBeNull();
    expect(services.auth.get().isAuthenticated).toBe(false);
    expect(fake.secrets.has('token:')).toBe(false);
    expect(document.querySelector('button.sign-in')).not.toBeNull();
  });

  it('keeps a session whose quiet refresh renewed it', async () => {
    await start(() => {
      fake.secrets.set('token:', 'access-stale');
      fake.secrets.set('refresh_token:', 'refresh-stale');
      fake.handlers.set('refresh_session', () => {
        fake.secrets.set('token:', 'access-renewed');
        sessions.set('access-renewed', kAna);
        return true;
      });
    });
    await booted();
    expect(fake.calls('refresh_session')).toHaveLength(1);
    expect(services.auth.get()).toMatchObject({ isAuthenticated: true, user: { name: 'Ana Lima' } });
  });
});

describe('the sign-in transitions', () => {
  async function signInThroughTheForm(account: Account) {
    await click(document.querySelector<HTMLButtonElement>('button.sign-in'));
    // The sign-in panel's form loads with its first opening.
    await import('./auth/AccountPanel');
    await settleUntil(() => document.querySelector('.slide-panel[data-panel="account"] input[type="email"]') !== null);
    const panel = document.querySelector<HTMLElement>('.slide-panel[data-panel="account"]')!;
    await type(panel.querySelector('input[type="email"]'), account.email);
    await type(panel.querySelector('input[type="password"]'), account.password);
    await act(async () => panel.querySelector('form')!.requestSubmit());
    await settleAll();
    // What the account's own pages would have loaded: its threads (one open in a pane) and its
    // server data.
    services.threads.getState().setThreads([{ id: `thread-${account.id}`, kind: 'chat', title: `${account.name}'s plan`, status: 'idle' }]);
    services.threads.getState().selectThread(`thread-${account.id}`, 'chat');
    services.queryCache.ensure(createQueryClient).setQueryData(['conversations'], [`${account.name}'s conversation`]);
    await settle();
  }

  it('shows nothing of the account signed out before the next one signed in', async () => {
    const info = vi.mocked(console.info);
    await start();
    await booted();
    await signInThroughTheForm(kAna);
    expect(info).toHaveBeenCalledWith(kSignedInLog);
    expect(document.querySelector('.pane')?.getAttribute('aria-label')).toBe("Chat: Ana Lima's plan");

    await act(async () => services.shell.getState().openPanel('account'));
    await click(buttonIn(document.querySelector('[data-testid="account-view"]')!, 'Sign out'));
    await settleAll();
    expect(info).toHaveBeenCalledWith(kSignedOutLog);
    expect(services.queryCache.client()?.getQueryData(['conversations'])).toBeUndefined();
    // Signed out, the window keeps its shell but no pane of the last account.
    expect(document.body.innerHTML).not.toContain('Ana Lima');
    expect(document.querySelectorAll('.pane[data-kind="chat"]')).toHaveLength(0);
    // The thread list is the chat area's; what it would list is gone too.
    expect(services.threads.getState()).toMatchObject({ threads: [], activeThreadId: null });

    await signInThroughTheForm(kBo);
    expect(services.auth.get().isAuthenticated).toBe(true);
    expect(document.querySelector('.pane')?.getAttribute('aria-label')).toBe("Chat: Bo Chen's plan");
    const page = document.body.innerHTML;
    expect(page).not.toContain('Ana');
    expect(page).not.toContain('ana@acme.test');
    expect(services.queryCache.client()?.getQueryData(['conversations'])).toEqual(["Bo Chen's conversation"]);
  });
});

describe('the account entries of the switcher', () => {
  const signedInAs = (ids: string[]) => () => {
    fake.registry.profiles = ids.map((id) => profile(id, { displayName: `Name ${id}` }));
    fake.registry.activeId = ids[0]!;
    fake.secrets.set(`token:${ids[0]}`, 'access-a');
    sessions.set('access-a', kAna);
  };
  const openSwitcher = async () => {
    await booted();
    await click(document.querySelector<HTMLButtonElement>('.profile-switcher-button'));
  };

  it('leads "Manage accounts…" to the Accounts section, whose edit and remove dialogs open', async () => {
    await start(signedInAs(['a', 'b']));
    await openSwitcher();
    await click(buttonIn(document.querySelector('.profile-switcher-list')!, 'Manage accounts…'));
    // The settings sections load on the panel's first opening.
    await settleUntil(() => document.querySelector('section[aria-label="Accounts"] li[data-profile-id]') !== null);
    const settings = document.querySelector<HTMLElement>('.slide-panel[data-panel="settings"]');
    const accounts = settings?.querySelector<HTMLElement>('section[aria-label="Accounts"]');
    expect([...(accounts?.querySelectorAll('li[data-profile-id]') ?? [])].map((row) => row.getAttribute('data-profile-id'))).toEqual(['a', 'b']);

    const row = accounts!.querySelector<HTMLElement>('li[data-profile-id="b"]')!;
    await click(buttonIn(row, 'Edit profile'));
    expect(dialog('Edit Tavro profile')).not.toBeNull();
    await click(buttonIn(dialog('Edit Tavro profile')!, 'Cancel'));
    await click(buttonIn(row, 'Remove…'));
    expect(dialog('Remove from this device?')?.textContent).toContain('Name b');
  });

  it('offers the vault import in the switcher and the Accounts section, and its event opens it', async () => {
    await start(signedInAs(['a']));
    await openSwitcher();
    expect(document.querySelector('.profile-switcher-list')?.textContent).toContain('Add from Tavro Passwords vault…');
    await click(buttonIn(document.querySelector('.profile-switcher-list')!, 'Manage accounts…'));
    await settleUntil(() => document.querySelector('section[aria-label="Accounts"]') !== null);
    expect(document.querySelector('section[aria-label="Accounts"]')?.textContent).toContain('Add accounts from Tavro Passwords vault');
    await act(async () => window.dispatchEvent(new CustomEvent('tavro:profiles:add-from-vault')));
    await settleUntil(() => document.querySelector('[data-testid="vault-account-import"]') !== null);
    expect(document.querySelector('[data-testid="vault-account-import"]')?.textContent).toContain('Vault master password');
  });
});
