// The vault store of one shown Passwords section: the replies the vault screens need (vault
// summaries, one vault's entry summaries, the one opened entry with its values, the recovery key
// until it is saved, the hosted agent's access), kept in page memory only and dropped with the
// section. It takes the backend's session state when the section is shown and after every
// "passwords://session-cleared", so an unlocked backend shows unlocked (with or without vaults).
//
// Two sequence counters make the later request win: an entry list or an entry reply is used only
// when no newer load, open, unlock, setup, selecting creation, selection or lock came in between and
// the same vault is still selected. While the section is shown (`attach`), four hours without
// input, or a page hidden that long, lock the vault, and a session the backend ended for another
// reason ("passwords://session-cleared") turns the view locked at once.
import { createStore } from 'zustand/vanilla';
import type { EventCallback, Invoke, UnlistenFn } from '../bridge/invoke';
import { serviceForFields } from './serviceCatalog';
import { referenceLinesOf } from './references';
import {
  createVaultApi,
  type UnlockReply,
  type VaultEntryDetail,
  type VaultEntrySummary,
  type VaultField,
  type VaultSummary,
} from './vaultApi';

export const kInactivityLimitMs = 14_400_000;
export const kSessionClearedEvent = 'passwords://session-cleared';
export const kKeptRecoveryKeyMessage = 'Vault created. Save your recovery key, then unlock your vault.';
export const kNoVaultsMessage = 'No vaults are available for this account.';
export const kRecoveryKeyLeaveText =
  'Your recovery key is still on screen and will not be shown again. Leave without saving it?';

export type Listen = <T = unknown>(event: string, callback: EventCallback<T>) => Promise<UnlistenFn>;

// The hosted agent's access as the last unlock, setup, creation or state read answered it.
export type AgentAccess =
  | { kind: 'none' }
  | { kind: 'shared'; identityId: string }
  | { kind: 'refused'; message: string; keyChanged: boolean };

export const agentAccessOf = (reply: UnlockReply): AgentAccess => {
  if (reply.mcpAgentIdentityId !== undefined) return { kind: 'shared', identityId: reply.mcpAgentIdentityId };
  if (reply.mcpAgentRefusal !== undefined) return { kind: 'refused', ...reply.mcpAgentRefusal };
  return { kind: 'none' };
};

export interface VaultState {
  // The backend holds a session (possibly one without any vault).
  unlocked: boolean;
  agent: AgentAccess;
  vaults: VaultSummary[];
  selectedVaultId: string;
  entries: VaultEntrySummary[];
  openedEntry: VaultEntryDetail | null;
  busy: boolean;
  message: string | null;
  recoveryKey: string | null;
  // Owned by the agent-bindings block; a save of an entry writes it.
  referenceLines: string;
  grantFormOpen: boolean;

  // Whether the account holds a vault, asked of the service before an unlock is offered.
  account: 'checking' | 'exists' | 'none' | 'unknown';
  // Why the account could not be asked, in the service client's plain words.
  accountProblem: string | null;
  checkAccount: () => Promise<void>;

  unlock: (password: string) => Promise<void>;
  setup: (request: { masterPassword: string; displayName: string; vaultName: string }) => Promise<void>;
  createVault: (request: { name: string; description?: string }) => Promise<boolean>;
  // Drops a held recovery key too: the card asks before it calls this with one on screen.
  lock: () => Promise<void>;
  // Reads the backend's session state and shows it.
  refresh: () => Promise<void>;
  // Forgets the agent key kept for this account, so the next unlock trusts the one the service names.
  trustNewAgentKey: () => Promise<void>;
  selectVault: (vaultId: string) => Promise<void>;
  openEntry: (entry: VaultEntrySummary) => Promise<void>;
  saveEntry: (request: { itemId: string | null; title: string; fields: VaultField[] }) => Promise<void>;
  acknowledgeRecoveryKey: () => void;
  setReferenceLines: (lines: string) => void;
  setGrantFormOpen: (open: boolean) => void;
  // The field names of one entry of the selected vault, for the bindings block (values dropped).
  fieldNames: (entry: { vaultId: string; itemId: string }) => Promise<string[]>;
  // Listeners and the inactivity timer while the section is shown; the returned call removes them.
  attach: () => () => void;
}

export const selectedVault = (state: Pick<VaultState, 'vaults' | 'selectedVaultId'>): VaultSummary | null =>
  state.vaults.find((vault) => vault.vaultId === state.selectedVaultId) ?? null;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function defaultSelection(vaults: readonly VaultSummary[]): string {
  return (vaults.find((vault) => vault.writable) ?? vaults[0])?.vaultId ?? '';
}

export function createVaultStore(invoke: Invoke, listen?: Listen) {
  const api = createVaultApi(invoke);
  let listSequence = 0;
  let openSequence = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastActivity = Date.now();
  let hiddenSince: number | null = null;
  let attached = false;

  const store = createStore<VaultState>()((set, get) => {
    const unlocked = () => get().unlocked;

    const clearTimer = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const arm = () => {
      clearTimer();
      if (!attached || !unlocked()) return;
      const left = Math.max(kInactivityLimitMs - (Date.now() - lastActivity), 0);
      timer = setTimeout(() => void lockAfterInactivity(), left);
    };
    // Every replacement of the vault list goes through here, so the timer follows the session.
    const setVaults = (vaults: VaultSummary[], sessionOpen: boolean) => {
      set({ vaults, unlocked: sessionOpen });
      // An open session proves the account: a lock later offers the unlock without asking again.
      if (sessionOpen) set({ account: 'exists', accountProblem: null });
      if (sessionOpen) {
        lastActivity = Date.now();
        arm();
      } else {
        clearTimer();
        hiddenSince = null;
      }
    };

    const loadEntries = async (vaultId: string) => {
      listSequence += 1;
      const mine = listSequence;
      if (vaultId === '') {
        set({ entries: [] });
        return;
      }
      const entries = await api.listItems(vaultId);
      if (mine !== listSequence || get().selectedVaultId !== vaultId) return;
      set({ entries });
    };
    // A failure of a load whose reply would have been dropped is dropped too.
    const loadEntriesOrFail = async (vaultId: string) => {
      const mine = listSequence + 1;
      try {
        await loadEntries(vaultId);
      } catch (error) {
        if (mine === listSequence && get().selectedVaultId === vaultId) throw error;
      }
    };

    // A held recovery key may be its only copy: only "I have saved it" and a Lock the user confirmed
    // (the card asks first) drop it; the inactivity lock and a session the backend ended keep it.
    const dropSession = (recovery: 'drop' | 'keep') => {
      listSequence += 1;
      openSequence += 1;
      set({ selectedVaultId: '', entries: [], openedEntry: null, message: null, grantFormOpen: false, agent: { kind: 'none' } });
      if (recovery === 'drop') set({ recoveryKey: null });
      setVaults([], false);
    };

    // The backend's state, as it is now: the only source of whether the section shows unlocked.
    const refresh = async () => {
      listSequence += 1;
      openSequence += 1;
      const mine = openSequence;
      let reply;
      try {
        reply = await api.sessionState();
      } catch (error) {
        if (mine !== openSequence) return;
        dropSession('keep');
        set({ message: `Could not read the vault state: ${errorText(error)}` });
        return;
      }
      if (mine !== openSequence) return;
      if (!reply.unlocked) {
        if (unlocked()) dropSession('keep');
        return;
      }
      const vaults = reply.vaults ?? [];
      const kept = vaults.some((vault) => vault.vaultId === get().selectedVaultId) ? get().selectedVaultId : defaultSelection(vaults);
      const stillOpen = get().openedEntry !== null && get().selectedVaultId === kept;
      set({ selectedVaultId: kept, agent: agentAccessOf(reply), ...(stillOpen ? {} : { openedEntry: null }) });
      setVaults(vaults, true);
      if (vaults.length === 0) {
        set({ entries: [], message: kNoVaultsMessage });
        return;
      }
      try {
        await loadEntriesOrFail(kept);
      } catch (error) {
        set({ message: `Could not load vault items: ${errorText(error)}` });
      }
    };

    const lock = async (recovery: 'drop' | 'keep') => {
      listSequence += 1;
      openSequence += 1;
      set({ busy: true });
      try {
        await api.lock();
        dropSession(recovery);
      } finally {
        set({ busy: false });
      }
    };

    const lockAfterInactivity = async () => {
      if (!unlocked()) return;
      try {
        await lock('keep');
        set({ message: 'Vault locked after inactivity.' });
      } catch (error) {
        set({ message: `Could not lock vault: ${errorText(error)}` });
      }
    };

    return {
      unlocked: false,
      agent: { kind: 'none' },
      vaults: [],
      selectedVaultId: '',
      entries: [],
      openedEntry: null,
      busy: false,
      message: null,
      recoveryKey: null,
      referenceLines: '',
      grantFormOpen: false,
      account: 'checking',
      accountProblem: null,

      checkAccount: async () => {
        set({ account: 'checking', accountProblem: null });
        try {
          const reply = await api.accountState();
          set({ account: reply.account === 'none' ? 'none' : reply.account === 'exists' ? 'exists' : 'unknown' });
        } catch (error) {
          set({ account: 'unknown', accountProblem: errorText(error) });
        }
      },

      unlock: async (password) => {
        if (password === '') return;
        set({ busy: true, message: null });
        openSequence += 1;
        try {
          let reply;
          try {
            reply = await api.unlock(password);
          } catch (error) {
            set({ message: `Could not unlock vault: ${errorText(error)}` });
            return;
          }
          const vaults = reply.vaults ?? [];
          const selected = defaultSelection(vaults);
          set({ selectedVaultId: selected, openedEntry: null, agent: agentAccessOf(reply) });
          setVaults(vaults, true);
          try {
            await loadEntriesOrFail(selected);
          } catch (error) {
            set({ message: `Could not unlock vault: ${errorText(error)}` });
            return;
          }
          // A held recovery key stays: the unlock is no sign that it was saved.
          set({ message: vaults.length === 0 ? kNoVaultsMessage : 'Vault unlocked for this desktop session.' });
        } finally {
          set({ busy: false });
        }
      },

      setup: async (request) => {
        // A held key stays until a new one replaces it: a setup that fails must not lose it.
        set({ busy: true, message: null });
        try {
          let reply;
          try {
            reply = await api.setup(request);
          } catch (error) {
            set({ message: `Could not create vault: ${errorText(error)}` });
            return;
          }
          const vaults = reply.vaults ?? [];
          if (vaults.length === 0) {
            // The account exists but the unlock after it failed: this reply holds the key's only copy.
            set({ recoveryKey: reply.recoveryKeyDisplay, message: kKeptRecoveryKeyMessage, account: 'exists', accountProblem: null });
            return;
          }
          const selected = vaults.some((vault) => vault.vaultId === reply.personalVaultId)
            ? reply.personalVaultId
            : defaultSelection(vaults);
          openSequence += 1;
          set({ selectedVaultId: selected, openedEntry: null, agent: agentAccessOf(reply) });
          setVaults(vaults, true);
          // Kept whatever the listing does: the setup reply is its only source.
          set({ recoveryKey: reply.recoveryKeyDisplay, account: 'exists', accountProblem: null });
          try {
            await loadEntriesOrFail(selected);
          } catch (error) {
            set({ message: `Could not create vault: ${errorText(error)}` });
            return;
          }
          set({ message: 'Vault created and unlocked for this desktop session.' });
        } finally {
          set({ busy: false });
        }
      },

      createVault: async ({ name, description }) => {
        const known = new Set(get().vaults.map((vault) => vault.vaultId));
        set({ busy: true, message: null });
        try {
          const reply = await api.createVault(name, description);
          const vaults = reply.vaults ?? [];
          if (vaults.length === 0) {
            // Locked or changed meanwhile: the backend's state says what is shown now.
            await refresh();
            return false;
          }
          const picked = vaults.find((vault) => !known.has(vault.vaultId)) ?? vaults.find((vault) => vault.writable);
          set({ agent: agentAccessOf(reply) });
          setVaults(vaults, true);
          if (picked !== undefined) {
            listSequence += 1;
            openSequence += 1;
            set({ selectedVaultId: picked.vaultId, entries: [], openedEntry: null });
          }
          set({ message: `Created vault "${name}".` });
          return true;
        } catch (error) {
          set({ message: `Could not create vault: ${errorText(error)}` });
          return false;
        } finally {
          set({ busy: false });
        }
      },

      lock: async () => {
        try {
          await lock('drop');
        } catch {
          // The card's Lock keeps the state as it was when the backend refuses.
        }
      },

      refresh,

      trustNewAgentKey: async () => {
        set({ busy: true, message: null });
        try {
          const reply = await api.trustNewAgentKey();
          set({
            agent: agentAccessOf(reply),
            message: 'The new agent key will be trusted the next time you unlock the vault.',
          });
        } catch (error) {
          set({ message: `Could not reset the agent key: ${errorText(error)}` });
        } finally {
          set({ busy: false });
        }
      },

      selectVault: async (vaultId) => {
        openSequence += 1;
        set({ selectedVaultId: vaultId, openedEntry: null, message: null, busy: true });
        try {
          await loadEntriesOrFail(vaultId);
        } catch (error) {
          set({ message: `Could not load vault items: ${errorText(error)}` });
        } finally {
          set({ busy: false });
        }
      },

      openEntry: async (entry) => {
        openSequence += 1;
        const mine = openSequence;
        const vaultId = get().selectedVaultId;
        set({ busy: true, message: null, openedEntry: null });
        const current = () => mine === openSequence && get().selectedVaultId === vaultId;
        try {
          const detail = await api.getItem(entry.vaultId, entry.itemId);
          if (current()) set({ openedEntry: detail });
        } catch (error) {
          if (current()) set({ message: `Could not open item: ${errorText(error)}` });
        } finally {
          if (mine === openSequence) set({ busy: false });
        }
      },

      saveEntry: async ({ itemId, title, fields }) => {
        const vaultId = get().selectedVaultId;
        if (vaultId === '') return;
        const service = serviceForFields(fields.map((field) => field.name));
        // As an open: a reply that lands after a vault switch or another open shows nothing, so no
        // entry of one vault is ever shown (or saved again) under another.
        openSequence += 1;
        const mine = openSequence;
        const current = () => mine === openSequence && get().selectedVaultId === vaultId;
        set({ busy: true, message: null });
        try {
          const reply = await api.saveApiCredential({ vaultId, itemId, title, serviceName: service?.name ?? '', fields });
          if (!current()) return;
          await loadEntriesOrFail(vaultId);
          const detail = await api.getItem(reply.vaultId, reply.itemId);
          if (!current()) return;
          set({
            openedEntry: detail,
            referenceLines: referenceLinesOf(reply.references),
            message: 'Saved vault entry and filled the binding references.',
          });
        } catch (error) {
          if (current()) set({ message: `Could not save vault entry: ${errorText(error)}` });
        } finally {
          if (mine === openSequence) set({ busy: false });
        }
      },

      acknowledgeRecoveryKey: () => set({ recoveryKey: null }),
      setReferenceLines: (lines) => set({ referenceLines: lines }),
      setGrantFormOpen: (open) => set({ grantFormOpen: open }),

      fieldNames: async ({ vaultId, itemId }) => {
        const detail = await api.getItem(vaultId, itemId);
        return detail.fields.map((field) => field.name);
      },

      attach: () => {
        attached = true;
        const onActivity = () => {
          if (!unlocked()) return;
          lastActivity = Date.now();
          arm();
        };
        const onVisibility = () => {
          if (!unlocked()) return;
          if (document.visibilityState === 'hidden') {
            hiddenSince = Date.now();
            return;
          }
          const hiddenFor = hiddenSince === null ? 0 : Date.now() - hiddenSince;
          hiddenSince = null;
          if (hiddenFor >= kInactivityLimitMs) {
            clearTimer();
            void lockAfterInactivity();
          } else {
            arm();
          }
        };
        const activity = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;
        for (const name of activity) window.addEventListener(name, onActivity, { passive: true });
        document.addEventListener('visibilitychange', onVisibility);
        arm();
        // What the backend holds now: an unlock made before the section was shown stays visible;
        // a locked one asks first whether there is a vault to unlock.
        const checkIfLocked = () => (unlocked() ? undefined : get().checkAccount());
        void refresh().then(checkIfLocked);

        // Sign-out, a profile switch, another screen's lock: the backend session is gone, so is the view.
        let unlisten: UnlistenFn | null = null;
        let detached = false;
        if (listen !== undefined) {
          void listen(kSessionClearedEvent, () => {
            // Gone at once from the view, then the backend says what is there now (another
            // profile's session, say).
            if (unlocked()) dropSession('keep');
            void refresh().then(checkIfLocked);
          })
            .then((stop) => {
              if (detached) stop();
              else unlisten = stop;
            })
            .catch(() => undefined);
        }
        return () => {
          detached = true;
          attached = false;
          for (const name of activity) window.removeEventListener(name, onActivity);
          document.removeEventListener('visibilitychange', onVisibility);
          clearTimer();
          hiddenSince = null;
          unlisten?.();
        };
      },
    };
  });
  return store;
}

export type VaultStore = ReturnType<typeof createVaultStore>;
