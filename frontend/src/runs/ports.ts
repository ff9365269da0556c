// What the runner asks of the page's other areas. The shell fills these from the chat, the agent
// and the runtime-session stores; tests give fakes.
import type { BillingReport, SpendReport } from './spend';
import type { RunSnapshot } from './types';

export interface RunStorePort {
  liveSnapshot: () => RunSnapshot | null;
  activeRunId: () => string | null;
  launchPending: () => boolean;
  subscribe: (listener: () => void) => () => void;
}

export interface ExecutionContext {
  workspaceRoot: string;
  runId: string;
  taskId: string;
}

export interface ToolCallItem {
  id: string;
  name: string;
  arguments: string;
}

export interface ToolResultItem {
  toolCallId: string;
  name: string;
  content: string;
  isError: boolean;
}

export type HostedItem =
  | { type: 'content'; text: string }
  | { type: 'thinking'; text: string }
  | { type: 'tool_calls'; calls: ToolCallItem[] }
  | { type: 'tool_results'; results: ToolResultItem[] }
  | { type: 'iteration_limit'; iterations: number }
  | { type: 'complete' };

// How a pass of the chat stream ended: its final content, or the state to continue from.
export type HostedPassEnd = { kind: 'complete'; content: string } | { kind: 'iteration_limit'; state: unknown } | { kind: 'none' };

export interface HostedStreamRequest {
  prompt: string;
  model: string;
  profileId: string;
  conversationId: string;
  executionContext: ExecutionContext | null;
  // The repository folder the run's code index is keyed by, never the task's worktree.
  codeRoot: string | null;
  onItem: (item: HostedItem) => void;
  onBilling: (report: BillingReport) => void;
  // Fired when the turn must end: after it no request, tool call or approval prompt starts, and an
  // open prompt of the turn's conversation is answered as refused.
  signal: AbortSignal;
}

export interface HostedChatPort {
  defaultModel: () => string | null;
  catalog: () => Promise<string[]>;
  // The chat screens' stream with tools, the protected file tools left out.
  stream: (request: HostedStreamRequest) => Promise<HostedPassEnd>;
  continuePass: (state: unknown, maxIterations: number, onItem: (item: HostedItem) => void, signal: AbortSignal) => Promise<HostedPassEnd>;
  // Whether the organization's policy lets the vendor's hosted models work.
  hostedAllowed: () => boolean;
}

export interface PrivateMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string;
  tool_calls?: ToolCallItem[];
  tool_call_id?: string;
}

export interface PrivateCompletion {
  content: string;
  toolCalls: ToolCallItem[];
  billing: BillingReport | null;
}

export interface PrivateChatPort {
  deploymentSelected: (profileId: string) => Promise<boolean>;
  enabledModels: (profileId: string) => Promise<string[]>;
  tools: (model: string, profileId: string) => Promise<unknown[]>;
  skillsText: (workspaceRoot: string | null) => Promise<string | null>;
  complete: (messages: PrivateMessage[], model: string, tools: unknown[], profileId: string, signal: AbortSignal) => Promise<PrivateCompletion>;
  executeTool: (
    call: ToolCallItem,
    options: { sessionId: string; profileId: string; context: ExecutionContext & { toolsetPublishers: string[] | null }; signal: AbortSignal },
  ) => Promise<{ content: string; isError: boolean }>;
  toolsetPublishers: (profileId: string) => string[] | null;
}

export interface LocalStartOptions {
  localSessionId: string;
  conversationTitle: string;
  ownerProfileId: string;
  initialPermissionMode?: string;
  initialModelId?: string;
  paired?: { plannerModel?: string; executorModel?: string };
}

export interface LocalSessionView {
  status: string;
  error: string | null;
  messages: { role: string; content: string }[];
  currentModel: string | null;
  prompting: boolean;
  completedTurns: number;
}

export interface LocalTurnView {
  inFlight: boolean;
  error: { kind: string; message: string } | null;
  folderAccess: { verificationFailed: boolean; deniedLabels: string[] | null } | null;
}

export interface LocalAgentPort {
  start: (folder: string, agentType: string, options: LocalStartOptions) => Promise<string | null>;
  markRunOwned: (sessionId: string, runId: string) => void;
  releaseRunOwnership: (sessionId: string) => void;
  session: (sessionId: string) => LocalSessionView | null;
  turn: (sessionId: string) => LocalTurnView;
  // The CLI-update notice: the command that must be repaired before it runs again.
  cliRepair: () => { bareCommand: string; reason: string } | null;
  sendPrompt: (sessionId: string, prompt: string) => Promise<void>;
  spendReport: (sessionId: string) => SpendReport | null;
  terminate: (sessionId: string) => Promise<void>;
}

export interface ActivityEvent {
  type: string;
  title: string;
  content: string | null;
  metadata: Record<string, unknown>;
  status?: string;
}

export interface ActivityPort {
  create: (session: { id: string; title: string; environment: 'file'; profileId: string; threadId: string; projectRoot: string }) => Promise<void>;
  update: (id: string, patch: { status?: string; context?: Record<string, unknown> }) => Promise<void>;
  addEvent: (id: string, event: ActivityEvent) => Promise<void>;
}
