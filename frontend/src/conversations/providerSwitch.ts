// Moving a thread to another provider or model: refused while the thread is busy, rebinding it in
// the backend with the binding's version, and handing its history to a coding agent as a bounded
// transcript. The agent store is reached through a port; without it an agent switch only rebinds.
import type { ProjectRootStore } from '../core/projectRoot';
import { findProvider } from '../providers/catalog';
import type { ChatStore } from './chatStore';
import type { ChatCommands } from './commands';
import type { ConversationStore } from './conversationStore';

export type BusyKind =
  | 'no-active-thread'
  | 'loading'
  | 'streaming'
  | 'rlm-processing'
  | 'compacting'
  | 'retrying'
  | 'agent-turn'
  | 'agent-approval';

const kBusyWhat: Record<BusyKind, string> = {
  streaming: 'while a response is streaming',
  loading: 'while a turn is in flight',
  'rlm-processing': 'while the router is processing',
  compacting: 'while the thread is compacting',
  retrying: 'while a message is retrying',
  'agent-turn': 'while an agent turn is in flight',
  'agent-approval': 'while an agent approval is pending',
  'no-active-thread': '',
};

export function busyText(kind: BusyKind, control: 'provider' | 'model'): string {
  if (kind === 'no-active-thread') return 'No active conversation to switch.';
  return `Cannot switch ${control} ${kBusyWhat[kind]}.`;
}

export const kBootstrapAgents = ['claude-code', 'codex', 'gemini', 'grok', 'lmstudio'];

const kAgentNames: Record<string, string> = {
  codex: 'Codex',
  'claude-code': 'Claude Code',
  gemini: 'Antigravity',
  grok: 'Grok',
  'claude-codex': 'Claude + Codex',
  'planner-runner': 'Planner + Runner',
  lmstudio: 'LM Studio',
};

export const agentName = (type: string | null | undefined) => (type ? (kAgentNames[type] ?? type) : 'Agent');
export const isChatProvider = (target: string) => findProvider(target) !== undefined;

const kVendorLabels: Record<string, string> = {
  anthropic: 'Anthropic',
  openai: 'OpenAI',
  google: 'Google',
  'meta-llama': 'Meta',
  meta: 'Meta',
  mistralai: 'Mistral AI',
  mistral: 'Mistral AI',
  cohere: 'Cohere',
  perplexity: 'Perplexity',
  deepseek: 'DeepSeek',
  qwen: 'Qwen',
  minimax: 'MiniMax',
  moonshotai: 'MoonshotAI',
  'x-ai': 'xAI',
  'z-ai': 'Z.ai',
  microsoft: 'Microsoft',
  nvidia: 'NVIDIA',
  amazon: 'Amazon',
  inflection: 'Inflection',
};

export function vendorLabel(modelId: string): string {
  const slash = modelId.indexOf('/');
  if (slash < 0) return '';
  const prefix = modelId.slice(0, slash).toLowerCase();
  return kVendorLabels[prefix] ?? prefix.charAt(0).toUpperCase() + prefix.slice(1);
}

export function modelMatches(model: { id: string; name: string }, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter((word) => word !== '');
  const haystack = `${model.name} ${model.id} ${vendorLabel(model.id)}`.toLowerCase();
  return words.every((word) => haystack.includes(word));
}

export interface TranscriptMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
  provider?: string;
}

const kBootstrapHeader = [
  'You are continuing an existing Tavro thread after a provider switch.',
  'The following transcript is the canonical prior context. Continue from',
  "the user's next message and do not mention this bootstrap unless necessary.",
  'Current user instructions supersede conflicting prior user instructions in this transcript.',
  '',
  '<transcript>',
].join('\n');
const kBootstrapFooter = '</transcript>';

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

export function buildProviderBootstrap(
  messages: readonly TranscriptMessage[],
  options: { perMessageChars?: number; maxMessages?: number; overallBudgetBytes?: number } = {},
): string {
  const perMessage = options.perMessageChars ?? 500;
  const budget = options.overallBudgetBytes ?? 12_000;
  const recent = messages.slice(-(options.maxMessages ?? 30));
  let used = utf8Bytes(kBootstrapHeader) + 1 + utf8Bytes(kBootstrapFooter);
  const taken: string[] = [];
  for (let index = recent.length - 1; index >= 0; index -= 1) {
    const message = recent[index]!;
    const content = message.content.length > perMessage ? `${message.content.slice(0, perMessage)}…` : message.content;
    const line = `[${message.role.toUpperCase()}]: ${content}`;
    const size = utf8Bytes(line) + 1;
    if (used + size > budget) break;
    used += size;
    taken.push(line);
  }
  return [kBootstrapHeader, ...taken.reverse(), kBootstrapFooter].join('\n');
}

// What the agent store is asked during a switch; the page has no agent store yet.
export interface AgentStorePort {
  hasTurnInFlight: (threadId: string) => boolean;
  hasPendingApprovals: (threadId: string) => boolean;
  messages: (threadId: string) => TranscriptMessage[];
  isAgentThread: (threadId: string) => boolean;
  // The chat↔agent hand-over after the backend rebound the thread.
  handOver: (change: { threadId: string; from: 'chat' | 'agent'; to: 'chat' | 'agent'; restored: TranscriptMessage[]; cwd: string | null; bootstrap: string | null }) => Promise<void>;
}

// What the agents area lends the switch: its store's port, over the stores of the chat a thread moves
// from or to, and the agent types a thread can move to.
export interface AgentSwitching {
  port: (chat: { conversations: ConversationStore; projectRoot: ProjectRootStore }) => AgentStorePort;
  availableAgentTypes: () => string[];
  // Has the runtime list the agent types; the first ask starts it.
  loadAgentTypes: () => Promise<unknown>;
}

export interface ProviderSwitchDeps {
  conversations: ConversationStore;
  chat: ChatStore;
  commands: Pick<ChatCommands, 'switchThreadProvider'> & {
    providerSessionRuntime: (threadId: string) => Promise<{ updated_at?: number | null } | null>;
  };
  providers: { setActiveProvider: (id: string) => Promise<void>; setActiveModel: (id: string) => Promise<void> };
  fileTreeRoot: () => string | null;
  agents?: AgentStorePort;
}

export function threadBusyState(deps: ProviderSwitchDeps, threadId: string | null): BusyKind | null {
  if (threadId === null) return 'no-active-thread';
  const { conversations, chat } = deps;
  if (conversations.getLoadingFor(threadId)) return 'loading';
  if (conversations.getStreamingContentFor(threadId) !== '') return 'streaming';
  if (conversations.getRLMProcessingFor(threadId)) return 'rlm-processing';
  const chatState = chat.scoped.active().state;
  if (chatState.activeConversationId === threadId && chatState.isCompacting) return 'compacting';
  if (chatState.activeConversationId === threadId && chatState.retryingMessageId !== null) return 'retrying';
  if (deps.agents?.hasTurnInFlight(threadId)) return 'agent-turn';
  if (deps.agents?.hasPendingApprovals(threadId)) return 'agent-approval';
  return null;
}

export function mergedThreadTranscript(deps: ProviderSwitchDeps, threadId: string): TranscriptMessage[] {
  const seen = new Set<string>();
  const merged: TranscriptMessage[] = [];
  const chatLike = (list: readonly { id: string; role: string; type?: string; content: string; timestamp: number; provider?: string }[]) => {
    for (const message of list) {
      if (seen.has(message.id) || (message.role !== 'user' && message.role !== 'assistant')) continue;
      if (message.type !== undefined && message.type !== message.role) continue;
      seen.add(message.id);
      merged.push({ id: message.id, role: message.role, content: message.content, timestamp: message.timestamp, ...(message.provider ? { provider: message.provider } : {}) });
    }
  };
  chatLike(deps.conversations.getMessagesFor(threadId));
  chatLike(deps.chat.getMessagesFor(threadId));
  for (const message of deps.agents?.messages(threadId) ?? []) {
    if (seen.has(message.id) || (message.role !== 'user' && message.role !== 'assistant')) continue;
    seen.add(message.id);
    merged.push(message);
  }
  return merged.sort((a, b) => a.timestamp - b.timestamp);
}

export async function switchThreadProvider(
  deps: ProviderSwitchDeps,
  threadId: string,
  target: string,
  targetModel: string | null,
): Promise<unknown> {
  const busy = threadBusyState(deps, threadId);
  if (busy !== null) throw new Error(`Cannot switch provider while thread is ${busy.replace('-', ' ')}`);
  const { conversations } = deps;
  await conversations.ensureMessagesLoaded(threadId);
  const toAgent = !isChatProvider(target);
  const transcript = mergedThreadTranscript(deps, threadId);
  const bootstrap = toAgent && kBootstrapAgents.includes(target) ? buildProviderBootstrap(transcript) : null;
  const binding = await deps.commands.providerSessionRuntime(threadId);
  const expectedUpdatedAt = binding?.updated_at ?? null;
  const conversation = conversations.findConversation(threadId);
  const fromAgent = deps.agents?.isAgentThread(threadId) === true;
  const cwd = toAgent ? (conversation?.projectRoot ?? deps.fileTreeRoot()) : null;
  const runtime = await deps.commands.switchThreadProvider({
    threadId,
    targetProvider: target,
    // The command takes null for "the thread's own model".
    targetModel: targetModel as string,
    targetCwd: cwd,
    bootstrapContext: bootstrap,
    expectedUpdatedAt,
  });
  const model = targetModel ?? conversation?.selectedModel ?? '';
  conversations.applyRuntimeBindingSync(threadId, target, model);
  deps.chat.applyRuntimeBindingSync(threadId, target, model);
  const from = fromAgent ? 'agent' : 'chat';
  const to = toAgent ? 'agent' : 'chat';
  if ((from !== to || (fromAgent && toAgent)) && deps.agents !== undefined) {
    const bootstrapContext = (runtime as { bootstrap_context?: unknown } | null)?.bootstrap_context;
    await deps.agents.handOver({
      threadId,
      from,
      to,
      restored: transcript,
      cwd,
      bootstrap: typeof bootstrapContext === 'string' ? bootstrapContext : null,
    });
  }
  const active = conversations.activeConversationId() === threadId || deps.chat.activeConversationId() === threadId;
  if (active && !toAgent) {
    await deps.providers.setActiveProvider(target);
    if (targetModel !== null) await deps.providers.setActiveModel(targetModel);
  }
  return runtime;
}

export function switchFailureText(error: unknown, control: 'provider' | 'model'): string {
  const message = error instanceof Error ? error.message : String(error);
  if (message.includes('stale runtime binding'))
    return `This thread's ${control} was changed in another window. Refresh and try again.`;
  return `Switching provider failed: ${message}`;
}
