// The sign-in form: providers, then email and password. In "add-profile" mode the second account
// is only verified, and becomes a profile once the user picks its workspace.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useStore } from 'zustand';
import { Dialog } from '../frame/components/Dialog';
import type { AuthStore } from './authStore';
import { kProviders, SocialLoginCancelledError, type ProviderId, type SignInFlows, type VerifiedLogin, type Workspace } from './signIn';

export type SignInMode = 'sign-in' | 'add-profile';
type FormState = 'credentials' | 'signing-in' | `oauth-${ProviderId}` | 'choosing-workspace' | 'completing';

export interface SignInFormProps {
  mode: SignInMode;
  flows: SignInFlows;
  onSuccess: () => Promise<void> | void;
  openExternal?: (path: string) => void;
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message !== '' ? error.message : fallback;

export function SignInForm({ mode, flows, onSuccess, openExternal }: SignInFormProps) {
  const [state, setState] = useState<FormState>('credentials');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [verified, setVerified] = useState<VerifiedLogin | null>(null);
  const abort = useRef<AbortController | null>(null);
  const busy = state !== 'credentials' && state !== 'choosing-workspace';

  // Leaving the form ends a provider run still waiting on the browser.
  useEffect(() => () => abort.current?.abort(), []);

  const complete = async () => {
    setState('completing');
    try {
      await onSuccess();
    } catch (failure) {
      setError(messageOf(failure, 'Sign-in setup failed'));
      setState('credentials');
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    if (email.trim() === '') return setError('Email is required');
    if (password === '') return setError('Password is required');
    setState('signing-in');
    try {
      if (mode === 'add-profile') {
        setVerified(await flows.verifyPasswordLogin(email.trim(), password));
        setPassword('');
        setState('choosing-workspace');
        return;
      }
      await flows.signInWithPassword(email.trim(), password);
    } catch (failure) {
      setError(messageOf(failure, 'Login failed'));
      setState('credentials');
      return;
    }
    await complete();
  };

  const startProvider = async (provider: ProviderId) => {
    setError(null);
    setState(`oauth-${provider}`);
    const controller = new AbortController();
    abort.current = controller;
    try {
      if (mode === 'add-profile') {
        setVerified(await flows.verifyProviderLogin(provider, controller.signal));
        setState('choosing-workspace');
        return;
      }
      await flows.signInWithProvider(provider, controller.signal);
    } catch (failure) {
      if (!(failure instanceof SocialLoginCancelledError)) setError(messageOf(failure, 'Social sign-in failed'));
      setState('credentials');
      return;
    } finally {
      if (abort.current === controller) abort.current = null;
    }
    await complete();
  };

  const chooseWorkspace = async (workspace: Workspace) => {
    if (verified === null) return;
    setState('completing');
    try {
      await flows.provisionVerifiedProfile(verified, workspace);
      await onSuccess();
    } catch (failure) {
      setError(messageOf(failure, 'Account setup failed'));
      setState('choosing-workspace');
    }
  };

  const choosing = state === 'choosing-workspace' || (state === 'completing' && verified !== null);
  const runningProvider = state.startsWith('oauth-') ? state.slice('oauth-'.length) : null;
  const subtitle = choosing
    ? 'Choose the workspace this profile will operate in.'
    : mode === 'add-profile'
      ? 'Your current account stays signed in while this one is verified.'
      : 'Use your Tavro account to continue.';

  return (
    <div className="sign-in-form">
      <h2>{mode === 'add-profile' ? 'Add a Tavro account' : 'Sign in to Tavro'}</h2>
      <p>{subtitle}</p>
      {error !== null ? (
        <div className="error-box" role="alert">
          {error}
        </div>
      ) : null}
      {choosing && verified !== null ? (
        <div className="workspace-choice">
          {verified.workspaces.map((workspace) => (
            <button key={workspace.id} type="button" className="button" disabled={busy} onClick={() => void chooseWorkspace(workspace)}>
              <span>{workspace.name}</span>
              <small>Verified workspace membership</small>
            </button>
          ))}
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => {
              setVerified(null);
              setState('credentials');
            }}
          >
            Use a different account
          </button>
        </div>
      ) : (
        <>
          {kProviders.map((provider) => {
            const label = `Sign in with ${provider.label}`;
            return (
              <button
                key={provider.id}
                type="button"
                className="button provider"
                aria-label={label}
                disabled={busy}
                onClick={() => void startProvider(provider.id)}
              >
                {runningProvider === provider.id ? `Opening ${provider.label}...` : label}
              </button>
            );
          })}
          {runningProvider !== null ? (
            <div>
              <p data-testid="social-sign-in-guidance">
                Finish signing in in your browser. If Tavro emailed you a link, open it, confirm, then sign in again.
              </p>
              <button type="button" className="button" data-testid="social-sign-in-cancel" onClick={() => abort.current?.abort()}>
                Cancel
              </button>
            </div>
          ) : null}
          <div className="divider">OR SIGN IN WITH EMAIL</div>
          <form onSubmit={(event) => void submit(event)} noValidate>
            <label>
              Email
              <input
                type="email"
                placeholder="you@example.com"
                value={email}
                disabled={busy}
                onChange={(event) => setEmail(event.target.value)}
              />
            </label>
            <label>
              Password
              <input
                type="password"
                placeholder="Your password"
                autoComplete="off"
                value={password}
                disabled={busy}
                onChange={(event) => setPassword(event.target.value)}
              />
            </label>
            <button type="button" className="link" disabled={busy} onClick={() => openExternal?.('/forgot-password')}>
              Forgot password?
            </button>
            <button type="submit" className="button button-primary" disabled={busy}>
              {busy ? (
                <>
                  <span className="spinner" aria-hidden="true" />
                  {state === 'completing' ? 'Completing...' : 'Signing in...'}
                </>
              ) : (
                'Sign In'
              )}
            </button>
          </form>
          <p>
            Don't have an account?{' '}
            <button type="button" className="link" disabled={busy} onClick={() => openExternal?.('/signup')}>
              Sign up for Tavro
            </button>
          </p>
        </>
      )}
    </div>
  );
}

// Over everything while the auth store asks for it: the session ended and the user signs in again.
export function SessionExpiredModal({ auth, flows }: { auth: AuthStore; flows: SignInFlows }) {
  const requested = useStore(auth.store, (state) => state.signInModalRequested);
  if (!requested) return null;
  return (
    <Dialog title="Sign in to continue" backdropCloses={false} onClose={() => auth.dismissSignInRequest()}>
      <p>Your Tavro session has expired. Sign in to keep going — your current conversation is preserved.</p>
      <SignInForm
        mode="sign-in"
        flows={flows}
        onSuccess={async () => {
          await auth.restoreAfterRefresh(auth.generation());
          auth.dismissSignInRequest();
        }}
      />
      <button type="button" className="button" onClick={() => auth.dismissSignInRequest()}>
        Dismiss
      </button>
    </Dialog>
  );
}
