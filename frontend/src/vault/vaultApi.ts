// One thin wrapper per vault command the page calls. The page holds no key material: every vault
// operation is a backend command, which picks the profile itself (the unlocked session's, else the
// active one), so none of these carries a profile id. Errors arrive as the command's message text.
// The one-shot credential save and the field-name list have no wrapper: the page never calls them.
import type { Invoke } from '../bridge/invoke';

export interface VaultSummary {
  vaultId: string;
  name: string;
  writable: boolean;
  itemCount: number;
}

export interface VaultEntrySummary {
  vaultId: string;
  itemId: string;
  title: string;
  itemKind: string;
  favorite?: boolean;
  sensitive?: boolean;
  reprompt?: boolean;
  tags: string[];
  updatedAt?: string;
  decryptError?: boolean;
}

export interface VaultField {
  name: string;
  value: string;
}

export interface VaultEntryDetail {
  vaultId: string;
  itemId: string;
  title: string;
  itemKind: string;
  fields: VaultField[];
  updatedAt?: string;
}

// Why the hosted agent is given no vault: its key is no valid public key, or it changed since it
// was first seen (`keyChanged`, which the user may choose to trust).
export interface AgentRefusal {
  message: string;
  keyChanged: boolean;
}

export interface UnlockReply {
  vaults: VaultSummary[];
  mcpAgentIdentityId?: string;
  mcpAgentRefusal?: AgentRefusal;
}

// The backend's session as it is now; never key material.
export interface SessionStateReply extends UnlockReply {
  unlocked: boolean;
  profileId: string | null;
}

export interface SetupReply extends UnlockReply {
  personalVaultId: string;
  recoveryKeyDisplay: string;
}

export interface SaveReply {
  vaultId: string;
  itemId: string;
  references: Record<string, string>;
}

// The service's delegation record, passed on unchanged (snake_case keys).
export type DelegationRecord = Record<string, unknown> & {
  request_id: string;
  deployment_id: string;
  destination_organization_id?: string;
  status: string;
};

export function createVaultApi(invoke: Invoke) {
  return {
    unlock: (masterPassword: string) => invoke<UnlockReply>('unlock_passwords_vault', { request: { masterPassword } }),
    setup: (request: { masterPassword: string; displayName: string; vaultName: string }) =>
      invoke<SetupReply>('setup_passwords_vault', { request }),
    createVault: (name: string, description?: string) =>
      invoke<UnlockReply>('create_passwords_vault', {
        request: description !== undefined && description.trim() !== '' ? { name, description } : { name },
      }),
    lock: () => invoke<null>('lock_passwords_vault'),
    sessionState: () => invoke<SessionStateReply>('get_passwords_session_state'),
    accountState: () => invoke<{ account: 'exists' | 'none' }>('get_passwords_account_state'),
    trustNewAgentKey: () => invoke<SessionStateReply>('trust_new_passwords_agent_key'),
    listItems: (vaultId: string) => invoke<VaultEntrySummary[]>('list_passwords_items', { vaultId }),
    getItem: (vaultId: string, itemId: string) => invoke<VaultEntryDetail>('get_passwords_item', { vaultId, itemId }),
    saveApiCredential: (request: {
      vaultId: string;
      itemId: string | null;
      title: string;
      serviceName: string;
      fields: VaultField[];
    }) => invoke<SaveReply>('save_passwords_api_credential', { request }),
    saveEmployeeCredential: (request: { deploymentId: string; title: string; serviceName: string; fields: VaultField[] }) =>
      invoke<SaveReply>('save_passwords_employee_credential', { request }),
    getDelegation: (requestId: string) =>
      invoke<DelegationRecord>('get_passwords_agent_delegation', { request: { requestId } }),
    listDelegations: (deploymentId: string) =>
      invoke<DelegationRecord[]>('list_passwords_agent_delegations', { request: { deploymentId } }),
    cancelDelegation: (requestId: string) =>
      invoke<DelegationRecord>('cancel_passwords_agent_delegation', { request: { requestId } }),
  };
}

export type VaultApi = ReturnType<typeof createVaultApi>;
