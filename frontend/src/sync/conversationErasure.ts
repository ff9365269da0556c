// Clear All Chat History and Erase All Conversation Data, as the Cloud Sync section's erasure block
// runs them: the confirmation, the order of the steps, and the reports read from the backend.

export interface EraseReport {
  target: string;
  status: 'ok' | 'failed' | 'delegated';
  detail: string | null;
}

export interface ConversationErasureDeps {
  confirm: (text: string, options: { title: string; kind: 'warning' }) => Promise<boolean>;
  // Empties the active profile's history; a failure leaves the list as it was and reaches the caller.
  clearAllHistory: () => Promise<void>;
  // Turns history sync off and stops every worker, so no run reads what is being erased.
  stopSyncForErasure: () => Promise<void>;
  eraseAllConversationData: () => Promise<unknown>;
  // The active profile's conversations, read before the erasure so their page state can be dropped.
  conversationIds: () => string[];
  // Drops the erased conversations from the stores, the thread list and the privacy records.
  forgetConversations: (ids: string[]) => Promise<void>;
  log?: (message: string, detail: unknown) => void;
}

export const kClearAllTitle = 'Clear All History';
export const kClearAllText =
  'Delete every conversation of this profile, with its messages, transcripts and synced copies? This cannot be undone.';
export const kEraseAllTitle = 'Erase All Data';
export const kEraseAllText =
  'Erase all conversation data of this profile on this device and in the cloud? History sync is turned off first. This cannot be undone.';

// The backend's targets, in the order it reports them, by the names the user reads.
const kTargetNames: Record<string, string> = {
  local_chat_db: 'Conversations on this device',
  meeting_recordings: 'Meeting recordings',
  transcript_search_index: 'Meeting transcript search',
  conversation_index: 'Conversation search',
  cli_transcripts: 'Coding agent session transcripts',
  tool_authorization_db: 'Tool approvals',
  remote_history_schema: 'Remote history copy',
  cloud_memories: 'Cloud memories',
  cloud_meeting_notes: 'Cloud meeting notes',
  claude_agent_preferences: 'Claude memory preferences',
};

export function targetName(target: string): string {
  return kTargetNames[target] ?? 'Other conversation data';
}

// One line a report: the target and its outcome; a delegated target says where it is erased instead.
export function reportLine(report: EraseReport): string {
  const name = targetName(report.target);
  if (report.status === 'ok') return `${name}: erased.`;
  if (report.status === 'delegated') return report.detail ? `${name}: ${report.detail}` : `${name}: erased elsewhere.`;
  return `${name}: could not be erased. Try Erase All Conversation Data again later.`;
}

// The command answers an array of reports; anything else in it is dropped, not shown raw.
export function readReports(answer: unknown): EraseReport[] {
  if (!Array.isArray(answer)) return [];
  const reports: EraseReport[] = [];
  for (const item of answer) {
    if (typeof item !== 'object' || item === null) continue;
    const { target, status, detail } = item as Record<string, unknown>;
    if (typeof target !== 'string' || (status !== 'ok' && status !== 'failed' && status !== 'delegated')) continue;
    reports.push({ target, status, detail: typeof detail === 'string' ? detail : null });
  }
  return reports;
}

export function createConversationErasure(deps: ConversationErasureDeps) {
  const log = deps.log ?? ((message: string, detail: unknown) => console.warn(message, detail));
  let erasing: Promise<EraseReport[] | null> | null = null;
  let clearing: Promise<boolean> | null = null;

  return {
    // True when the history was cleared, false when the user cancelled; a failure throws.
    clearAllHistory(): Promise<boolean> {
      clearing ??= (async () => {
        if (!(await deps.confirm(kClearAllText, { title: kClearAllTitle, kind: 'warning' }))) return false;
        await deps.clearAllHistory();
        return true;
      })().finally(() => (clearing = null));
      return clearing;
    },
    // The reports in the backend's order, or null when the user cancelled. A second press while one
    // runs shares it: one erasure.
    eraseAllConversationData(): Promise<EraseReport[] | null> {
      erasing ??= (async () => {
        if (!(await deps.confirm(kEraseAllText, { title: kEraseAllTitle, kind: 'warning' }))) return null;
        await deps.stopSyncForErasure();
        const ids = deps.conversationIds();
        const reports = readReports(await deps.eraseAllConversationData());
        for (const report of reports) if (report.status === 'failed') log('[Erase] target failed', report);
        await deps.forgetConversations(ids);
        return reports;
      })().finally(() => (erasing = null));
      return erasing;
    },
  };
}

export type ConversationErasure = ReturnType<typeof createConversationErasure>;
