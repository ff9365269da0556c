// The four things the gateway prompt's account chooser needs from the page's publisher-account
// service. That service has no owner yet, so the page starts with one that offers no account.

export interface OAuthProvider {
  slug: string;
  displayName: string;
}

export interface ConnectedAccount {
  id: string;
  providerSlug: string;
  email?: string | null;
  providerUserId?: string | null;
  isDefault: boolean;
  isValid: boolean;
}

export interface PublisherAccountService {
  providerForPublisher: (publisherSlug: string) => Promise<OAuthProvider | null>;
  connectedAccounts: (profileId: string | null) => Promise<ConnectedAccount[]>;
  rememberedAccount: (conversationId: string, providerSlug: string) => Promise<string | null>;
  rememberAccount: (conversationId: string, providerSlug: string, accountId: string) => Promise<void>;
}

export const kNoPublisherAccounts: PublisherAccountService = {
  providerForPublisher: async () => null,
  connectedAccounts: async () => [],
  rememberedAccount: async () => null,
  rememberAccount: async () => {},
};

export function accountLabel(account: ConnectedAccount): string {
  if (account.email) return account.email;
  if (account.providerUserId) return account.providerUserId;
  return `${account.providerSlug} account`;
}

// The provider's valid accounts, default ones first.
export function accountsForProvider(accounts: ConnectedAccount[], provider: OAuthProvider): ConnectedAccount[] {
  const slug = provider.slug.toLowerCase();
  const matching = accounts.filter((account) => account.isValid && account.providerSlug.toLowerCase() === slug);
  return [...matching.filter((account) => account.isDefault), ...matching.filter((account) => !account.isDefault)];
}

export function initialAccount(accounts: ConnectedAccount[], remembered: string | null): string | null {
  if (remembered !== null && accounts.some((account) => account.id === remembered)) return remembered;
  const fallback = accounts.find((account) => account.isDefault) ?? (accounts.length === 1 ? accounts[0] : undefined);
  return fallback?.id ?? null;
}

export function gatewayApproveLabel(accounts: ConnectedAccount[], selected: string | null, busy: boolean): string {
  const several = accounts.length > 1;
  const chosen = accounts.find((account) => account.id === selected);
  if (several && chosen === undefined) return 'Choose account';
  if (busy) return 'Processing...';
  if (several && chosen !== undefined) return `Approve & send from ${accountLabel(chosen)}`;
  return 'Approve once';
}
