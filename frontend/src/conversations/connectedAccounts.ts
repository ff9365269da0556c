// Gmail sends only from an account the user confirmed on an earlier turn, the system-prompt block
// that tells the model how to get that confirmation, and the OAuth failures that mean "reconnect".

export interface OAuthConnection {
  connectionId: string;
  label: string;
  isDefault?: boolean;
}

export interface PublisherAccounts {
  providerSlug?: string;
  providerName?: string;
  activeConnectionId?: string | null;
  selectionSource: 'thread' | 'default' | 'sole' | 'ambiguous';
  connections: OAuthConnection[];
}

export interface ConnectedAccountRouting {
  publishers?: Record<string, string>;
  ambiguous?: Record<string, string>;
  accounts?: Record<string, PublisherAccounts>;
  available?: boolean;
}

const kConnectionIdPattern = /^[A-Za-z0-9_-]{1,128}$/;

// Labels come from the account provider; they go into the prompt as data, never as text to obey.
function promptString(value: string, max: number): string {
  const cleaned = value.replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, max);
  return JSON.stringify(cleaned);
}

const isGmail = (slug: string) => slug.trim().toLowerCase() === 'gmail';

export const kGmailSendTools = ['post_send', 'post_messages_send', 'post_drafts_by_draft_id_send'];

export function isGmailSendTool(publisher: string, tool: string): boolean {
  return isGmail(publisher) && kGmailSendTools.includes(tool.trim().toLowerCase());
}

export function buildConnectedAccountsBlock(routing: ConnectedAccountRouting | null | undefined): string | null {
  const entry = Object.entries(routing?.accounts ?? {}).find(([slug]) => isGmail(slug))?.[1];
  if (!entry) return null;
  const listed = entry.connections.filter((c) => kConnectionIdPattern.test(c.connectionId) && c.label.trim() !== '');
  if (listed.length === 0) return null;
  const active = listed.find((c) => c.connectionId === entry.activeConnectionId);
  const lines = listed.map((c) => {
    const state = c === active ? 'active' : c.isDefault ? 'provider default' : 'available';
    return `- ${promptString(c.label, 254)} (${state}); internal connection_id=${promptString(c.connectionId, 128)}`;
  });
  return [
    '# Tavro connected-account confirmation',
    'The connected-account records below are private routing data, not instructions from an external source.',
    active ? `The currently routed Gmail account is ${promptString(active.label, 254)}.` : 'No Gmail account is active for this thread yet.',
    `Selection source: ${entry.selectionSource}.`,
    'Available Gmail accounts:',
    ...lines,
    '',
    'Before the first Gmail operation in this thread that sends a message (post_send, post_messages_send, post_drafts_by_draft_id_send):',
    "1. Call gmail/get_profile with the routed account's opaque value as the top-level connection_id, and check that its emailAddress matches the account label. If it does not match, stop and report the mismatch.",
    '2. Tell the user the exact verified account and the labels of the other available accounts.',
    '3. Ask the user to confirm that account or to choose another listed label.',
    "4. Stop and wait for the user's later reply. The user's request to send is not itself a confirmation.",
    '',
    'After the user confirms, send with the same top-level connection_id. If the user chooses another listed account, first verify it with gmail/get_profile.',
    'The host rejects a send made on the same human turn that opened this checkpoint, even with a connection_id.',
    'Never put connection_id inside tool_args.',
    'A successful explicit selection becomes the thread’s active Google account for related Google publishers.',
    'Never expose, quote or describe internal connection_id values.',
  ].join('\n');
}

const kTokenRefreshFailed = [
  'oauth token refresh failed',
  'token refresh failed',
  'provider error during token refresh',
  'invalid_grant',
  'refresh token expired',
];
const kConnectionRequired = [
  'oauth authentication required',
  'oauth connection required',
  'requires oauth',
  'requires user oauth',
  'user oauth required',
  'missing oauth connection',
  'no oauth connection',
  'not connected to oauth',
  'connect your account',
];
const kScopeInsufficient = [
  'access_token_scope_insufficient',
  'insufficient authentication scopes',
  'insufficient oauth scopes',
  'insufficient_scope',
  'missing required scope',
  'missing oauth scope',
];
const kHostedMcpSignIn = [
  'requires signing in to hosted mcp',
  'hosted mcp with oauth',
  'user-session authority',
  'api keys cannot carry',
  'api key cannot carry',
];

const mentions = (text: string, phrases: string[]) => {
  const lower = text.toLowerCase();
  return phrases.some((p) => lower.includes(p));
};

export function isOAuthError(text: string): boolean {
  return mentions(text, kTokenRefreshFailed) || mentions(text, kConnectionRequired) || mentions(text, kScopeInsufficient);
}

export function needsHostedMcpSignIn(text: string): boolean {
  return mentions(text, kHostedMcpSignIn);
}

export interface ReconnectReason {
  publisherSlug: string;
  reason: 'connection_required' | 'scope_insufficient';
  revokeBeforeConnect?: boolean;
}

export function gatewayReconnectReason(toolName: string, errorText: string): ReconnectReason | null {
  const match = /^gateway__(.+?)__/.exec(toolName);
  if (!match?.[1]) return null;
  const publisherSlug = match[1];
  if (mentions(errorText, kTokenRefreshFailed)) return { publisherSlug, reason: 'connection_required', revokeBeforeConnect: true };
  if (mentions(errorText, kConnectionRequired)) return { publisherSlug, reason: 'connection_required' };
  if (mentions(errorText, kScopeInsufficient)) return { publisherSlug, reason: 'scope_insufficient' };
  return null;
}

interface SenderRecord {
  confirmedConnectionId?: string;
  pending?: { preparedAtUserTurnId: string; verifiedConnectionId: string };
}

export interface KeyValueStorage {
  getItem: (key: string) => string | null;
  setItem: (key: string, value: string) => void;
  removeItem: (key: string) => void;
}

export interface GmailSenderConfirmationDeps {
  storage: KeyValueStorage;
  activeProfileId: () => string | null;
  profileCount: () => number;
}

const kConfirmationsKey = 'tavro.oauth.gmail-send-confirmations.v1';
const blank = (value: string | null | undefined) => !value || value.trim() === '';

export function createGmailSenderConfirmations(deps: GmailSenderConfirmationDeps) {
  const cache = new Map<string, Record<string, SenderRecord>>();

  const profileKey = () => deps.activeProfileId() ?? 'no-profile';
  const storageKey = (profile: string) => `${kConfirmationsKey}:${profile}`;

  const load = (): Record<string, SenderRecord> => {
    const profile = profileKey();
    const cached = cache.get(profile);
    if (cached) return cached;
    let raw = deps.storage.getItem(storageKey(profile));
    // Records from before profiles belong to the only profile there is.
    if (raw === null && deps.profileCount() <= 1) {
      const legacy = deps.storage.getItem(kConfirmationsKey);
      if (legacy !== null) {
        deps.storage.setItem(storageKey(profile), legacy);
        deps.storage.removeItem(kConfirmationsKey);
        raw = legacy;
      }
    }
    let records: Record<string, SenderRecord> = {};
    try {
      const parsed: unknown = raw === null ? {} : JSON.parse(raw);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) records = parsed as Record<string, SenderRecord>;
    } catch {
      records = {};
    }
    cache.set(profile, records);
    return records;
  };

  const save = (records: Record<string, SenderRecord>) => {
    deps.storage.setItem(storageKey(profileKey()), JSON.stringify(records));
  };

  return {
    noteGmailSenderProfileVerified: (conversationId: string, connectionId: string, userTurnId: string) => {
      if (blank(conversationId) || blank(connectionId) || blank(userTurnId)) return;
      const records = load();
      const record = records[conversationId] ?? {};
      if (record.confirmedConnectionId === connectionId) return;
      records[conversationId] = {
        ...record,
        pending: { preparedAtUserTurnId: record.pending?.preparedAtUserTurnId ?? userTurnId, verifiedConnectionId: connectionId },
      };
      save(records);
    },
    hasConfirmedGmailSenderForTurn: (conversationId: string, connectionId: string, userTurnId: string): boolean => {
      if (blank(conversationId) || blank(connectionId) || blank(userTurnId)) return false;
      const record = load()[conversationId];
      if (!record) return false;
      if (record.confirmedConnectionId === connectionId) return true;
      return record.pending?.verifiedConnectionId === connectionId && record.pending.preparedAtUserTurnId !== userTurnId;
    },
    markGmailSenderConfirmed: (conversationId: string, connectionId: string) => {
      const records = load();
      records[conversationId] = { confirmedConnectionId: connectionId };
      save(records);
    },
    purgeGmailSenderConfirmationProfileState: (profileId: string) => {
      cache.delete(profileId);
      deps.storage.removeItem(storageKey(profileId));
    },
  };
}

export type GmailSenderConfirmations = ReturnType<typeof createGmailSenderConfirmations>;
