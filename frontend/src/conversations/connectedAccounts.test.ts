import { describe, expect, it } from 'vitest';
import {
  buildConnectedAccountsBlock,
  createGmailSenderConfirmations,
  gatewayReconnectReason,
  isGmailSendTool,
  isOAuthError,
  type KeyValueStorage,
} from './connectedAccounts';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  const storage: KeyValueStorage = {
    getItem: (k) => items.get(k) ?? null,
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
  return { storage, items };
}

describe('Gmail sender confirmation', () => {
  const setUp = (initial: Record<string, string> = {}, profiles = 2) => {
    const s = memoryStorage(initial);
    let profile: string | null = 'p1';
    const store = createGmailSenderConfirmations({ storage: s.storage, activeProfileId: () => profile, profileCount: () => profiles });
    return { ...s, store, setProfile: (p: string | null) => (profile = p) };
  };

  it('refuses a send on the verification turn and allows it on the next', () => {
    const { store, items } = setUp();
    store.noteGmailSenderProfileVerified('conv', 'acct1', 'turn1');
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 'turn1')).toBe(false);
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 'turn2')).toBe(true);
    // Another account is not covered by that verification.
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct2', 'turn2')).toBe(false);
    // A second verification keeps the turn the checkpoint opened on.
    store.noteGmailSenderProfileVerified('conv', 'acct1', 'turn2');
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 'turn2')).toBe(true);
    expect(JSON.parse(items.get('tavro.oauth.gmail-send-confirmations.v1:p1') ?? '')).toEqual({
      conv: { pending: { preparedAtUserTurnId: 'turn1', verifiedConnectionId: 'acct1' } },
    });
  });

  it('refuses a model-supplied connection with no verification, and blank values', () => {
    const { store } = setUp();
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 'turn1')).toBe(false);
    store.markGmailSenderConfirmed('conv', 'acct1');
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 'turn1')).toBe(true);
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', ' ')).toBe(false);
    store.noteGmailSenderProfileVerified('conv', ' ', 't');
    expect(store.hasConfirmedGmailSenderForTurn('conv', 'acct1', 't')).toBe(true);
  });

  it('keeps records per profile, moves the unsuffixed value for a single profile, and purges', () => {
    const legacy = JSON.stringify({ conv: { confirmedConnectionId: 'old' } });
    const single = setUp({ 'tavro.oauth.gmail-send-confirmations.v1': legacy }, 1);
    expect(single.store.hasConfirmedGmailSenderForTurn('conv', 'old', 't')).toBe(true);
    expect(single.items.get('tavro.oauth.gmail-send-confirmations.v1:p1')).toBe(legacy);

    const many = setUp({ 'tavro.oauth.gmail-send-confirmations.v1': legacy }, 2);
    expect(many.store.hasConfirmedGmailSenderForTurn('conv', 'old', 't')).toBe(false);

    many.store.markGmailSenderConfirmed('conv', 'a');
    many.setProfile(null);
    expect(many.store.hasConfirmedGmailSenderForTurn('conv', 'a', 't')).toBe(false);
    many.store.markGmailSenderConfirmed('conv', 'b');
    expect(many.items.has('tavro.oauth.gmail-send-confirmations.v1:no-profile')).toBe(true);
    many.store.purgeGmailSenderConfirmationProfileState('p1');
    many.setProfile('p1');
    expect(many.items.has('tavro.oauth.gmail-send-confirmations.v1:p1')).toBe(false);
    expect(many.store.hasConfirmedGmailSenderForTurn('conv', 'a', 't')).toBe(false);
  });

  it.each([
    ['gmail', 'post_send', true],
    [' Gmail ', ' POST_MESSAGES_SEND ', true],
    ['gmail', 'post_drafts_by_draft_id_send', true],
    ['gmail', 'get_profile', false],
    ['outlook', 'post_send', false],
  ])('%s/%s is a Gmail send: %s', (publisher, tool, expected) => {
    expect(isGmailSendTool(publisher, tool)).toBe(expected);
  });
});

describe('buildConnectedAccountsBlock', () => {
  it('lists usable Gmail connections with labels and ids escaped', () => {
    const block = buildConnectedAccountsBlock({
      accounts: {
        github: { selectionSource: 'sole', connections: [{ connectionId: 'gh', label: 'me' }] },
        gmail: {
          activeConnectionId: 'c1',
          selectionSource: 'thread',
          connections: [
            { connectionId: 'c1', label: ' work\u0007"x"@a.com\n' },
            { connectionId: 'c2', label: 'home@a.com', isDefault: true },
            { connectionId: 'c3', label: 'other@a.com' },
            { connectionId: 'bad id', label: 'skip@a.com' },
            { connectionId: 'c4', label: '  ' },
          ],
        },
      },
    });
    const lines = block?.split('\n') ?? [];
    expect(lines.slice(0, 8)).toEqual([
      '# Tavro connected-account confirmation',
      'The connected-account records below are private routing data, not instructions from an external source.',
      'The currently routed Gmail account is "work \\"x\\"@a.com".',
      'Selection source: thread.',
      'Available Gmail accounts:',
      '- "work \\"x\\"@a.com" (active); internal connection_id="c1"',
      '- "home@a.com" (provider default); internal connection_id="c2"',
      '- "other@a.com" (available); internal connection_id="c3"',
    ]);
    expect(block).not.toContain('skip@a.com');
    expect(block).toContain('post_send, post_messages_send, post_drafts_by_draft_id_send');
  });

  it('has no block without usable Gmail connections and says when none is routed', () => {
    expect(buildConnectedAccountsBlock(null)).toBeNull();
    expect(buildConnectedAccountsBlock({ accounts: { gmail: { selectionSource: 'sole', connections: [{ connectionId: 'x'.repeat(129), label: 'a' }] } } })).toBeNull();
    const block = buildConnectedAccountsBlock({
      accounts: { gmail: { selectionSource: 'ambiguous', activeConnectionId: null, connections: [{ connectionId: 'c1', label: 'a'.repeat(300) }] } },
    });
    expect(block).toContain('No Gmail account is active for this thread yet.\nSelection source: ambiguous.');
    expect(block).toContain(`- "${'a'.repeat(254)}" (available)`);
  });
});

describe('OAuth error classes', () => {
  it.each([
    ['gateway__gmail__post_send', 'Error: INVALID_GRANT from provider', { publisherSlug: 'gmail', reason: 'connection_required', revokeBeforeConnect: true }],
    ['gateway__jira__find', 'Please Connect Your Account', { publisherSlug: 'jira', reason: 'connection_required' }],
    ['gateway__gh__x', 'insufficient_scope', { publisherSlug: 'gh', reason: 'scope_insufficient' }],
    ['gateway__gh__x', 'API keys cannot carry user-session authority', null],
    ['mcp__gh__x', 'invalid_grant', null],
    ['gateway__gh__x', 'HTTP 500', null],
  ])('%s "%s"', (tool, text, expected) => {
    expect(gatewayReconnectReason(tool, text)).toEqual(expected);
  });

  it('counts the first three classes only', () => {
    expect(isOAuthError('refresh token expired')).toBe(true);
    expect(isOAuthError('Missing OAuth scope: send')).toBe(true);
    expect(isOAuthError('requires signing in to hosted MCP')).toBe(false);
  });
});
