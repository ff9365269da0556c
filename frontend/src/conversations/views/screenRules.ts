// The message screens' rules apart from their views (the chat's and the agent threads'): the
// unsent text kept per conversation, which screen takes a window event, and what each slash
// command does.
import { findCommand, helpText, parseSlash, type Panel } from './composer';
import { alsoForget } from './keptViews';
import { kBalanceUnavailable, kTopUpUnavailable, type WalletPorts } from '../walletPort';

export const kSetChatInputEvent = 'tavro:set-chat-input';
export const kPickImagesEvent = 'tavro:pick-images';
export const kRunSkillEvent = 'tavro:run-skill';
export const kOpenPanelEvent = 'tavro:open-panel';
export const kStatusLineMs = 4_000;
export const kPendingInputFocusMs = 100;
export const kNoSessionModels = "This agent's session reports no models to choose from.";

// What was typed in each conversation, kept while the user looks at another one (page-wide, until
// a sign-out, a profile switch or a removal).
const unsentTexts = new Map<string, string>();
alsoForget(() => unsentTexts.clear());

export function storeUnsent(conversationId: string | null, text: string): void {
  if (conversationId === null) return;
  if (text === '') unsentTexts.delete(conversationId);
  else unsentTexts.set(conversationId, text);
}

export function takeUnsent(conversationId: string | null): string {
  return conversationId === null ? '' : (unsentTexts.get(conversationId) ?? '');
}

export function forgetAllUnsent(): void {
  unsentTexts.clear();
}

// Every screen listens on the window; the first active one to see an event keeps it.
const claimed = new WeakSet<Event>();

export function claimEvent(event: Event): boolean {
  if (claimed.has(event)) return false;
  claimed.add(event);
  return true;
}

export interface SetChatInput {
  text: string;
  autoSend: boolean;
  skipAuthGate: boolean;
}

export function readSetChatInput(detail: unknown): SetChatInput | null {
  if (typeof detail === 'string') return { text: detail, autoSend: false, skipAuthGate: false };
  if (typeof detail !== 'object' || detail === null) return null;
  const fields = detail as Record<string, unknown>;
  if (typeof fields.text !== 'string') return null;
  return { text: fields.text, autoSend: fields.autoSend === true, skipAuthGate: fields.skipAuthGate === true };
}

export interface SlashContext {
  panel: Panel;
  models: () => Array<{ id: string; name: string }>;
  selectModel: (id: string) => void | Promise<void>;
  clearMessages: () => void;
  newConversation: () => Promise<void>;
  lastReply: () => string | null;
  copyText: (text: string) => Promise<void>;
  emit: (event: string, detail?: unknown) => void;
  emitBackend: (event: string) => void;
  openPanel: (panel: string) => void;
  requestSignIn: () => void;
  // The formatted balance, or null when it is not known.
  balance: () => string | null;
  // Why a panel does not open (the page draws no body for it); null when it opens.
  panelUnavailable?: (panel: string) => string | null;
  // The wallet, null while the page has none: /topup and /balance then answer why.
  wallet?: () => WalletPorts | null;
  // The next turn's MCP servers and tool count, for /tools.
  toolsLine?: () => string;
}

// Runs a registered command; undefined when the text names none. The answer is the status line.
export async function runSlashCommand(text: string, context: SlashContext): Promise<string | null | undefined> {
  const parsed = parseSlash(text);
  if (parsed === null) return undefined;
  const command = findCommand(parsed.name, context.panel);
  if (command === undefined) return undefined;
  const { args } = parsed;
  switch (command.name) {
    case 'model': {
      const models = context.models();
      // An agent session that reports no models has none to switch between.
      if (models.length === 0 && context.panel === 'agent') return kNoSessionModels;
      if (args === '') return `Usage: /model <name>. Available: ${models.map((model) => model.name).join(', ')}`;
      const wanted = args.toLowerCase();
      const found = models.find(
        (model) => model.id.toLowerCase().includes(wanted) || model.name.toLowerCase().includes(wanted),
      );
      if (found === undefined) return `Model "${args}" not found.`;
      try {
        await context.selectModel(found.id);
      } catch (error) {
        return `Couldn't switch to ${found.name}: ${error instanceof Error ? error.message : String(error)}`;
      }
      return `Switched to ${found.name}`;
    }
    case 'clear':
      context.clearMessages();
      return 'Chat cleared.';
    case 'new':
      await context.newConversation();
      return 'New conversation started.';
    case 'attach':
      context.emit(kPickImagesEvent);
      return null;
    case 'copy': {
      const reply = context.lastReply();
      if (reply === null) return 'No response to copy.';
      try {
        await context.copyText(reply);
        return 'Response copied to clipboard.';
      } catch {
        return "Couldn't copy the response.";
      }
    }
    case 'topup': {
      if (context.wallet === undefined) {
        context.emit('tavro:open-deposit');
        return 'Opening deposit...';
      }
      const wallet = context.wallet();
      if (wallet === null) return kTopUpUnavailable;
      wallet.openTopUp();
      return 'Opening deposit...';
    }
    case 'login':
      context.requestSignIn();
      return 'Opening sign in...';
    case 'settings':
    case 'editor':
    case 'database': {
      const why = context.panelUnavailable?.(command.name) ?? null;
      if (why !== null) return why;
      context.openPanel(command.name);
      return null;
    }
    case 'transcripts': {
      const why = context.panelUnavailable?.('meetings') ?? null;
      if (why !== null) return why;
      context.openPanel('meetings');
      context.emit('tavro:search-transcripts', args);
      return args === '' ? 'Transcript search opened.' : null;
    }
    case 'balance': {
      if (context.wallet === undefined) return `Balance: ${context.balance() ?? '--'}`;
      const wallet = context.wallet();
      if (wallet === null) return kBalanceUnavailable;
      return `Balance: ${wallet.balance() ?? '--'}`;
    }
    case 'about':
      context.emitBackend('open-about');
      return null;
    case 'tools':
      context.emit('tavro:list-tools');
      return context.toolsLine?.() ?? 'Listing available tools...';
    case 'help':
      return helpText(context.panel);
  }
  return null;
}
