import { describe, expect, it } from 'vitest';
import { createGmailSenderConfirmations, type ConnectedAccountRouting } from '../conversations/connectedAccounts';
import {
  createGatewayRoutes,
  kGmailSendBlocked,
  type GatewayCallAnswer,
  type PaymentProxy,
  type PaymentRequirements,
  type PaymentResult,
  type X402Port,
} from './gatewayRoutes';
import { createTestBridge } from '../test/testBridge';
import type { ExecutionContext, GatewayRouteCall } from './toolExecutor';
import { createToolGate, type AuthorizationDecision } from './toolGate';

// Enough of the wallet's x402 reading for the executor's side of a paid call.
const x402Reader: Pick<X402Port, 'parsePaymentRequired' | 'chargeOf'> = {
  parsePaymentRequired: (json) => {
    const raw = JSON.parse(json) as Record<string, unknown>;
    if ('minimumRequired' in raw && 'currentBalance' in raw) {
      return { accepts: [{ type: 'prepaid' }], insufficientCredit: { minimumRequired: raw.minimumRequired, currentBalance: raw.currentBalance } };
    }
    if (raw.x402Version !== 2) throw new Error('Missing x402Version in 402 response');
    return { x402Version: 2, accepts: (raw.accepts as object[]).map((option) => ({ type: 'x402' as const, option })) };
  },
  chargeOf: (requirements: PaymentRequirements) => {
    const first = requirements.accepts.find((a) => a.type === 'x402');
    const amount = first?.type === 'x402' ? first.option.amount : String(requirements.insufficientCredit?.minimumRequired);
    const micros = Number(amount);
    return Number.isSafeInteger(micros) && micros >= 0 ? { micros, asset: first?.type === 'x402' ? first.option.asset ?? '' : 'vezarevezu' } : null;
  },
};

const requirementsOf = (amount: string, extra: Record<string, unknown> = { settlementReceiptId: ' rcpt-1 ' }, scheme = 'exact') => ({
  x402Version: 2,
  accepts: [{ scheme, network: 'base', asset: 'USDC', amount, payTo: '0xpay', extra }],
});

interface Setup {
  decision?: AuthorizationDecision;
  answers?: (GatewayCallAnswer | Error)[];
  routing?: ConnectedAccountRouting | null;
  reserve?: unknown;
  payment?: PaymentResult | null;
  toolset?: string[] | null;
  latestUserMessage?: string;
  // The account the user picks in the approval prompt.
  approveWith?: string;
}

function setup(options: Setup = {}) {
  const fake = createTestBridge();
  const emitted: { event: string; payload: unknown }[] = [];
  fake.handlers.set('authorize_tool_operation', () => options.decision ?? { decision: 'allow', handle: 'h-1' });
  fake.handlers.set('reserve_lease_spend', () => {
    if (options.reserve instanceof Error) throw options.reserve;
    return options.reserve ?? { outcome: 'charged', reservationId: 'res-1' };
  });
  fake.handlers.set('settle_lease_spend', () => null);
  fake.handlers.set('renew_gateway_dispatch_handle', () => 'h-renewed');
  fake.handlers.set('register_approval_continuation', () => ({ approvalId: 'cont-1', resumeToken: 'tok' }));
  fake.handlers.set('record_tool_operation_decision', () => null);
  fake.handlers.set('resolve_approval_continuation', () => ({ state: 'approved', dispatchHandle: 'h-approved' }));
  const gate = createToolGate({
    bridge: fake.bridge,
    emit: async (_event, payload) => {
      const id = (payload as { approvalId: string }).approvalId;
      fake.fire('gateway-tool-approval-response', { id, approved: true, connectionId: options.approveWith });
    },
    activeConversationId: () => null,
    reportSupportError: () => undefined,
    log: () => undefined,
  });
  const calls: { publisher: string; tool: string; arguments: Record<string, unknown>; dispatchHandle: string; profileId: string | undefined }[] = [];
  const answers = [...(options.answers ?? [{ result: 'done', is_error: false }])];
  const payments: { serverName: string; toolName: string; error: Error; requireApproval: boolean }[] = [];
  const items = new Map<string, string>();
  const gmail = createGmailSenderConfirmations({
    storage: { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v), removeItem: (k) => void items.delete(k) },
    activeProfileId: () => 'p1',
    profileCount: () => 1,
  });
  const chosen: string[][] = [];
  const turn = { id: options.latestUserMessage ?? 'turn-1' };
  const routes = createGatewayRoutes({
    bridge: fake.bridge,
    gate,
    gateway: {
      callPublisherTool: async (request) => {
        calls.push(request);
        const next = answers.shift() ?? { result: 'done', is_error: false };
        if (next instanceof Error) throw next;
        return next;
      },
      callVendorTool: async (request) => {
        calls.push({ publisher: 'tavro', ...request });
        return { result: { items: [1] }, is_error: false };
      },
    },
    oauth: {
      routing: async () => (options.routing === undefined ? { available: true } : options.routing),
      providerSlugOf: (publisher) => (publisher === 'gmail' ? 'google' : publisher),
      setThreadOAuthConnectionId: (conversation, provider, connection) => void chosen.push([conversation, provider, connection]),
    },
    x402: {
      ...x402Reader,
      handlePaymentRequired: async (serverName, toolName, error, { requireApproval }) => {
        payments.push({ serverName, toolName, error, requireApproval });
        return options.payment === undefined ? { success: true, paymentHeader: 'signed', method: 'crypto' } : options.payment;
      },
    },
    gmail,
    activeToolsetPublishers: () => options.toolset ?? null,
    activeProfileId: () => 'p1',
    activeConversationId: () => null,
    latestUserMessageId: () => turn.id,
    emit: async (event, payload) => void emitted.push({ event, payload }),
    now: () => 7,
    log: () => undefined,
    warn: () => undefined,
  });
  return { fake, routes, calls, payments, emitted, gmail, chosen, turn };
}

const call = (publisher: string, tool: string, toolArgs: Record<string, unknown>, extra: Partial<GatewayRouteCall> = {}): GatewayRouteCall => ({
  call: { id: 'call-1', type: 'function', function: { name: `gateway__${publisher}__${tool}`, arguments: JSON.stringify(toolArgs) } },
  args: toolArgs,
  conversationId: 'c1',
  profileId: 'p1',
  context: undefined,
  publisher,
  tool,
  toolArgs,
  ...extra,
});

const paymentRequired = (proxy: PaymentProxy): GatewayCallAnswer => ({
  result: 'payment required',
  is_error: true,
  payment_proxy: proxy,
});

describe('the gateway route', () => {
  it('calls the publisher with the handle and the routed account, then remembers an explicit choice', async () => {
    const { routes, calls, chosen, fake } = setup({ routing: { available: true, publishers: { github: 'conn-routed' } } });
    const first = await routes.gateway(call('github', 'list_repos', { org: 'x' }));
    expect(first).toEqual({ tool_call_id: 'call-1', content: 'done', is_error: false });
    expect(calls[0]).toEqual({ publisher: 'github', tool: 'list_repos', arguments: { org: 'x', connection_id: 'conn-routed' }, dispatchHandle: 'h-1', conversationId: 'c1', profileId: 'p1' });
    // The routed account is not the model's choice; only a given selector is remembered.
    expect(chosen).toEqual([]);
    await routes.gateway(call('github', 'list_repos', { connection_id: ' conn-2 ' }));
    expect(chosen).toEqual([['c1', 'github', 'conn-2']]);
    expect(fake.callsOf('authorize_tool_operation')[1]).toMatchObject({ route: 'gateway', context: { target: 'conn-2' } });
  });

  it.each([
    ['unavailable routing', null, 'OAuth account routing is unavailable. Retry github/list_repos after connected accounts finish loading; refusing to use a default account.'],
    ['ambiguous routing', { available: true, ambiguous: { github: 'Choose which GitHub account to use.' } }, 'Choose which GitHub account to use.'],
  ])('refuses on %s without calling', async (_name, routing, content) => {
    const { routes, calls } = setup({ routing });
    expect(await routes.gateway(call('github', 'list_repos', {}))).toEqual({ tool_call_id: 'call-1', content, is_error: true });
    expect(calls).toEqual([]);
  });

  it.each<[string, ExecutionContext | undefined, string[] | null, string | undefined, boolean]>([
    ['a run toolset without the publisher', { toolsetPublishers: ['slack'] }, null, 'p1', true],
    ['a run toolset of null (no filter)', { toolsetPublishers: null }, ['slack'], 'p1', false],
    ['the active toolset without it', undefined, ['slack'], 'p1', true],
    ['the active toolset of another profile', undefined, ['slack'], 'p2', false],
  ])('checks %s', async (_name, context, toolset, profileId, refused) => {
    const { routes, calls } = setup({ toolset });
    const result = await routes.gateway(call('github', 'list_repos', {}, { context, profileId }));
    expect(result.content === 'github is outside the active Toolset.').toBe(refused);
    expect(calls.length).toBe(refused ? 0 : 1);
  });

  it('returns the gate refusal and never calls', async () => {
    const { routes, calls } = setup({ decision: { decision: 'deny' } });
    const result = await routes.gateway(call('github', 'delete_repo', {}));
    expect(JSON.parse(result.content)).toMatchObject({ status: 'action_denied', capability: 'github/delete_repo' });
    expect(calls).toEqual([]);
  });

  it('an account chosen in the approval replaces the selector and is checked again for a Gmail send', async () => {
    const prompt: AuthorizationDecision = { decision: 'prompt', operationClass: 'write' };
    const other = setup({ decision: prompt, approveWith: 'conn-9' });
    expect(await other.routes.gateway(call('github', 'create_issue', { connection_id: 'conn-1' }))).toMatchObject({ is_error: false });
    expect(other.calls[0]).toMatchObject({ dispatchHandle: 'h-approved', arguments: { connection_id: 'conn-9' } });
    expect(other.chosen).toEqual([['c1', 'github', 'conn-9']]);

    // The model's account was confirmed, but the one picked in the prompt was not.
    const gmail = setup({ decision: prompt, approveWith: 'g2', latestUserMessage: 'turn-2' });
    gmail.gmail.markGmailSenderConfirmed('c1', 'g1');
    expect((await gmail.routes.gateway(call('gmail', 'post_send', { connection_id: 'g1' }))).content).toBe(kGmailSendBlocked);
    expect(gmail.calls).toEqual([]);
  });

  it('tells the page an OAuth error needs a reconnect', async () => {
    const { routes, emitted } = setup({ answers: [{ result: 'OAuth token refresh failed: invalid_grant', is_error: true }] });
    const result = await routes.gateway(call('github', 'list_repos', { connection_id: 'c' }));
    expect(result).toEqual({ tool_call_id: 'call-1', content: 'OAuth token refresh failed: invalid_grant', is_error: true });
    expect(emitted).toEqual([
      { event: 'oauth-connection-expired', payload: { publisherSlug: 'github', errorMessage: 'OAuth token refresh failed: invalid_grant', timestamp: 7 } },
    ]);
  });

  it('a Gmail send is refused on the verification turn and allowed on the next', async () => {
    const routing = {
      available: true,
      accounts: {
        gmail: { selectionSource: 'thread' as const, connections: [{ connectionId: 'g1', label: 'Me@Example.test' }] },
      },
    };
    const profile = { result: { content: [{ type: 'text', text: JSON.stringify({ emailAddress: 'me@example.test ' }) }] }, is_error: false };
    const turn1 = setup({ routing, answers: [profile], latestUserMessage: 'turn-1' });
    expect((await turn1.routes.gateway(call('gmail', 'post_send', { connection_id: 'g1' }))).content).toBe(kGmailSendBlocked);
    await turn1.routes.gateway(call('gmail', 'get_profile', { connection_id: 'g1' }));
    expect((await turn1.routes.gateway(call('gmail', 'post_send', { connection_id: 'g1' }))).content).toBe(kGmailSendBlocked);
    expect(turn1.calls.map((c) => c.tool)).toEqual(['get_profile']);
    // The next human turn: the verified sender may send, and the send confirms it.
    turn1.turn.id = 'turn-2';
    expect(await turn1.routes.gateway(call('gmail', 'post_send', { connection_id: 'g1', raw: 'x' }))).toMatchObject({ is_error: false });
    expect(turn1.calls.map((c) => c.tool)).toEqual(['get_profile', 'post_send']);
    turn1.turn.id = 'turn-3';
    expect(turn1.gmail.hasConfirmedGmailSenderForTurn('c1', 'g1', 'turn-3')).toBe(true);
    expect(turn1.chosen).toContainEqual(['c1', 'google', 'g1']);
  });

  it('a get_profile whose address is not the account label records no verification', async () => {
    const routing = { available: true, accounts: { gmail: { selectionSource: 'thread' as const, connections: [{ connectionId: 'g1', label: 'me@example.test' }] } } };
    const { routes, gmail } = setup({ routing, answers: [{ result: { data: { emailAddress: 'other@example.test' } }, is_error: false }] });
    const result = await routes.gateway(call('gmail', 'get_profile', { connection_id: 'g1' }));
    expect(result.content).toMatch(/^Gmail sender verification failed/);
    expect(result.is_error).toBe(true);
    expect(gmail.hasConfirmedGmailSenderForTurn('c1', 'g1', 'turn-2')).toBe(false);
  });

  it('answers a thrown call as a gateway tool error', async () => {
    const { routes, emitted } = setup({ answers: [new Error('requires OAuth for this publisher')] });
    const result = await routes.gateway(call('github', 'list_repos', { connection_id: 'c' }));
    expect(result).toEqual({ tool_call_id: 'call-1', content: 'Gateway tool error: requires OAuth for this publisher', is_error: true });
    expect(emitted.map((e) => e.event)).toEqual(['oauth-connection-expired']);
  });
});

describe('a paid gateway call', () => {
  it('reserves, pays, retries under a renewed handle with the payment, then settles the charge', async () => {
    const proxy = { payment_requirements: requirementsOf('2500') };
    const { routes, calls, payments, fake } = setup({ answers: [paymentRequired(proxy), { result: '', is_error: false }] });
    const result = await routes.gateway(call('weather', 'forecast', { connection_id: 'w1', city: 'Oslo' }));
    expect(result).toEqual({ tool_call_id: 'call-1', content: 'Tool executed successfully with payment', is_error: false });
    expect(fake.callsOf('reserve_lease_spend')).toEqual([
      { exhaustedHandleId: 'h-1', publisherSlug: 'weather', toolName: 'forecast', conversationId: 'c1', context: { target: 'w1' }, receiptId: 'rcpt-1', asset: 'USDC', costMicros: 2500 },
    ]);
    // Charged once, at the reservation: the gate's context carries no cost.
    expect(fake.callsOf('authorize_tool_operation')[0]?.context).toEqual({ target: 'w1' });
    expect(payments).toMatchObject([{ serverName: 'tavro-gateway/weather', toolName: 'forecast', requireApproval: false }]);
    expect(JSON.parse(payments[0]!.error.message)).toEqual(proxy);
    expect(fake.callsOf('renew_gateway_dispatch_handle')).toEqual([{ exhaustedHandleId: 'h-1', receiptId: 'rcpt-1' }]);
    expect(calls[1]).toMatchObject({ dispatchHandle: 'h-renewed', arguments: { connection_id: 'w1', city: 'Oslo', _x402_payment: 'signed' } });
    expect(fake.callsOf('settle_lease_spend')).toEqual([{ reservationId: 'res-1', settledMicros: 2500 }]);
  });

  it('reads the requirements and the receipt from the Base64 header', async () => {
    const header = btoa(JSON.stringify(requirementsOf('10')));
    const { routes, fake } = setup({
      answers: [paymentRequired({ payment_required_header: header }), { result: { ok: true }, is_error: false }],
      payment: { success: true, method: 'vezarevezu' },
    });
    const result = await routes.gateway(call('weather', 'forecast', { connection_id: 'w1' }));
    expect(result.content).toBe(JSON.stringify({ ok: true }, null, 2));
    expect(fake.callsOf('reserve_lease_spend')[0]).toMatchObject({ receiptId: 'rcpt-1', costMicros: 10 });
  });

  it.each<[string, PaymentProxy, string]>([
    ['unreadable requirements', { payment_requirements: { nonsense: true } }, 'Payment required but could not parse payment requirements from server response'],
    ['an indeterminable charge', { payment_requirements: requirementsOf('1.5') }, 'Payment required but the charge amount could not be determined; refusing to pay an indeterminable cost.'],
    ['a missing receipt', { payment_requirements: requirementsOf('5', {}) }, 'Payment required but the settlement receipt was missing; refusing an untracked payment.'],
    ['a missing receipt under prepaid', { payment_requirements: requirementsOf('5', {}, 'prepaid') }, 'The prepaid balance is insufficient. Add funds and retry this operation.'],
  ])('pays nothing on %s', async (_name, proxy, content) => {
    const { routes, payments, fake, calls } = setup({ answers: [paymentRequired(proxy)] });
    expect(await routes.gateway(call('weather', 'forecast', { connection_id: 'w1' }))).toEqual({ tool_call_id: 'call-1', content, is_error: true });
    expect(payments).toEqual([]);
    expect(fake.callsOf('reserve_lease_spend')).toEqual([]);
    expect(calls.length).toBe(1);
  });

  it.each<[string, unknown, boolean]>([
    ['a failed reservation', new Error('gate busy'), true],
    ['an unknown outcome', { outcome: 'maybe' }, true],
    ['escalate', { outcome: 'escalate' }, true],
    // No lease bounds an uncovered spend, so it is asked for like an escalation.
    ['uncovered', { outcome: 'uncovered' }, true],
  ])('%s decides whether the user approves the payment', async (_name, reserve, requireApproval) => {
    const { routes, payments, fake } = setup({ reserve, answers: [paymentRequired({ payment_requirements: requirementsOf('5') }), { result: 'ok', is_error: false }] });
    expect((await routes.gateway(call('weather', 'forecast', { connection_id: 'w1' }))).content).toBe('ok');
    expect(payments[0]?.requireApproval).toBe(requireApproval);
    // Nothing was reserved, so nothing is settled.
    expect(fake.callsOf('settle_lease_spend')).toEqual([]);
  });

  it.each<[string, PaymentResult | null, string]>([
    ['declined', null, 'Payment was cancelled or failed'],
    ['failed signing', { success: false, error: 'Crypto wallet not connected. Please connect your wallet in Settings > Wallet.' }, 'Crypto wallet not connected. Please connect your wallet in Settings > Wallet.'],
  ])('a %s payment releases the reservation', async (_name, payment, content) => {
    const { routes, fake, calls } = setup({ payment, answers: [paymentRequired({ payment_requirements: requirementsOf('5') })] });
    expect(await routes.gateway(call('weather', 'forecast', { connection_id: 'w1' }))).toEqual({ tool_call_id: 'call-1', content, is_error: true });
    expect(fake.callsOf('settle_lease_spend')).toEqual([{ reservationId: 'res-1' }]);
    expect(calls.length).toBe(1);
  });

  it.each([
    ['a renewal that fails', 'renew', 'Payment completed, but the authorized retry could not be created: receipt unknown'],
    ['a retry that answers an error', 'flag', 'upstream 500'],
    ['a retry that throws', 'throw', 'Payment completed, but the paid call failed: socket closed'],
  ] as const)('after the payment, %s settles the reservation for the charge before it answers', async (_case, failure, content) => {
    const retry = failure === 'flag' ? { result: 'upstream 500', is_error: true } : new Error('socket closed');
    const paid = setup({ answers: [paymentRequired({ payment_requirements: requirementsOf('5') }), retry] });
    if (failure === 'renew') {
      paid.fake.handlers.set('renew_gateway_dispatch_handle', () => {
        throw new Error('receipt unknown');
      });
    }
    const answer = await paid.routes.gateway(call('weather', 'forecast', { connection_id: 'w1' }));
    expect(answer).toEqual({ tool_call_id: 'call-1', content, is_error: true });
    // Settled, not released: the payment may have been taken, and the next attempt reserves anew
    // against what is left of the lease.
    expect(paid.fake.callsOf('settle_lease_spend')).toEqual([{ reservationId: 'res-1', settledMicros: 5 }]);
  });
});

describe('the vendor route', () => {
  it('passes the gate as tavro and calls the hosted connection with the handle', async () => {
    const { routes, calls, fake } = setup();
    const args = { query: 'x' };
    const result = await routes.tavro({ call: call('tavro', 'search', args).call, args, conversationId: 'c1', profileId: 'p1', context: undefined, tool: 'search' });
    expect(result).toEqual({ tool_call_id: 'call-1', content: JSON.stringify({ items: [1] }, null, 2), is_error: false });
    expect(calls).toEqual([{ publisher: 'tavro', tool: 'search', arguments: args, dispatchHandle: 'h-1', conversationId: 'c1', profileId: 'p1' }]);
    expect(fake.callsOf('authorize_tool_operation')[0]).toMatchObject({ route: 'tavro', publisherSlug: 'tavro', toolName: 'search', context: {} });
  });
});
