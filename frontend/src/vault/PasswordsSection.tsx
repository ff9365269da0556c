// The Passwords settings section ("keys"): one scrolling page whose vault store lives exactly as long
// as the section is shown. It starts locked whatever the backend session holds; leaving the section
// drops the store without locking the vault.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { Invoke } from '../bridge/invoke';
import { useSettingsLeaveGuard } from '../settings/SettingsFrame';
import { VaultCard } from './VaultCard';
import { createVaultStore, type Listen } from './vaultStore';
import './vault.css';

export const kRecoveryKeyLeaveText =
  'Your recovery key is still on screen and will not be shown again. Leave without saving it?';

export function PasswordsSection({ invoke, listen }: { invoke: Invoke; listen?: Listen }) {
  const [store] = useState(() => createVaultStore(invoke, listen));
  useEffect(() => store.getState().attach(), [store]);
  const recoveryKey = useStore(store, (state) => state.recoveryKey);
  useSettingsLeaveGuard(recoveryKey !== null ? kRecoveryKeyLeaveText : null);
  return (
    <div className="vault-section">
      <h2>Tavro Passwords</h2>
      <p>
        Your API keys, wallet keys, and passwords stay in your encrypted vault. Unlock it to manage entries, then bind selected fields to an agent's environment
        variables. Desktop only ever stores tavro-secrets:// references.
      </p>
      <section className="vault-block" aria-labelledby="vault-block-1">
        <h3 id="vault-block-1">
          <span className="vault-block-number">1</span> Your vault
        </h3>
        <VaultCard store={store} />
      </section>
    </div>
  );
}
