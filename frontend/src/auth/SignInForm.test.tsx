// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi, type Mock } from 'vitest';
import { render, settle } from '../test/render';
import { SocialLoginCancelledError, type SignInFlows, type VerifiedLogin } from './signIn';
import { SignInForm } from './SignInForm';

const kVerified: VerifiedLogin = {
  accessToken: 'a',
  refreshToken: 'r',
  sessionId: null,
  user: { id: 'u2', email: 'two@x', name: 'Two', avatarUrl: null },
  workspaces: [
    { id: 'w1', name: 'Personal', isPersonal: true },
    { id: 'w2', name: 'Team', isPersonal: false },
  ],
};

type FakeFlows = { [K in keyof SignInFlows]: Mock<SignInFlows[K]> };

function fakeFlows(): FakeFlows {
  return {
    loginRequest: vi.fn(),
    verifyPasswordLogin: vi.fn(async () => kVerified),
    verifyProviderLogin: vi.fn(async () => kVerified),
    signInWithPassword: vi.fn(async () => {}),
    signInWithProvider: vi.fn(async () => {}),
    provisionVerifiedProfile: vi.fn(async () => ({}) as never),
    reauthenticateProfile: vi.fn(async () => {}),
  } as FakeFlows;
}

let unmount: (() => Promise<void>) | null = null;
afterEach(async () => {
  await unmount?.();
  unmount = null;
});

async function mount(mode: 'sign-in' | 'add-profile', flows = fakeFlows(), onSuccess = vi.fn()) {
  const view = await render(<SignInForm mode={mode} flows={flows} onSuccess={onSuccess} />);
  unmount = view.unmount;
  const $ = (selector: string) => view.container.querySelector(selector) as HTMLElement;
  const type = async (selector: string, value: string) => {
    const input = $(selector) as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const submit = async () => {
    await act(async () => ($('form') as HTMLFormElement).requestSubmit());
    await settle();
  };
  const button = (text: string) =>
    [...view.container.querySelectorAll('button')].find((candidate) => candidate.textContent?.includes(text)) as HTMLButtonElement;
  const click = async (text: string) => {
    await act(async () => button(text).click());
    await settle();
  };
  const alert = () => view.container.querySelector('[role="alert"]')?.textContent ?? null;
  return { $, type, submit, click, button, alert, flows, onSuccess, container: view.container };
}

describe('the sign-in form', () => {
  it.each([
    { name: 'a blank email', email: '   ', password: 'pw', message: 'Email is required' },
    { name: 'an empty password', email: 'u@x', password: '', message: 'Password is required' },
  ])('refuses $name before asking the vendor', async ({ email, password, message }) => {
    const form = await mount('sign-in');
    await form.type('input[type="email"]', email);
    await form.type('input[type="password"]', password);
    await form.submit();
    expect(form.alert()).toBe(message);
    expect(form.flows.signInWithPassword).not.toHaveBeenCalled();
  });

  it('signs in with a password and completes', async () => {
    const form = await mount('sign-in');
    await form.type('input[type="email"]', ' u@x ');
    await form.type('input[type="password"]', 'pw');
    await form.submit();
    expect(form.flows.signInWithPassword).toHaveBeenCalledWith('u@x', 'pw');
    expect(form.onSuccess).toHaveBeenCalledTimes(1);
  });

  it('shows the failure and returns to the credentials', async () => {
    const flows = fakeFlows();
    flows.signInWithPassword.mockRejectedValue(new Error('Authentication failed (HTTP 401): Invalid email or password'));
    const form = await mount('sign-in', flows);
    await form.type('input[type="email"]', 'u@x');
    await form.type('input[type="password"]', 'bad');
    await form.submit();
    expect(form.alert()).toBe('Authentication failed (HTTP 401): Invalid email or password');
    expect(form.button('Sign In').disabled).toBe(false);
  });

  it('shows nothing for a cancelled provider run', async () => {
    const flows = fakeFlows();
    flows.signInWithProvider.mockRejectedValue(new SocialLoginCancelledError());
    const form = await mount('sign-in', flows);
    await form.click('Sign in with GitHub');
    expect(form.alert()).toBeNull();
    expect(form.onSuccess).not.toHaveBeenCalled();
  });

  it('adds an account only after its workspace is chosen', async () => {
    const form = await mount('add-profile');
    expect(form.container.textContent).toContain('Add a Tavro account');
    await form.click('Sign in with Google');
    expect(form.container.textContent).toContain('Choose the workspace this profile will operate in.');
    expect(form.flows.provisionVerifiedProfile).not.toHaveBeenCalled();
    await form.click('Team');
    expect(form.flows.provisionVerifiedProfile).toHaveBeenCalledWith(kVerified, kVerified.workspaces[1]);
    expect(form.onSuccess).toHaveBeenCalledTimes(1);
  });

  it('stays on the workspace choice when provisioning fails', async () => {
    const flows = fakeFlows();
    flows.provisionVerifiedProfile.mockRejectedValue(new Error(''));
    const form = await mount('add-profile', flows);
    await form.click('Sign in with Microsoft');
    await form.click('Personal');
    expect(form.alert()).toBe('Account setup failed');
    expect(form.button('Use a different account')).toBeDefined();
  });
});
