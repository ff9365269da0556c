// The account side panel: the sign-in form while signed out (or while adding another account),
// otherwise the signed-in account with its API access and hosted-MCP sign-in.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { openExternal } from '../bridge/opener';
import { usePageServices } from '../frame/services';
import type { ShellStore } from '../frame/shellStore';
import type { ProfilesArea } from '../profiles/area';
import { ApiAccessSection } from './ApiAccessSection';
import { consoleUrl, type AccountServices } from './area';
import type { AuthStore } from './authStore';
import { HostedMcpStrip } from './HostedMcpStrip';
import { SignInForm } from './SignInForm';
import type { SignInFlows } from './signIn';
import './auth.css';

// What the panel reads of the page's services.
export interface AccountPanelServices {
  auth: AuthStore;
  profiles: ProfilesArea;
  account: AccountServices;
  signIn: SignInFlows;
  shell: ShellStore;
}

function useHostedMcpSignedIn(profileId: string | null): boolean | null {
  const { account } = usePageServices<AccountPanelServices>();
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [checks, setChecks] = useState(0);
  useEffect(() => {
    if (profileId === null) {
      setSignedIn(false);
      return;
    }
    let current = true;
    setSignedIn(null);
    account.hostedMcp.hasHostedMcpSignIn(profileId).then(
      (answer) => current && setSignedIn(answer),
      () => current && setSignedIn(false),
    );
    return () => {
      current = false;
    };
  }, [account, profileId, checks]);
  // The backend can end the sign-in on its own; look again when it says so.
  useEffect(
    () =>
      account.hostedMcp.watchEndedHostedMcpSignIns((ended) => {
        if (ended === profileId) setChecks((count) => count + 1);
      }),
    [account, profileId],
  );
  return signedIn;
}

function AccountView({ onAddAccount }: { onAddAccount: () => void }) {
  const { auth, profiles, account, shell } = usePageServices<AccountPanelServices>();
  const active = useStore(profiles.store.store, (state) => state.profiles.find((p) => p.id === state.activeProfileId) ?? null);
  const user = useStore(auth.store, (state) => state.user);
  const hostedMcpSignedIn = useHostedMcpSignedIn(active?.id ?? null);
  const [signingOut, setSigningOut] = useState(false);
  const name = active?.displayName || user?.name || '';
  const email = active?.email || user?.email || '';

  return (
    <div className="account-view" data-testid="account-view">
      <section className="account-summary">
        <p className="overline">Signed in</p>
        {name !== '' ? <h3>{name}</h3> : null}
        {email !== '' ? <p>{email}</p> : null}
        {active !== null ? <p className="muted">{active.orgName}</p> : null}
        <div className="account-actions">
          <button type="button" className="button" onClick={onAddAccount}>
            Add another account
          </button>
          <button
            type="button"
            className="button"
            disabled={signingOut}
            onClick={() => {
              setSigningOut(true);
              void auth
                .signOutActiveProfile()
                .then(() => shell.getState().closePanel())
                .finally(() => setSigningOut(false));
            }}
          >
            Sign out
          </button>
        </div>
      </section>
      {hostedMcpSignedIn === false ? (
        <HostedMcpStrip hostedMcp={account.hostedMcp} requireProfileId={() => profiles.store.requireActiveProfileId()} />
      ) : null}
      <ApiAccessSection
        keys={account.keys}
        signedIn
        profileId={active?.id ?? null}
        {...(account.reconnectGateway === undefined ? {} : { reconnectMcp: account.reconnectGateway })}
      />
    </div>
  );
}

export function AccountPanel() {
  const { auth, shell, signIn, account } = usePageServices<AccountPanelServices>();
  const signedIn = useStore(auth.store, (state) => state.isAuthenticated);
  const mode = useStore(shell, (state) => state.accountMode);
  const [adding, setAdding] = useState(mode === 'add-profile');
  useEffect(() => setAdding(mode === 'add-profile'), [mode]);

  if (signedIn && !adding) return <AccountView onAddAccount={() => setAdding(true)} />;
  return (
    <div className="account-sign-in">
      <SignInForm
        mode={signedIn ? 'add-profile' : 'sign-in'}
        flows={signIn}
        openExternal={(path) => void openExternal(consoleUrl(path))}
        onSuccess={async () => {
          await account.completeSignIn();
          setAdding(false);
          shell.getState().closePanel();
        }}
      />
      {signedIn ? (
        <button type="button" className="button" onClick={() => setAdding(false)}>
          Back to account
        </button>
      ) : null}
    </div>
  );
}
