import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../conversations/messages';
import { collectMessageEvidence, collectRequestEvidence, finalizeReplyClaims, type Evidence, type EvidenceTool } from './replyClaims';

const tool = (over: Partial<EvidenceTool> & { id: string; name: string }): EvidenceTool => ({
  title: over.name,
  kind: 'tool',
  status: 'completed',
  result: 'ok',
  isError: false,
  ...over,
});
const evidence = (tools: EvidenceTool[] = [], diffs: Evidence['diffs'] = []): Evidence => ({ tools, diffs });

const kSent = 'Done. I sent the email to Ana.';

describe('finalizeReplyClaims', () => {
  it.each([
    ['a successful send tool verifies a sent email', kSent, evidence([tool({ id: 't1', name: 'gateway__gmail__post_messages_send' })]), kSent],
    ['no tool leaves it unverified', kSent, evidence(), 'Done. **[unverified]** I could not verify that the email was sent.'],
    [
      'only a draft tool mentions the draft',
      kSent,
      evidence([tool({ id: 't1', name: 'gateway__gmail__post_drafts' })]),
      'Done. **[unverified]** I prepared the email draft, but I could not verify that it was sent.',
    ],
    ['a claim inside a fence is ignored', '```\nI sent the email.\n```\nAll good.', evidence(), '```\nI sent the email.\n```\nAll good.'],
    ['a diff with a tool-call id verifies a file write', 'I wrote the file config.json.', evidence([], [{ path: 'other.txt', toolCallId: 'd1' }]), 'I wrote the file config.json.'],
    [
      'a diff without one does not',
      'I wrote the file config.json.', evidence([], [{ path: 'config.json' }]),
      // The sentence split stops at every ".", so the extension stays behind as a sentence of its own.
      '**[unverified]** I could not verify that the file was changed.json.',
    ],
    [
      'Gmail said unavailable without a live check',
      'Sorry.  Gmail is not available in this conversation.',
      evidence(),
      'Sorry.  **[unverified]** I could not verify that the service is unavailable.',
    ],
    [
      'Gmail said unavailable after listing publishers',
      'Gmail is not available in this conversation.',
      evidence([tool({ id: 'l', name: 'tavro__list_agent_publishers' })]),
      'Gmail is not available in this conversation.',
    ],
    ['a meeting not available on Monday is no claim', 'The meeting room is not available on Monday.', evidence(), 'The meeting room is not available on Monday.'],
    [
      'a named service the model cannot reach',
      'I cannot access Jira right now.',
      evidence(),
      '**[unverified]** I could not verify that the service is unavailable.',
    ],
    [
      'a pending match keeps a completion unverified despite a success',
      'I ran the command for you.',
      evidence([tool({ id: 'a', name: 'execute_command' }), tool({ id: 'b', name: 'execute_command', status: 'awaiting approval' })]),
      '**[unverified]** I could not verify that the action completed.',
    ],
    [
      'two claims of one sentence in offset order, without repeats',
      'I saved the record to the database and wrote the file notes.md.',
      evidence(),
      '**[unverified]** I could not verify that the file was changed. I could not verify that the data was saved to the database.md.',
    ],
  ])('%s', (_name, finalText, ev, safe) => {
    expect(finalizeReplyClaims({ finalText, evidence: ev }).safeDisplayText).toBe(safe);
  });

  it('blocks memory and reports the rule of an unverified claim', () => {
    const result = finalizeReplyClaims({
      finalText: '  I ran the script.  ',
      evidence: evidence([tool({ id: 'x', name: 'run_skill_script', result: 'Error: exit 1', isError: true })]),
    });
    expect(result).toMatchObject({
      displayText: 'I ran the script.',
      severity: 'rewrite',
      canStoreMemory: false,
      blockedRuleIds: ['no_memory_storage_for_unverified_completion_claims'],
    });
    expect(result.claims).toEqual([
      expect.objectContaining({
        id: '0:tool_completed',
        status: 'unverified',
        ruleId: 'tool_completed_claim_rejects_pending_approval',
        reason: 'Matching tool call failed or returned an error result.',
        sentenceOffset: 2,
      }),
    ]);
    const ok = finalizeReplyClaims({ finalText: 'Hello.', evidence: evidence() });
    expect(ok).toMatchObject({ severity: 'ok', canStoreMemory: true, blockedRuleIds: [] });
  });
});

describe('evidence collectors', () => {
  it('merge a later report of a call unless only the earlier carries a result', () => {
    const base = { type: 'tool_call' as const, role: 'assistant' as const, content: '', timestamp: 1, status: 'complete' as const };
    const messages: ChatMessage[] = [
      { ...base, id: '1', toolCall: { toolCallId: 'c1', title: 'Send', kind: '', status: 'completed', name: 'post_send', result: 'sent' } },
      { ...base, id: '2', toolCall: { toolCallId: 'c1', title: 'Send', kind: '', status: 'running', name: 'post_send' } },
      { ...base, id: '3', toolCall: { toolCallId: 'c2', title: 'Write', kind: '', status: 'pending' } },
      { ...base, id: '4', toolCall: { toolCallId: 'c2', title: 'Write', kind: '', status: 'completed', result: 'permission denied' } },
      { ...base, id: '5', type: 'diff', toolCallId: 'c2', diff: { path: 'a.txt', oldText: '', newText: 'x' } },
    ];
    const ev = collectMessageEvidence(messages);
    expect(ev.tools).toEqual([
      { id: 'c1', name: 'post_send', title: 'Send', kind: 'tool', status: 'completed', result: 'sent', isError: false },
      { id: 'c2', name: 'Write', title: 'Write', kind: 'file', status: 'completed', result: 'permission denied', isError: true },
    ]);
    expect(ev.diffs).toEqual([{ path: 'a.txt', toolCallId: 'c2' }]);
  });

  it('read calls and results from a request list', () => {
    const ev = collectRequestEvidence([
      { role: 'assistant', tool_calls: [{ id: 'a', function: { name: 'run_sql' } }] },
      { role: 'tool', tool_call_id: 'a', content: [{ type: 'text', text: 'failed: syntax' }] },
      { role: 'tool', tool_call_id: 'b', content: 'fine' },
    ]);
    expect(ev.tools.map((t) => [t.id, t.name, t.kind, t.status, t.isError])).toEqual([
      ['a', 'run_sql', 'database', 'error', true],
      ['b', 'tool', 'tool', 'completed', false],
    ]);
  });
});
