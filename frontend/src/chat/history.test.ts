import { describe, expect, it } from 'vitest';
import { buildOrchestratorHistory, limitHistory, type HistoryEntry } from './history';
import type { ChatMessage } from '../conversations/messages';
import { createTestBridge } from '../test/testBridge';
import { captureToolResultCommand } from './toolResults';

let nextId = 0;
function msg(over: Partial<ChatMessage>): ChatMessage {
  nextId += 1;
  return { id: `m${nextId}`, type: 'assistant', role: 'assistant', content: '', timestamp: nextId, status: 'complete', ...over };
}
const user = (content: string) => msg({ type: 'user', role: 'user', content });
const assistant = (content: string) => msg({ content });
const call = (id: string, name: string | undefined, args?: string, extra: Partial<ChatMessage['toolCall']> = {}) =>
  msg({
    type: 'tool_call',
    toolCallId: id,
    toolCall: {
      toolCallId: id,
      title: '',
      kind: '',
      status: 'completed',
      ...(name !== undefined ? { name } : {}),
      ...(args !== undefined ? { arguments: args } : {}),
      ...extra,
    },
  });
const result = (id: string, content: string) => msg({ type: 'tool_result', toolCallId: id, content });

const kNotRetained = (total: number) => ({
  type: 'tool_result_error',
  truncated: true,
  total_length: total,
  length_unit: 'utf8_bytes',
  recoverable: false,
  error: {
    code: 'RESULT_NOT_RETAINED',
    message: 'Legacy result has no retained handle. Replay must prepare result storage before serialization.',
  },
});

describe('buildOrchestratorHistory', () => {
  it('pairs tool calls with their results and skips what the model does not read', async () => {
    const fake = createTestBridge();
    const history = await buildOrchestratorHistory(
      captureToolResultCommand(fake.bridge),
      [
        msg({ type: 'user', role: 'system', content: 'system note' }),
        user('list files'),
        assistant('Looking.'),
        call('c1', 'mcp__fs__ls', '{"path":"/"}'),
        call('c2', undefined, undefined, { kind: 'execute_command' }),
        call('c3', undefined, undefined, { title: '' }),
        msg({ type: 'thought', content: 'hmm' }),
        msg({ type: 'transition', content: 't' }),
        msg({ type: 'error', content: 'boom' }),
        result('c1', 'a b'),
        result('c2', 'ok'),
        assistant('streaming…'),
        { ...assistant('half'), status: 'streaming' },
        user('thanks'),
      ],
      'conv',
    );
    expect(history).toEqual([
      { role: 'user', content: 'list files' },
      {
        role: 'assistant',
        content: 'Looking.',
        tool_calls: [
          { id: 'c1', type: 'function', function: { name: 'mcp__fs__ls', arguments: '{"path":"/"}' } },
          { id: 'c2', type: 'function', function: { name: 'execute_command', arguments: '' } },
        ],
      },
      { role: 'tool', tool_call_id: 'c1', content: 'a b' },
      { role: 'tool', tool_call_id: 'c2', content: 'ok' },
      { role: 'assistant', content: 'streaming…' },
      { role: 'user', content: 'thanks' },
    ]);
  });

  it('drops a call without its result, a call after a tool entry, and the orphaned results', async () => {
    const fake = createTestBridge();
    const history = await buildOrchestratorHistory(
      captureToolResultCommand(fake.bridge),
      [
        user('go'),
        assistant('a'),
        call('c1', 'x'),
        call('lost', 'y'),
        result('c1', 'one'),
        call('late', 'z'),
        result('late', 'orphan'),
        result('nobody', 'orphan too'),
        user('next'),
        call('afterUser', 'w'),
        result('afterUser', 'r'),
      ],
      'conv',
    );
    expect(history).toEqual([
      { role: 'user', content: 'go' },
      { role: 'assistant', content: 'a', tool_calls: [{ id: 'c1', type: 'function', function: { name: 'x', arguments: '' } }] },
      { role: 'tool', tool_call_id: 'c1', content: 'one' },
      { role: 'user', content: 'next' },
    ]);
  });

  it('sends a result over 30,000 UTF-8 bytes as its preview, else as the not-retained record', async () => {
    const big = 'ж'.repeat(15_001); // 15,001 units, 30,002 bytes
    const messages = [user('q'), assistant(''), call('c1', 'x'), result('c1', big)];

    const retained = createTestBridge();
    retained.handlers.set('capture_tool_result', () => 'preview');
    const withPreview = await buildOrchestratorHistory(captureToolResultCommand(retained.bridge), messages, 'conv');
    expect(withPreview[2]).toEqual({ role: 'tool', tool_call_id: 'c1', content: 'preview' });
    expect(retained.callsOf('capture_tool_result')).toEqual([{ conversationId: 'conv', toolCallId: 'c1', content: big }]);

    const unbuilt = createTestBridge();
    const withRecord = await buildOrchestratorHistory(captureToolResultCommand(unbuilt.bridge), messages, 'conv');
    const entry = withRecord[2];
    expect(entry?.role).toBe('tool');
    expect(JSON.parse(entry?.content ?? '')).toEqual(kNotRetained(30_002));
  });
});

describe('limitHistory', () => {
  const entries: HistoryEntry[] = [
    { role: 'user', content: 'u1' },
    { role: 'assistant', content: 'a1', tool_calls: [{ id: 't1', type: 'function', function: { name: 'f', arguments: '' } }] },
    { role: 'tool', tool_call_id: 't1', content: 'r1' },
    { role: 'assistant', content: 'a2' },
    { role: 'user', content: 'u2' },
  ];
  it.each<[number, string[]]>([
    [10, ['u1', 'a1', 'r1', 'a2', 'u2']],
    [3, ['a2', 'u2']],
    [4, ['a1', 'r1', 'a2', 'u2']],
    [0, ['u1', 'a1', 'r1', 'a2', 'u2']],
  ])('a limit of %i keeps %j', (limit, kept) => {
    expect(limitHistory(entries, limit).map((entry) => entry.content)).toEqual(kept);
  });
});
