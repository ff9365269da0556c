// The Passwords settings section ("keys"): one scrolling page whose vault store lives exactly as long
// as the section is shown. It shows the backend's session as it is (read when it is shown); leaving
// the section drops the store without locking the vault.
import { useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { Invoke } from '../bridge/invoke';
import { useSettingsLeaveGuard } from '../settings/SettingsFrame';
import { AgentBindingsBlock, type AgentBindingsDeps } from './AgentBindingsBlock';
import { VaultCard } from './VaultCard';
import { createVaultStore, kRecoveryKeyLeaveText, type Listen } from './vaultStore';
import './vault.css';

export { kRecoveryKeyLeaveText };

// Blocks 2 and 3 come from the employees area; they are told whether a vault is unlocked.
export type EmployeeBlocks = (vaultsUnlocked: boolean) => { deployment: ReactNode; publishers: ReactNode };

export function PasswordsSection({
  invoke,
  listen,
  bindings,
  employeeBlocks,
}: {
  invoke: Invoke;
  listen?: Listen;
  bindings?: Omit<AgentBindingsDeps, 'invoke'>;
  employeeBlocks?: EmployeeBlocks;
}) {
  const [store] = useState(() => createVaultStore(invoke, listen));
  useEffect(() => store.getState().attach(), [store]);
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  const vaultsUnlocked = useStore(store, (state) => state.unlocked && state.vaults.length > 0);
  const blocks = employeeBlocks?.(vaultsUnlocked) ?? null;
  useSettingsLeaveGuard(recoveryKey !== null ? kRecoveryKeyLeaveText : null);
  const [notice, setNotice] = useState<string | null>(null);
  const [deps] = useState<AgentBindingsDeps | null>(() => (bindings === undefined ? null : { invoke, ...bindings }));
  return (
    <div className="vault-section">
      <h2>Tavro Passwords</h2>
      <p>
        Your API keys, wallet keys, and passwords stay in your encrypted vault. Unlock it to manage entries, then bind selected fields to an agent's environment
        variables. Desktop only ever stores tavro-secrets:// references.
      </p>
      {notice !== null ? (
        <div className="vault-message" role="status" data-testid="passwords-bindings-notice">
          {notice}
        </div>
      ) : null}
      <section className="vault-block" aria-labelledby="vault-block-1">
        <h3 id="vault-block-1">
          <span className="vault-block-number">1</span> Your vault
        </h3>
        <VaultCard store={store} />
      </section>
      {blocks !== null ? (
        <>
          <section className="vault-block" aria-labelledby="vault-block-2">
            <h3 id="vault-block-2">
              <span className="vault-block-number">2</span> Cloud employee deployment
            </h3>
            {blocks.deployment}
          </section>
          <section className="vault-block" aria-labelledby="vault-block-3">
            <h3 id="vault-block-3">
              <span className="vault-block-number">3</span> Publisher credentials
            </h3>
            {blocks.publishers}
          </section>
        </>
      ) : null}
      {deps !== null ? (
        <section className="vault-block" aria-labelledby="vault-block-4">
          <h3 id="vault-block-4">
            <span className="vault-block-number">4</span> Agent bindings
          </h3>
          <AgentBindingsBlock store={store} deps={deps} setNotice={setNotice} />
        </section>
      ) : null}
    </div>
  );
}
