// The agent store's records. Runtime records (session info, tool calls, requests) are kept as the
// runtime sends them; only the fields the store reads are named.
import type { SummaryLineage } from '../conversations/compaction';
import type { ToolCall } from '../conversations/messages';

export const kAgentTypes = ['claude-code', 'codex', 'gemini', 'grok', 'claude-codex', 'planner-runner', 'lmstudio'] as const;
export type AgentType = (typeof kAgentTypes)[number];
export const kPairedTypes = new Set<string>(['claude-codex', 'planner-runner']);
export const kClaudeTypes = new Set<string>(['claude-code', 'claude-codex', 'planner-runner']);

export function isAgentType(value: unknown): value is AgentType {
  return typeof value === 'string' && (kAgentTypes as readonly string[]).includes(value);
}

export type MessageType = 'user' | 'assistant' | 'thought' | 'tool' | 'diff' | 'review' | 'notice' | 'handoff' | 'error';

export interface AgentMessage {
  id: string;
  type: MessageType;
  content: string;
  timestamp: number;
  provider?: string;
  checkpointId?: string;
  steered?: boolean;
  parentToolCallId?: string;
  docNames?: string[];
  origin?: string;
  duration?: number;
  finalOutputValidation?: unknown;
  fileRewind?: unknown;
  toolCallId?: string;
  toolCall?: Record<string, unknown>;
  diff?: Record<string, unknown>;
  codeReview?: Record<string, unknown>;
}

export interface Worktree {
  name: string;
  rootPath: string;
  baseRoot: string;
}

export interface AgentSessionInfo {
  id: string;
  agentType: string;
  cwd?: string;
  status?: string;
  createdAt?: string;
  pid?: number;
  activeTurnId?: string | null;
  mcpServers?: unknown;
  currentModeId?: string;
  [field: string]: unknown;
}

export interface AgentSessionState {
  info: AgentSessionInfo;
  profileId: string | null;
  conversationId: string;
  title: string;
  cwd: string;
  worktree?: Worktree;
  agentAccounts?: Record<string, string>;
  allowedTools: string[];
  role: 'serving' | 'standby';
  standbySessionId?: string | undefined;
  archiveOwnerConversationId?: string | undefined;
  messages: AgentMessage[];
  plan: unknown[];
  pendingToolCalls: Record<string, unknown>;
  subagents: Record<string, unknown>;
  descendantsActive: boolean;
  codexDiagnostics: unknown;
  usage: unknown;
  mcpServers: unknown;
  streamingContent: string;
  streamingThinking: string;
  assistantDraftMessageId?: string | undefined;
  promptStartTime: number | null;
  // Turns the runtime reported complete, replays aside: the one sure sign a turn has ended.
  completedTurns?: number;
  // The "prompt-complete" meta of the last turn that was not a replay (its usage, cost and role
  // spend), null when that turn carried none.
  lastPromptSpendMeta?: Record<string, unknown> | null;
  pendingPrompts: string[];
  agentSessionId?: string;
  resumedFromAgentSessionId?: string;
  error: string | null;
  contextWindowSize: number;
  bootstrapPromptContext?: string | undefined;
  restoredMessageCount: number;
  skipHistoryReplay: boolean;
  currentModelId?: string;
  pendingModelId?: string | undefined;
  userSelectedModelId?: string;
  availableModels?: unknown;
  currentModeId?: string;
  availableModes?: unknown;
  configOptions?: Record<string, unknown>[];
  pendingConfigRestore?: Record<string, unknown>[];
  paired?: unknown;
  ownedByRunId?: string;
  defaultSignInChangeNoticed?: boolean;
  signInRestartPending?: boolean;
  isReviewing?: boolean;
  reviewError?: string | null;
  // The agent ran out of its usage allowance or its context window: the thread moves to a chat.
  rateLimitHit?: boolean;
  promptTooLong?: boolean;
  rateLimitFallbackStarted?: boolean;
  compactedSummary?: CompactedAgentSummary | null;
  // Compaction and standby sessions.
  isCompacting?: boolean;
  pendingCompactionPrepend?: string | undefined;
  compactRetryAttempted?: boolean;
  promptTooLongHandled?: boolean;
  predictiveCompactInFlight?: boolean;
  predictiveCompactExhausted?: boolean;
  seedCompleted?: boolean;
  lastInputTokens?: number;
  lastUserPrompt?: string;
  // Memory notes the interceptor moved to the cloud during this turn, newest last.
  claudeMemoryWriteEvidence?: ToolCall[];
}

export interface CompactedAgentSummary {
  content: string;
  originalMessageCount: number;
  compactedAt: number;
  lineage?: SummaryLineage;
}

export interface TurnError {
  kind: string;
  retryable: boolean;
  message: string;
}

export interface AgentThreadState {
  turnInFlight: boolean;
  turnError: TurnError | null;
  restartTimerExpiresAt: number | null;
  lastPromptText?: string;
  lastPromptContext?: unknown;
  lastPromptDisplay?: string | undefined;
  lastPromptDocNames?: string[] | undefined;
  folderAccessRecovery?: FolderAccessRecovery | null;
}

// A prompt held back because the system guards a folder it names.
export interface FolderAccessRecovery {
  kind: 'denied' | 'verification_failed';
  folderLabels: string[];
  checking: boolean;
}

export interface AgentConversationRow {
  id: string;
  title: string;
  created_at: number;
  agent_type: string;
  agent_session_id?: string | null;
  agent_cwd?: string | null;
  agent_model_id?: string | null;
  agent_permission_mode?: string | null;
  agent_metadata?: string | null;
  project_id?: string | null;
  project_root?: string | null;
  is_archived?: boolean | number;
  privileged?: boolean | number;
  employee_id?: string | null;
  bound_here?: boolean | number;
}

export interface RuntimeRequestRecord {
  sessionId: string;
  requestId?: string;
  proposalId?: string;
  [field: string]: unknown;
}

export type PendingKind = 'pendingPermissions' | 'pendingQuestions' | 'pendingElicitations' | 'pendingPlanReviews' | 'pendingDiffProposals';
export const kPendingKinds: PendingKind[] = [
  'pendingPermissions',
  'pendingQuestions',
  'pendingElicitations',
  'pendingPlanReviews',
  'pendingDiffProposals',
];

export interface CliUpdateAction {
  label: string;
  bareCommand: string;
  packageName: string;
  from: string;
  to: string;
  reason: string;
  officialInstructionsUrl: string;
  retrying: boolean;
  at: number;
}

export interface AgentStoreState {
  availableAgents: Record<string, unknown>[];
  providerRuntimeFailed: boolean;
  // The runtime as the page knows it: "not-started" until something uses it; the last failed
  // start's error while it is "failed".
  runtimeStatus: 'not-started' | 'starting' | 'ready' | 'failed';
  runtimeError: string | null;
  sessions: Record<string, AgentSessionState>;
  threadStates: Record<string, AgentThreadState>;
  persistedMessages: Record<string, AgentMessage[]>;
  activeSessionId: string | null;
  selectedAgentType: string;
  recentAgentConversations: AgentConversationRow[];
  remoteSessions: unknown[];
  remoteSessionsNextCursor: string | null;
  remoteSessionsLoading: boolean;
  remoteSessionsError: string | null;
  isLoading: boolean;
  error: string | null;
  installStatus: string | null;
  claudeQueueNotice: string | null;
  cliScanRejection: Record<string, unknown> | null;
  cliUpdateActionRequired: CliUpdateAction | null;
  pendingPermissions: RuntimeRequestRecord[];
  pendingQuestions: RuntimeRequestRecord[];
  pendingElicitations: RuntimeRequestRecord[];
  pendingPlanReviews: RuntimeRequestRecord[];
  pendingDiffProposals: RuntimeRequestRecord[];
  agentModeEnabled: boolean;
}

export const initialAgentStoreState = (): AgentStoreState => ({
  availableAgents: [],
  providerRuntimeFailed: false,
  runtimeStatus: 'not-started',
  runtimeError: null,
  sessions: {},
  threadStates: {},
  persistedMessages: {},
  activeSessionId: null,
  selectedAgentType: 'claude-code',
  recentAgentConversations: [],
  remoteSessions: [],
  remoteSessionsNextCursor: null,
  remoteSessionsLoading: false,
  remoteSessionsError: null,
  isLoading: false,
  error: null,
  installStatus: null,
  claudeQueueNotice: null,
  cliScanRejection: null,
  cliUpdateActionRequired: null,
  pendingPermissions: [],
  pendingQuestions: [],
  pendingElicitations: [],
  pendingPlanReviews: [],
  pendingDiffProposals: [],
  agentModeEnabled: false,
});

export const kDefaultThreadState = (): AgentThreadState => ({
  turnInFlight: false,
  turnError: null,
  restartTimerExpiresAt: null,
});
