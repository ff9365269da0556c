// The agent accounts: the built-in sign-in and the added accounts of Claude Code, Codex and
// Antigravity, each with its sign-in state, the default for new threads, sign-in and removal, and
// the dialog that adds an account and waits for its sign-in.
import { useEffect, useReducer, useState } from 'react';
import { kAccountAgentTypes, type AccountIdentity, type AccountRegistry, type AgentAccount } from '../accounts';
import { accountFolderDisplay, accountInitials, canRemoveAccount, kAccountAgentNames, kSignInCommands, kSignInFolders } from './accountRules';
import { Icon } from '../../frame/icons';
import { Dialog } from '../../frame/components/Dialog';
import './agentSettings.css';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

function signInState(identity: AccountIdentity | undefined): string {
  if (identity === undefined || (identity.refreshing && identity.checkedAt === 0)) return 'checking…';
  if (identity.checkFailed) return 'Could not check sign-in';
  return identity.loggedIn ? 'Signed in' : 'Sign-in needed';
}

function AccountRow({ accounts, account, onChanged }: { accounts: AccountRegistry; account: AgentAccount; onChanged: () => void }) {
  const { agentType, id } = account;
  const [busy, setBusy] = useState<null | 'default' | 'sign-in' | 'remove'>(null);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const identity = accounts.identity(agentType, id);
  const name = accounts.displayName(agentType, id);
  const isDefault = accounts.defaultIdFor(agentType) === id;
  const unknown = identity === undefined || (identity.refreshing && identity.checkedAt === 0) || identity.checkFailed === true;
  const loggedIn = unknown ? null : identity.loggedIn;
  const folder = identity?.homeDir ? accountFolderDisplay(identity.homeDir) : null;
  const run = async (kind: 'default' | 'sign-in' | 'remove', work: () => Promise<unknown>) => {
    setBusy(kind);
    setError(null);
    try {
      await work();
      if (kind === 'remove') setConfirming(false);
    } catch (failure) {
      if (kind === 'remove') setError(`Could not remove this login: ${messageOf(failure)}`);
      else setError(messageOf(failure));
    } finally {
      setBusy(null);
      onChanged();
    }
  };
  const agent = kAccountAgentNames[agentType] ?? agentType;
  const confirmText =
    id === 'default'
      ? `Sign ${agent} out on this computer, in the terminal too? ${identity?.homeDir ?? "The CLI's own folder"} and its transcripts stay.`
      : "Sign out and delete this account's folder and the agent's transcripts in it?";
  return (
    <div className="agent-account-row" data-testid={`agent-account-row-${agentType}-${id}`}>
      <span className="agent-account-initials" aria-hidden="true">
        {accountInitials(name)}
      </span>
      <span>{name}</span>{' '}
      <span className="agent-account-state">
        · {signInState(identity)}
        {identity?.plan ? ` · ${identity.plan}` : ''}
        {folder ? ` · ${folder}` : ''}
      </span>
      {identity?.checkFailed && !identity.refreshing ? (
        <button
          type="button"
          data-testid={`agent-account-retry-${agentType}-${id}`}
          disabled={busy !== null}
          onClick={() => void accounts.refreshIdentity(agentType, id).then(onChanged)}
        >
          Retry
        </button>
      ) : null}
      {isDefault ? (
        <span> Default for new threads</span>
      ) : (
        <button
          type="button"
          data-testid={`agent-account-make-default-${agentType}-${id}`}
          disabled={busy !== null}
          onClick={() => void run('default', () => accounts.setDefault(agentType, id))}
        >
          Make default
        </button>
      )}
      {loggedIn === false ? (
        <button type="button" disabled={busy !== null} onClick={() => void run('sign-in', () => accounts.signIn(agentType, id))}>
          {busy === 'sign-in' ? 'Waiting for sign-in…' : 'Sign in'}
        </button>
      ) : null}
      {canRemoveAccount(agentType, id, loggedIn) && !confirming ? (
        <button type="button" data-testid={`agent-account-remove-${agentType}-${id}`} disabled={busy !== null} onClick={() => setConfirming(true)}>
          Remove
        </button>
      ) : null}
      {confirming ? (
        <div role="group">
          <span>{confirmText}</span>
          <button type="button" disabled={busy !== null} onClick={() => setConfirming(false)}>
            Keep
          </button>
          <button
            type="button"
            data-testid={`agent-account-confirm-remove-${agentType}-${id}`}
            disabled={busy !== null}
            onClick={() => void run('remove', () => accounts.remove(agentType, id))}
          >
            {busy === 'remove' ? 'Removing…' : 'Remove'}
          </button>
        </div>
      ) : null}
      {error !== null ? <p role="alert">{error}</p> : null}
    </div>
  );
}

type DialogPhase = 'form' | 'waiting' | 'done' | 'incomplete';

function AddAccountDialog({ accounts, initialType, onClose }: { accounts: AccountRegistry; initialType: string; onClose: () => void }) {
  const [agentType, setAgentType] = useState(initialType);
  const [label, setLabel] = useState('');
  const [created, setCreated] = useState<AgentAccount | null>(null);
  const [phase, setPhase] = useState<DialogPhase>('form');
  const [result, setResult] = useState<AccountIdentity | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const agent = kAccountAgentNames[agentType] ?? agentType;
  const folderName = kSignInFolders[agentType] ?? agentType;
  const homeDir = created ? accounts.identity(agentType, created.id)?.homeDir : null;
  const folder = homeDir ?? `~/.tavro/agent-accounts/${created?.id ?? '<new id>'}/${folderName}`;

  const signIn = async () => {
    setError(null);
    try {
      const account = created ?? (await accounts.add(agentType, label));
      setCreated(account);
      setPhase('waiting');
      const identity = await accounts.signIn(agentType, account.id);
      setResult(identity);
      setPhase(identity?.loggedIn ? 'done' : 'incomplete');
    } catch (failure) {
      setError(messageOf(failure));
      setPhase((current) => (current === 'waiting' ? (created ? 'incomplete' : 'form') : current));
    }
  };

  return (
    <Dialog title="Add an agent account" heading="h3" dismissible={phase !== 'waiting'} onClose={onClose} className="modal agent-account-dialog">
      <button type="button" aria-label="Close" disabled={phase === 'waiting'} onClick={onClose}>
        <Icon name="close" />
      </button>
      <fieldset disabled={created !== null || phase === 'waiting'}>
        <legend>Agent</legend>
        {kAccountAgentTypes.map((type) => (
          <label key={type}>
            <input type="radio" name="agent-account-type" checked={agentType === type} onChange={() => setAgentType(type)} />
            {kAccountAgentNames[type]} <span>signs in with {kSignInCommands[type]}</span>
          </label>
        ))}
      </fieldset>
      <label>
        Label (optional)
        <input value={label} placeholder={`${agent} account`} disabled={created !== null} onChange={(event) => setLabel(event.currentTarget.value)} />
      </label>
      <p>
        Sign-in folder: <code>{folder}</code>
      </p>
      <p className="settings-hint">Created empty. The agent stores its own sign-in and transcripts here; Tavro keeps only the label and the email the agent reports.</p>
      {phase === 'waiting' ? (
        <p>
          Waiting for the sign-in to finish in the Terminal window that just opened. This account appears in the list with its email when the agent
          reports it.
        </p>
      ) : null}
      {phase === 'done' ? (
        <p>
          Signed in as {result?.email ?? 'an account the agent did not name'}
          {result?.plan ? ` (${result.plan})` : ''}.
        </p>
      ) : null}
      {phase === 'incomplete' ? <p>The sign-in did not complete. The account is saved; open the sign-in again whenever you like.</p> : null}
      {error !== null ? <p role="alert">{error}</p> : null}
      <button type="button" disabled={phase === 'waiting'} onClick={onClose}>
        {phase === 'form' ? 'Cancel' : 'Close'}
      </button>
      {phase === 'done' ? (
        <button type="button" onClick={onClose}>
          Done
        </button>
      ) : (
        <button type="button" disabled={phase === 'waiting'} onClick={() => void signIn()}>
          {phase === 'incomplete' ? 'Open the sign-in again' : 'Sign in'}
        </button>
      )}
    </Dialog>
  );
}

export function AgentAccountsBlock({ accounts }: { accounts: AccountRegistry }) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [adding, setAdding] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void accounts.refreshAll().finally(() => live && rerender());
    rerender();
    return () => {
      live = false;
    };
  }, [accounts]);
  return (
    <div className="settings-block" data-testid="agent-accounts">
      <h3>Agent accounts</h3>
      <p className="settings-hint">
        Each account is a separate sign-in for a coding agent. A thread runs under the account it started with, for its whole life. New threads
        use the account marked as default. Sign-ins live in the agent's own folder on this computer; Tavro stores only the label.
      </p>
      {kAccountAgentTypes.map((type) => (
        <div key={type} className="agent-accounts-group">
          <h4>
            {kAccountAgentNames[type]}{' '}
            <button type="button" onClick={() => setAdding(type)}>
              + Add account
            </button>
          </h4>
          {accounts.accountsFor(type).map((account) => (
            <AccountRow key={account.id} accounts={accounts} account={account} onChanged={rerender} />
          ))}
        </div>
      ))}
      {adding !== null ? (
        <AddAccountDialog
          accounts={accounts}
          initialType={adding}
          onClose={() => {
            setAdding(null);
            rerender();
          }}
        />
      ) : null}
    </div>
  );
}
