// "Add accounts from Tavro Passwords": unlock the vault, pick saved logins, and each becomes a
// verified workspace profile, strictly one after another. The password read from an entry is
// handed to the sign-in and dropped right after. Close does nothing while a run goes on, and locks
// the vault first when this dialog unlocked it (the vault session is shared: the Passwords
// section's view locks with it).
import { useRef, useState, type ComponentType } from 'react';
import type { Invoke } from '../bridge/invoke';
import type { VerifiedLogin, Workspace } from '../auth/signIn';
import { Button } from '../frame/components/Button';
import { Dialog } from '../frame/components/Dialog';
import { createVaultApi, type VaultEntrySummary, type VaultField, type VaultSummary } from './vaultApi';
import { kNoVaultsMessage } from './vaultStore';

export interface VaultImportFlows {
  verifyPasswordLogin: (email: string, password: string) => Promise<VerifiedLogin>;
  provisionVerifiedProfile: (login: VerifiedLogin, workspace: Workspace, options: { activate?: boolean }) => Promise<unknown>;
}

export const kNeedsEmailAndPassword = 'Needs email and password fields';
const kEmailNames = ['email', 'email address', 'username', 'login'];
const kPasswordNames = ['password', 'tavro password'];

// The email and password of an entry's fields, or the failure.
export function loginOfFields(fields: readonly VaultField[]): { email: string; password: string } | null {
  const pick = (names: readonly string[]) => {
    for (const name of names) {
      const found = fields.find((field) => field.name.trim().toLowerCase() === name);
      if (found !== undefined) return found.value;
    }
    return undefined;
  };
  const email = pick(kEmailNames);
  const password = pick(kPasswordNames);
  if (email === undefined || !email.includes('@') || password === undefined || password === '') return null;
  return { email, password };
}

type Progress = { state: 'pending' | 'running' | 'complete' | 'failed'; text: string };
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function VaultAccountImport({ invoke, flows, onClose }: { invoke: Invoke; flows: VaultImportFlows; onClose: () => void }) {
  const api = useRef(createVaultApi(invoke)).current;
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [vaults, setVaults] = useState<VaultSummary[]>([]);
  const [vaultId, setVaultId] = useState('');
  const [items, setItems] = useState<VaultEntrySummary[]>([]);
  const [selected, setSelected] = useState<string[]>([]);
  const [progress, setProgress] = useState<Record<string, Progress>>({});
  const [running, setRunning] = useState(false);
  const [choosing, setChoosing] = useState<{ title: string; workspaces: Workspace[]; answer: (workspace: Workspace | null) => void } | null>(null);
  const unlockedHere = useRef(false);

  const openVault = async (id: string) => {
    setVaultId(id);
    setSelected([]);
    setItems([]);
    try {
      setItems(await api.listItems(id));
    } catch (error) {
      setMessage(errorText(error));
    }
  };

  const unlock = async () => {
    const typed = password;
    setPassword('');
    setBusy(true);
    setMessage(null);
    try {
      const reply = await api.unlock(typed);
      unlockedHere.current = true;
      setVaults(reply.vaults);
      if (reply.vaults[0] !== undefined) await openVault(reply.vaults[0].vaultId);
      // Unlocked, but nothing to pick from: said so (Close still locks).
      else setMessage(kNoVaultsMessage);
    } catch (error) {
      setMessage(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const chooseWorkspace = (title: string, workspaces: Workspace[]) =>
    new Promise<Workspace | null>((resolve) => setChoosing({ title, workspaces, answer: resolve }));

  const importOne = async (item: VaultEntrySummary, report: (progress: Progress) => void) => {
    const detail = await api.getItem(item.vaultId, item.itemId);
    const login = loginOfFields(detail.fields);
    if (login === null) throw new Error(kNeedsEmailAndPassword);
    report({ state: 'running', text: 'Verifying account' });
    let verified: VerifiedLogin;
    try {
      verified = await flows.verifyPasswordLogin(login.email, login.password);
    } finally {
      login.password = '';
    }
    report({ state: 'running', text: 'Choosing verified workspace' });
    const others = verified.workspaces.filter((workspace) => !workspace.isPersonal);
    let workspace: Workspace | null =
      others.length === 1 ? others[0]! : verified.workspaces.length === 1 ? verified.workspaces[0]! : await chooseWorkspace(item.title, verified.workspaces);
    setChoosing(null);
    if (workspace === null) throw new Error('Workspace selection cancelled');
    report({ state: 'running', text: 'Provisioning credentials' });
    await flows.provisionVerifiedProfile(verified, workspace, { activate: false });
    report({ state: 'complete', text: `Ready · ${workspace.name}` });
    workspace = null;
  };

  const run = async () => {
    const chosen = items.filter((item) => selected.includes(item.itemId));
    setRunning(true);
    setProgress(Object.fromEntries(chosen.map((item) => [item.itemId, { state: 'pending', text: 'Waiting' }])));
    for (const item of chosen) {
      const report = (next: Progress) => setProgress((all) => ({ ...all, [item.itemId]: next }));
      report({ state: 'running', text: 'Verifying account' });
      try {
        await importOne(item, report);
      } catch (error) {
        report({ state: 'failed', text: errorText(error) });
      }
    }
    setRunning(false);
  };

  const close = () => {
    if (running) return;
    if (!unlockedHere.current) {
      onClose();
      return;
    }
    void api
      .lock()
      .catch(() => undefined)
      .finally(onClose);
  };

  return (
    <Dialog title="Add accounts from Tavro Passwords" onClose={close} dismissible={!running} testId="vault-account-import">
      <p>Select saved Tavro logins. Each account is verified and provisioned one at a time.</p>
      {vaults.length === 0 ? (
        <form
          className="vault-form"
          onSubmit={(event) => {
            event.preventDefault();
            if (password !== '') void unlock();
          }}
        >
          <label className="vault-field">
            <span>Vault master password</span>
            <input type="password" autoComplete="current-password" value={password} onChange={(event) => setPassword(event.target.value)} />
          </label>
          <Button type="submit" variant="primary" disabled={busy || password === ''}>
            {busy ? 'Unlocking…' : 'Unlock vault'}
          </Button>
        </form>
      ) : (
        <div className="vault-form">
          <label className="vault-field">
            <span>Vault</span>
            <select value={vaultId} disabled={running} onChange={(event) => void openVault(event.target.value)}>
              {vaults.map((vault) => (
                <option key={vault.vaultId} value={vault.vaultId}>
                  {vault.name}
                </option>
              ))}
            </select>
          </label>
          <ul className="vault-entries">
            {items.map((item) => (
              <li key={item.itemId} data-item-id={item.itemId}>
                <label>
                  <input
                    type="checkbox"
                    disabled={item.decryptError === true || running}
                    checked={selected.includes(item.itemId)}
                    onChange={(event) =>
                      setSelected(event.target.checked ? [...selected, item.itemId] : selected.filter((id) => id !== item.itemId))
                    }
                  />
                  {item.title}
                </label>
                <div className="vault-hint" data-state={progress[item.itemId]?.state}>
                  {item.decryptError === true ? 'Could not decrypt' : (progress[item.itemId]?.text ?? item.itemKind.replace(/_/g, ' '))}
                </div>
              </li>
            ))}
          </ul>
          <Button variant="primary" disabled={running || selected.length === 0} onClick={() => void run()}>
            {running ? 'Provisioning…' : `Add ${selected.length} selected`}
          </Button>
        </div>
      )}
      {message !== null ? <div className="vault-message vault-message-error">{message}</div> : null}
      <div className="vault-row">
        <Button onClick={close} disabled={running}>
          Close
        </Button>
      </div>
      {choosing !== null ? (
        <Dialog title="Choose a workspace" onClose={() => choosing.answer(null)}>
          <p>{choosing.title} belongs to more than one verified workspace.</p>
          {choosing.workspaces.map((workspace) => (
            <Button key={workspace.id} onClick={() => choosing.answer(workspace)}>
              {workspace.name}
            </Button>
          ))}
          <Button onClick={() => choosing.answer(null)}>Skip this account</Button>
        </Dialog>
      ) : null}
    </Dialog>
  );
}

export function makeVaultAccountImport(invoke: Invoke, flows: VaultImportFlows): ComponentType<{ onClose: () => void }> {
  return function VaultAccountImportDialog({ onClose }: { onClose: () => void }) {
    return <VaultAccountImport invoke={invoke} flows={flows} onClose={onClose} />;
  };
}
