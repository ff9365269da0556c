import { describe, expect, it } from 'vitest';
import type { MessageRow } from '../conversations/commands';
import {
  continuityContext,
  deriveSubagents,
  contextWindowFor,
  isSkillContextEcho,
  mergeTranscript,
  messageFromRow,
  messageMetadata,
  readAgentMetadata,
  stripAgentMarkup,
  writeAgentMetadata,
} from './transcript';
import type { AgentMessage } from './types';

const msg = (fields: Partial<AgentMessage> & Pick<AgentMessage, 'type'>): AgentMessage => ({
  id: 'm1',
  content: 'text',
  timestamp: 1,
  ...fields,
});

describe('agent transcript rules', () => {
  it('writes agent metadata without empty members, and null when nothing is left', () => {
    expect(writeAgentMetadata({ worktree: undefined, agentAccounts: {}, sessionAllowedTools: [' ', ''] })).toBeNull();
    expect(writeAgentMetadata({ pendingBootstrapPromptContext: '' })).toBeNull();
    expect(JSON.parse(writeAgentMetadata({ sessionAllowedTools: [' Read ', 'Read', 'Bash'], agentAccounts: { codex: 'a1' } })!)).toEqual({
      sessionAllowedTools: ['Read', 'Bash'],
      agentAccounts: { codex: 'a1' },
    });
    expect(readAgentMetadata('not json')).toEqual({});
    expect(readAgentMetadata('[1]')).toEqual({});
  });

  it('gives each message the metadata of the first rule that applies', () => {
    const table: [AgentMessage, unknown][] = [
      [msg({ type: 'user' }), null],
      [msg({ type: 'user', checkpointId: 'c1', steered: true }), { v: 1, claude_checkpoint_id: 'c1', codex_steered: true }],
      [msg({ type: 'assistant', fileRewind: { files: 2 }, parentToolCallId: 't1' }), { v: 1, file_rewind: { files: 2 } }],
      [msg({ type: 'handoff' }), { v: 1, paired_handoff: true }],
      [msg({ type: 'notice', finalOutputValidation: { ok: true } }), { v: 1, mode_notice: true }],
      [msg({ type: 'review', codeReview: { reviewId: 'r' } }), { v: 1, block_type: 'review', code_review: { reviewId: 'r' } }],
      [msg({ type: 'thought', parentToolCallId: 't1' }), { v: 1, block_type: 'thought', parent_tool_call_id: 't1' }],
      [msg({ type: 'assistant', parentToolCallId: 't1' }), { v: 1, parent_tool_call_id: 't1' }],
      [msg({ type: 'tool', toolCall: { toolCallId: 't1' } }), { v: 1, block_type: 'tool', tool_call: { toolCallId: 't1' } }],
      [msg({ type: 'diff', diff: { path: 'a' } }), { v: 1, block_type: 'diff', diff: { path: 'a' } }],
      [msg({ type: 'assistant', finalOutputValidation: { ok: true } }), { v: 1, final_output_validation: { ok: true } }],
      [msg({ type: 'assistant' }), null],
    ];
    for (const [message, expected] of table) {
      const text = messageMetadata(message);
      expect([message.type, text === null ? null : JSON.parse(text)]).toEqual([message.type, expected]);
    }
  });

  it('reads stored rows back into the messages they were written from', () => {
    const written: AgentMessage[] = [
      msg({ id: 'u', type: 'user', checkpointId: 'c1', steered: true, parentToolCallId: 'p' }),
      msg({ id: 'a', type: 'assistant', provider: 'codex', parentToolCallId: 'p' }),
      msg({ id: 'r', type: 'assistant', provider: 'claude-code', fileRewind: { n: 1 } }),
      msg({ id: 't', type: 'tool', provider: 'claude-code', toolCall: { toolCallId: 'tc', status: 'completed' }, toolCallId: 'tc' }),
      msg({ id: 'd', type: 'diff', provider: 'claude-code', diff: { path: 'x' } }),
      msg({ id: 'th', type: 'thought', provider: 'claude-code', parentToolCallId: 'p' }),
      msg({ id: 'n', type: 'notice', provider: 'codex' }),
      msg({ id: 'h', type: 'handoff', provider: 'codex' }),
    ];
    for (const message of written) {
      const row: MessageRow = {
        id: message.id,
        conversation_id: 'c',
        role: message.type === 'user' ? 'user' : 'assistant',
        content: message.content,
        timestamp: message.timestamp,
        metadata: messageMetadata(message),
        provider: message.type === 'user' ? null : (message.provider ?? null),
      };
      expect(messageFromRow(row)).toEqual(message);
    }
    const review = messageFromRow({ id: 'v', conversation_id: 'c', role: 'assistant', content: 'x', timestamp: 1, metadata: JSON.stringify({ v: 1, block_type: 'review', code_review: { provider: 'codex' } }) });
    expect(review).toMatchObject({ type: 'review', provider: 'codex' });
  });

  it('builds the continuity context from the newest 200 plain turns, long ones cut', () => {
    const rows: MessageRow[] = Array.from({ length: 205 }, (_, i) => ({
      id: `m${i}`,
      conversation_id: 'c',
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i === 204 ? 'x'.repeat(600) : `turn ${i}`,
      timestamp: i,
    }));
    rows.push({ id: 'tool', conversation_id: 'c', role: 'assistant', content: 'tool', timestamp: 999, metadata: JSON.stringify({ v: 1, block_type: 'tool', tool_call: {} }) });
    const context = continuityContext(rows);
    expect(context.startsWith('Here is the conversation history from your previous session. Continue from where you left off.\n\n[assistant]: turn 5\n\n')).toBe(true);
    expect(context).not.toContain('turn 4\n');
    expect(context.endsWith(`[user]: ${'x'.repeat(500)}…`)).toBe(true);
    expect(context.split('\n\n').length - 1).toBe(200);
    expect(continuityContext([])).toBe('');
  });

  it('removes agent markup and the reminder acknowledgement', () => {
    const table: [string, string][] = [
      ['a<system-reminder>hidden</thinking>b', 'ab'],
      ['x<thinking>t</system-reminder>y', 'xy'],
      ['<command-name>/x</command-name>done', 'done'],
      ['stray </system-reminder> tag <thinking>', 'stray  tag'],
      ["Hi.\nI'll acknowledge the system reminders. Standing by.\nBye", 'Hi.\n\nBye'],
      ['one\n\n\n\ntwo', 'one\n\ntwo'],
    ];
    for (const [input, expected] of table) expect([input, stripAgentMarkup(input)]).toEqual([input, expected]);
  });

  it('recognises skill-context echoes', () => {
    expect(isSkillContextEcho('  # Active Skills\nuse list_agent_publishers then call_publisher')).toBe(true);
    expect(isSkillContextEcho('# Active Skills only')).toBe(false);
    expect(isSkillContextEcho('Read /skills/x/SKILL.md first')).toBe(true);
    expect(isSkillContextEcho('text\n# Tavro connected-account confirmation')).toBe(true);
    expect(isSkillContextEcho('a plain answer')).toBe(false);
  });

  it('shows a Codex reply seen live and stored under a UUID once', () => {
    const stored = [msg({ id: '0b6f7a3e-1d2c-4b5a-9e8f-7a6b5c4d3e2f', type: 'assistant', content: 'done', timestamp: 5 })];
    const live = [msg({ id: 'item_12', type: 'assistant', content: 'done', timestamp: 6 }), msg({ id: 'u1', type: 'user', content: 'go', timestamp: 4 })];
    expect(mergeTranscript(stored, live).map((m) => m.id)).toEqual(['u1', 'item_12']);
    // A live copy replaces the stored one of its id.
    expect(mergeTranscript([msg({ id: 'u1', type: 'user', content: 'old', timestamp: 4 })], live).find((m) => m.id === 'u1')?.content).toBe('go');
  });

  it('sizes the context window by agent and model', () => {
    expect(contextWindowFor('claude-code', 'opus[1M]')).toBe(1_000_000);
    expect(contextWindowFor('claude-code', 'opus')).toBe(200_000);
    expect(contextWindowFor('lmstudio')).toBe(128_000);
    expect(contextWindowFor('codex')).toBe(1_000_000);
    expect(contextWindowFor('other')).toBe(200_000);
  });

  it('derives Claude subagents from agent and task calls, nested by parent', () => {
    const tool = (id: string, name: string, status: string, parent?: string, parameters: Record<string, unknown> = {}) =>
      msg({ id: `m-${id}`, type: 'tool', toolCallId: id, toolCall: { toolCallId: id, name, status, parameters, ...(parent ? { parentToolCallId: parent } : {}) } });
    const derived = deriveSubagents([
      tool('a', 'Task', 'in_progress', undefined, { description: 'Scan the repo', subagent_type: 'explorer' }),
      tool('b', 'Bash', 'completed'),
      tool('c', 'agent', 'failed', 'a'),
      tool('d', 'Agent', 'completed'),
    ]);
    expect(derived.map((s) => [s.threadId, s.status, s.path, s.nickname, s.role])).toEqual([
      ['a', 'running', 'claude/001-a', 'Scan the repo', 'explorer'],
      ['c', 'errored', 'claude/001-a/002-c', 'Claude subagent', 'Agent'],
      ['d', 'completed', 'claude/003-d', 'Claude subagent', 'Agent'],
    ]);
  });
});
