// The publisher (gateway) and vendor tool routes: toolset and Gmail sender checks, the gate, account
// routing, the call on the owning profile, and a paid call's reserve → pay → renew → retry → settle.
//
// The gate never sees a `costMicros` for these calls: a paid call is charged once, when its quote
// is reserved against the conversation's lease, not a second time at authorization.
import type { ChatBridge } from '../conversations/commands';
import {
  isGmailSendTool,
  isOAuthError,
  type ConnectedAccountRouting,
  type GmailSenderConfirmations,
} from '../conversations/connectedAccounts';
import type { GatewayRouteCall, RouteCall } from './toolExecutor';
import type { ToolGate } from './toolGate';
import type { ToolResult } from './toolResults';

export interface PaymentProxy {
  payment_required_header?: string | null;
  payment_requirements?: unknown;
}

export interface GatewayCallAnswer {
  result: unknown;
  is_error: boolean;
  payment_proxy?: PaymentProxy | null;
}

// The page's gateway store, on the profile that owns the call.
export interface GatewayStorePort {
  callPublisherTool: (request: {
    publisher: string;
    tool: string;
    arguments: Record<string, unknown>;
    dispatchHandle: string;
    // The conversation the handle was minted for.
    conversationId: string;
    profileId: string | undefined;
  }) => Promise<GatewayCallAnswer>;
  callVendorTool: (request: {
    tool: string;
    arguments: Record<string, unknown>;
    dispatchHandle: string;
    conversationId: string;
    profileId: string | undefined;
  }) => Promise<{ result: unknown; is_error: boolean }>;
}

export interface PublisherOAuthPort {
  // Null when account discovery is not there.
  routing: (conversationId: string | undefined, profileId: string | undefined) => Promise<ConnectedAccountRouting | null>;
  providerSlugOf: (publisher: string) => string | null;
  setThreadOAuthConnectionId: (conversationId: string, providerSlug: string, connectionId: string) => void | Promise<void>;
}

export type PaymentOption =
  | { type: 'prepaid' }
  | { type: 'x402'; option: { scheme?: string; network?: string; asset?: string; amount?: string; payTo?: string; extra?: unknown } };

export interface PaymentRequirements {
  x402Version?: number;
  accepts: PaymentOption[];
  insufficientCredit?: { minimumRequired: unknown; currentBalance: unknown };
}

export interface PaymentResult {
  success: boolean;
  paymentHeader?: string;
  method?: 'crypto' | 'vezarevezu';
  error?: string;
}

// The wallet's x402 helpers and payment store.
export interface X402Port {
  // Throws when the text is not a payment requirement.
  parsePaymentRequired: (json: string) => PaymentRequirements;
  chargeOf: (requirements: PaymentRequirements) => { micros: number; asset: string } | null;
  handlePaymentRequired: (
    serverName: string,
    toolName: string,
    error: Error,
    options: { requireApproval: boolean },
  ) => Promise<PaymentResult | null | undefined>;
}

export interface GatewayRouteDeps {
  bridge: Pick<ChatBridge, 'invoke'>;
  gate: ToolGate;
  gateway: GatewayStorePort;
  oauth: PublisherOAuthPort;
  x402: X402Port;
  gmail: GmailSenderConfirmations;
  // The active toolset's publisher slugs; null without an active toolset.
  activeToolsetPublishers: () => string[] | null;
  activeProfileId: () => string | null;
  activeConversationId: () => string | null;
  latestUserMessageId: (conversationId: string) => string | null;
  emit: (event: string, payload: unknown) => Promise<void>;
  now?: () => number;
  log?: (message: string, ...details: unknown[]) => void;
  warn?: (message: string, error: unknown) => void;
}

export const kGmailSendBlocked =
  'Gmail send blocked: first call gmail/get_profile with the intended account\'s top-level connection_id, name the verified sender, ask the user to confirm or change it, and wait for a later reply from the user. A model-supplied selector cannot confirm a sender on the same human turn.';
const kSenderVerificationFailed =
  'Gmail sender verification failed: get_profile did not return the email address for the selected connected account. No sender confirmation was recorded.';

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const trimmed = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const contentOf = (result: unknown): string => {
  if (result === undefined || result === null) return '';
  return typeof result === 'string' ? result : JSON.stringify(result, null, 2);
};

function decodeBase64Json(text: string): unknown {
  const bytes = Uint8Array.from(atob(text.trim()), (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

function receiptIdOf(raw: unknown): string | null {
  if (!isRecord(raw) || !Array.isArray(raw.accepts)) return null;
  const first: unknown = raw.accepts[0];
  if (!isRecord(first) || !isRecord(first.extra)) return null;
  return trimmed(first.extra.settlementReceiptId);
}

// get_profile answers in several shapes; the address may sit in JSON text, text parts or nested members.
function findEmailAddress(value: unknown, depth = 0): string | null {
  if (depth > 5) return null;
  if (typeof value === 'string') {
    try {
      return findEmailAddress(JSON.parse(value), depth + 1);
    } catch {
      return null;
    }
  }
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = findEmailAddress(item, depth + 1);
      if (found) return found;
    }
    return null;
  }
  if (!isRecord(value)) return null;
  if (typeof value.emailAddress === 'string' && value.emailAddress.trim() !== '') return value.emailAddress;
  for (const key of ['text', 'data', 'body', 'result', 'content']) {
    const found = findEmailAddress(value[key], depth + 1);
    if (found) return found;
  }
  return null;
}

class RouteRefusal extends Error {}

export function createGatewayRoutes(deps: GatewayRouteDeps) {
  const now = deps.now ?? Date.now;
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));
  const warn = deps.warn ?? ((message: string, error: unknown) => console.warn(message, error));

  const emitOAuthExpired = async (publisherSlug: string, errorMessage: string) => {
    log(`[Tool Executor] OAuth connection expired for ${publisherSlug}`);
    try {
      await deps.emit('oauth-connection-expired', { publisherSlug, errorMessage, timestamp: now() });
    } catch (error) {
      log('[Tool Executor] Failed to emit the OAuth expiry:', error);
    }
  };

  const outsideToolset = (route: GatewayRouteCall): boolean => {
    const context = route.context;
    if (context && 'toolsetPublishers' in context) {
      const listed = context.toolsetPublishers;
      return Array.isArray(listed) && !listed.includes(route.publisher);
    }
    const owner = route.profileId;
    if (owner !== undefined && owner !== deps.activeProfileId()) return false;
    const active = deps.activeToolsetPublishers();
    return active !== null && !active.includes(route.publisher);
  };

  const gmailSendAllowed = (conversation: string | undefined, selector: string | null, turn: string | null) =>
    selector !== null && deps.gmail.hasConfirmedGmailSenderForTurn(conversation ?? '', selector, turn ?? '');

  const verifySender = async (route: GatewayRouteCall, conversation: string | undefined, selector: string, turn: string | null, result: unknown) => {
    const address = findEmailAddress(result);
    const routing = await deps.oauth.routing(conversation, route.profileId);
    const gmail = Object.entries(routing?.accounts ?? {}).find(([slug]) => slug.trim().toLowerCase() === 'gmail')?.[1];
    const label = gmail?.connections.find((c) => c.connectionId === selector)?.label;
    const matches =
      address !== null && label !== undefined && (!label.includes('@') || label.trim().toLowerCase() === address.trim().toLowerCase());
    if (!matches) throw new RouteRefusal(kSenderVerificationFailed);
    deps.gmail.noteGmailSenderProfileVerified(conversation ?? '', selector, turn ?? '');
  };

  const rememberAccount = async (route: GatewayRouteCall, conversation: string | undefined, selector: string | null) => {
    if (selector === null || !conversation) return;
    const provider = deps.oauth.providerSlugOf(route.publisher);
    if (provider) await deps.oauth.setThreadOAuthConnectionId(conversation, provider, selector);
    if (isGmailSendTool(route.publisher, route.tool)) deps.gmail.markGmailSenderConfirmed(conversation, selector);
  };

  // The paid path; null when the payment did not lead to a retry and the first result stands.
  const payAndRetry = async (
    route: GatewayRouteCall,
    proxy: PaymentProxy,
    args: Record<string, unknown>,
    handle: string,
    handleConversation: string,
    conversation: string | undefined,
    selector: string | null,
  ): Promise<ToolResult | null> => {
    const id = route.call.id;
    const fail = (content: string): ToolResult => ({ tool_call_id: id, content, is_error: true });
    log('[Tool Executor] Payment proxy detected, attempting local signing...');

    let requirements: PaymentRequirements | null = null;
    let header: unknown = null;
    if (proxy.payment_requirements !== undefined && proxy.payment_requirements !== null) {
      try {
        requirements = deps.x402.parsePaymentRequired(JSON.stringify(proxy.payment_requirements));
      } catch {
        requirements = null;
      }
    }
    if (typeof proxy.payment_required_header === 'string') {
      try {
        header = decodeBase64Json(proxy.payment_required_header);
        requirements ??= deps.x402.parsePaymentRequired(JSON.stringify(header));
      } catch {
        // Neither form reads: reported below.
      }
    }
    if (!requirements) return fail('Payment required but could not parse payment requirements from server response');

    const charge = deps.x402.chargeOf(requirements);
    if (!charge || !Number.isSafeInteger(charge.micros) || charge.micros < 0) {
      return fail('Payment required but the charge amount could not be determined; refusing to pay an indeterminable cost.');
    }
    const receiptId = receiptIdOf(proxy.payment_requirements) ?? receiptIdOf(header);
    if (!receiptId) {
      const prepaid = requirements.accepts.some((a) => a.type === 'x402' && a.option.scheme === 'prepaid');
      return fail(
        prepaid
          ? 'The prepaid balance is insufficient. Add funds and retry this operation.'
          : 'Payment required but the settlement receipt was missing; refusing an untracked payment.',
      );
    }

    const connection = trimmed(args.connection_id);
    let outcome: 'charged' | 'escalate' | 'uncovered' = 'escalate';
    let reservationId: string | null = null;
    try {
      const reserved = await deps.bridge.invoke<{ outcome?: unknown; reservationId?: unknown }>('reserve_lease_spend', {
        exhaustedHandleId: handle,
        publisherSlug: route.publisher,
        toolName: route.tool,
        conversationId: conversation ?? 'session-without-conversation',
        context: connection ? { target: connection } : {},
        receiptId,
        asset: charge.asset,
        costMicros: charge.micros,
      });
      if (reserved.outcome === 'charged' && typeof reserved.reservationId === 'string') {
        outcome = 'charged';
        reservationId = reserved.reservationId;
      } else if (reserved.outcome === 'uncovered') {
        outcome = 'uncovered';
      }
    } catch (error) {
      log('[Tool Executor] Failed to reserve lease spend:', error);
    }
    const settle = async (settledMicros?: number) => {
      if (reservationId === null) return;
      try {
        await deps.bridge.invoke('settle_lease_spend', { reservationId, ...(settledMicros !== undefined ? { settledMicros } : {}) });
      } catch (error) {
        log('[Tool Executor] Failed to settle lease spend:', error);
      }
    };

    let payment: PaymentResult | null | undefined;
    try {
      // Only a spend the lease covers may go unasked: an "uncovered" one has no lease bounding it.
      payment = await deps.x402.handlePaymentRequired(`tavro-gateway/${route.publisher}`, route.tool, new Error(JSON.stringify(proxy)), {
        requireApproval: outcome !== 'charged',
      });
    } catch (error) {
      payment = { success: false, error: errorText(error) };
    }
    if (!payment?.success) {
      await settle();
      return fail(payment?.error || 'Payment was cancelled or failed');
    }

    let renewed: string;
    try {
      const answer = await deps.bridge.invoke<unknown>('renew_gateway_dispatch_handle', { exhaustedHandleId: handle, receiptId });
      const value = isRecord(answer) ? (answer.dispatchHandle ?? answer.handle) : answer;
      if (typeof value !== 'string' || value === '') throw new Error('no dispatch handle was returned');
      renewed = value;
    } catch (error) {
      // The payment may have been taken: its reservation is settled before the model can try again
      // and sign another one (the settlement reconciliation corrects the receipt later).
      await settle(charge.micros);
      return fail(`Payment completed, but the authorized retry could not be created: ${errorText(error)}`);
    }

    let retryArgs: Record<string, unknown>;
    let emptyText: string;
    if (payment.paymentHeader) {
      log('[Tool Executor] Retrying with signed payment...');
      retryArgs = { ...args, _x402_payment: payment.paymentHeader };
      emptyText = 'Tool executed successfully with payment';
    } else if (payment.method === 'vezarevezu') {
      log('[Tool Executor] VezarEvezu selected, retrying (server uses auth token)...');
      retryArgs = args;
      emptyText = 'Tool executed successfully';
    } else {
      await settle();
      return null;
    }
    let retry: Awaited<ReturnType<typeof deps.gateway.callPublisherTool>>;
    try {
      retry = await deps.gateway.callPublisherTool({
        publisher: route.publisher,
        tool: route.tool,
        arguments: retryArgs,
        dispatchHandle: renewed,
        conversationId: handleConversation,
        profileId: route.profileId,
      });
    } catch (error) {
      await settle(charge.micros);
      return fail(`Payment completed, but the paid call failed: ${errorText(error)}`);
    }
    // Paid either way: a failed retry's reservation is settled too, so the next attempt's payment is
    // bounded by what is left of the lease, not by a reservation that never closes.
    await settle(charge.micros);
    if (!retry.is_error) await rememberAccount(route, conversation, selector);
    return { tool_call_id: id, content: contentOf(retry.result) || emptyText, is_error: retry.is_error };
  };

  const gateway = async (route: GatewayRouteCall): Promise<ToolResult> => {
    const id = route.call.id;
    const label = `${route.publisher}/${route.tool}`;
    const fail = (content: string): ToolResult => ({ tool_call_id: id, content, is_error: true });
    try {
      if (outsideToolset(route)) return fail(`${route.publisher} is outside the active Toolset.`);
      const conversation = route.conversationId ?? deps.activeConversationId() ?? undefined;
      const args = { ...route.toolArgs };
      const gmailSend = isGmailSendTool(route.publisher, route.tool);
      const getProfile = route.publisher.trim().toLowerCase() === 'gmail' && route.tool.trim().toLowerCase() === 'get_profile';
      const turn = (gmailSend || getProfile) && conversation ? deps.latestUserMessageId(conversation) : null;
      let selector = trimmed(args.connection_id);
      if (gmailSend && !gmailSendAllowed(conversation, selector, turn)) return fail(kGmailSendBlocked);

      const gated = await deps.gate.authorize({
        toolCallId: id,
        route: 'gateway',
        publisher: route.publisher,
        tool: route.tool,
        label,
        conversationId: conversation,
        profileId: route.profileId,
        context: selector ? { target: selector } : {},
        args,
      });
      if (gated.kind === 'refused') {
        log('[Tool Executor] Operation blocked before execution');
        return gated.result;
      }
      if (gated.connectionId) {
        selector = gated.connectionId;
        args.connection_id = gated.connectionId;
        if (gmailSend && !gmailSendAllowed(conversation, selector, turn)) return fail(kGmailSendBlocked);
      }

      if (!trimmed(args.connection_id)) {
        const routing = await deps.oauth.routing(conversation, route.profileId);
        if (!routing || routing.available === false) {
          return fail(
            `OAuth account routing is unavailable. Retry ${label} after connected accounts finish loading; refusing to use a default account.`,
          );
        }
        const ambiguous = routing.ambiguous?.[route.publisher];
        if (ambiguous) return fail(ambiguous);
        const routed = routing.publishers?.[route.publisher];
        if (routed) args.connection_id = routed;
      }

      const answer = await deps.gateway.callPublisherTool({
        publisher: route.publisher,
        tool: route.tool,
        arguments: args,
        dispatchHandle: gated.handle,
        conversationId: gated.conversationId,
        profileId: route.profileId,
      });
      if (!answer.is_error && getProfile && selector) await verifySender(route, conversation, selector, turn, answer.result);

      if (answer.is_error && answer.payment_proxy) {
        const paid = await payAndRetry(route, answer.payment_proxy, args, gated.handle, gated.conversationId, conversation, selector);
        if (paid) return paid;
      }

      const content = contentOf(answer.result);
      if (answer.is_error && isOAuthError(content)) await emitOAuthExpired(route.publisher, content);
      if (!answer.is_error) await rememberAccount(route, conversation, selector);
      return { tool_call_id: id, content: content || 'Tool executed successfully', is_error: answer.is_error };
    } catch (error) {
      if (error instanceof RouteRefusal) return fail(error.message);
      warn(`[Tool Executor] Gateway tool "${label}" failed:`, error);
      const message = errorText(error);
      if (isOAuthError(message)) await emitOAuthExpired(route.publisher, message);
      return fail(`Gateway tool error: ${message}`);
    }
  };

  // The vendor's own tools, on its hosted MCP connection.
  const tavro = async (route: RouteCall & { tool: string }): Promise<ToolResult> => {
    const connection = trimmed(route.args.connection_id);
    const gated = await deps.gate.authorize({
      toolCallId: route.call.id,
      route: 'tavro',
      publisher: 'tavro',
      tool: route.tool,
      label: `tavro/${route.tool}`,
      conversationId: route.conversationId,
      profileId: route.profileId,
      context: connection ? { target: connection } : {},
      args: route.args,
    });
    if (gated.kind === 'refused') return gated.result;
    const answer = await deps.gateway.callVendorTool({
      tool: route.tool,
      arguments: route.args,
      dispatchHandle: gated.handle,
      conversationId: gated.conversationId,
      profileId: route.profileId,
    });
    return { tool_call_id: route.call.id, content: contentOf(answer.result), is_error: answer.is_error };
  };

  return { gateway, tavro };
}

export type GatewayRoutes = ReturnType<typeof createGatewayRoutes>;
