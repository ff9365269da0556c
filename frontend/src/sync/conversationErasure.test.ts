import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/testBridge';
import {
  createConversationErasure,
  kClearAllText,
  kEraseAllText,
  readReports,
  reportLine,
  type ConversationErasureDeps,
} from './conversationErasure';

// The ten reports the backend gives, in its order.
const kReports = [
  { target: 'local_chat_db', status: 'ok', detail: '3 conversation(s) removed; VACUUM + WAL truncate' },
  { target: 'meeting_recordings', status: 'ok', detail: '1 recorded meeting(s) removed' },
  { target: 'transcript_search_index', status: 'ok', detail: null },
  { target: 'conversation_index', status: 'failed', detail: 'database is locked' },
  { target: 'cli_transcripts', status: 'ok', detail: '0 agent session transcript(s) targeted' },
  { target: 'tool_authorization_db', status: 'ok', detail: '2 authorization record(s) removed' },
  { target: 'remote_history_schema', status: 'delegated', detail: 'Use "Wipe Remote Copy" — needs a typed confirmation.' },
  { target: 'cloud_memories', status: 'failed', detail: '1 of 3 conversation(s) could not be erased' },
  { target: 'cloud_meeting_notes', status: 'ok', detail: '0 cloud meeting note(s) erased' },
  { target: 'claude_agent_preferences', status: 'delegated', detail: 'Cleared through the Claude memory tools.' },
];

function erasure(overrides: Partial<ConversationErasureDeps> = {}) {
  const calls: string[] = [];
  const deps: ConversationErasureDeps = {
    confirm: vi.fn(async (text: string) => {
      calls.push(`confirm:${text === kEraseAllText ? 'erase' : text === kClearAllText ? 'clear' : text}`);
      return true;
    }),
    clearAllHistory: vi.fn(async () => void calls.push('clear')),
    stopSyncForErasure: vi.fn(async () => void calls.push('stop-sync')),
    eraseAllConversationData: vi.fn(async () => {
      calls.push('erase');
      return kReports;
    }),
    conversationIds: vi.fn(() => {
      calls.push('ids');
      return ['c1', 'c2'];
    }),
    forgetConversations: vi.fn(async (ids: string[]) => void calls.push(`forget:${ids.join(',')}`)),
    log: vi.fn(),
    ...overrides,
  };
  return { run: createConversationErasure(deps), deps, calls };
}

describe('erasing all conversation data', () => {
  it('turns sync off before the command, then drops the erased conversations and keeps the order of the reports', async () => {
    const { run, calls } = erasure();
    const reports = await run.eraseAllConversationData();
    expect(calls).toEqual(['confirm:erase', 'stop-sync', 'ids', 'erase', 'forget:c1,c2']);
    expect(reports?.map((r) => r.target)).toEqual(kReports.map((r) => r.target));
  });

  it('does nothing at all when the confirmation is cancelled', async () => {
    const { run, deps } = erasure({ confirm: vi.fn(async () => false) });
    expect(await run.eraseAllConversationData()).toBeNull();
    expect(deps.stopSyncForErasure).not.toHaveBeenCalled();
    expect(deps.eraseAllConversationData).not.toHaveBeenCalled();
  });

  it('runs one erasure for two presses', async () => {
    const answer = deferred<unknown>();
    const { run, deps } = erasure({ eraseAllConversationData: vi.fn(() => answer.promise) });
    const first = run.eraseAllConversationData();
    const second = run.eraseAllConversationData();
    answer.resolve(kReports);
    expect(await second).toEqual(await first);
    expect(deps.eraseAllConversationData).toHaveBeenCalledTimes(1);
    expect(deps.confirm).toHaveBeenCalledTimes(1);
  });

  it('keeps sync off and forgets nothing when the command fails', async () => {
    const { run, deps } = erasure({ eraseAllConversationData: vi.fn(async () => Promise.reject(new Error('boom'))) });
    await expect(run.eraseAllConversationData()).rejects.toThrow('boom');
    expect(deps.stopSyncForErasure).toHaveBeenCalledTimes(1);
    expect(deps.forgetConversations).not.toHaveBeenCalled();
  });
});

describe('clearing all history', () => {
  it('asks first, and a failure reaches the caller', async () => {
    const { run, deps } = erasure({ clearAllHistory: vi.fn(async () => Promise.reject(new Error('locked'))) });
    await expect(run.clearAllHistory()).rejects.toThrow('locked');
    expect(deps.confirm).toHaveBeenCalledWith(kClearAllText, { title: 'Clear All History', kind: 'warning' });
  });

  it('clears nothing when cancelled', async () => {
    const { run, deps } = erasure({ confirm: vi.fn(async () => false) });
    expect(await run.clearAllHistory()).toBe(false);
    expect(deps.clearAllHistory).not.toHaveBeenCalled();
  });
});

describe('the report lines', () => {
  it.each([
    [{ target: 'local_chat_db', status: 'ok', detail: 'x; VACUUM' }, 'Conversations on this device: erased.'],
    [{ target: 'conversation_index', status: 'failed', detail: 'SQLITE_BUSY' }, 'Conversation search: could not be erased. Try Erase All Conversation Data again later.'],
    [{ target: 'remote_history_schema', status: 'delegated', detail: 'Use "Wipe Remote Copy".' }, 'Remote history copy: Use "Wipe Remote Copy".'],
    [{ target: 'some_new_target', status: 'ok', detail: null }, 'Other conversation data: erased.'],
  ] as const)('%o reads "%s", never the backend key or a raw error', (report, line) => {
    expect(reportLine(readReports([report])[0]!)).toBe(line);
  });

  it('drops entries that are not reports', () => {
    expect(readReports({ target: 'x' })).toEqual([]);
    expect(readReports([null, 3, { target: 'a', status: 'weird' }, { target: 'b', status: 'ok', detail: 7 }])).toEqual([
      { target: 'b', status: 'ok', detail: null },
    ]);
  });
});
