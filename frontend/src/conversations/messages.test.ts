import { describe, expect, it } from 'vitest';
import {
  decodeMetadata,
  derivedTitle,
  encodeMetadata,
  messageFromRow,
  recentPromptImages,
  reconcileToolMessages,
  type ChatMessage,
} from './messages';

const base = (fields: Partial<ChatMessage> = {}): ChatMessage => ({
  id: 'm1',
  type: 'assistant',
  role: 'assistant',
  content: 'hi',
  timestamp: 5,
  status: 'complete',
  ...fields,
});

describe('metadata record', () => {
  it('writes its keys in the stored order and reads back the same fields', () => {
    const message = base({
      type: 'tool_call',
      workerType: 'orchestrator',
      modelId: 'gpt-4o',
      duration: 12,
      cost: 0.5,
      thinking: 'hmm',
      request: { prompt: 'p', sequenceNumber: 3, runId: 'r' },
      files: [{ name: 'a.txt', contentType: 'text/plain', sizeBytes: 4 }],
      employeeTaskId: 't1',
      toolCall: { toolCallId: 'c1', title: 'Read', kind: 'read', status: 'running', arguments: '{}' },
      toolCallId: 'c1',
      diff: { path: 'x', oldText: 'a', newText: 'b' },
    });
    const text = encodeMetadata(message)!;
    expect(Object.keys(JSON.parse(text) as object)).toEqual([
      'v',
      'message_type',
      'worker_type',
      'model_id',
      'task_type',
      'duration',
      'cost',
      'thinking',
      'request',
      'final_output_validation',
      'memory',
      'files',
      'employee_task_id',
      'tool_call',
      'diff',
    ]);
    const back = messageFromRow({
      id: 'm1',
      conversation_id: 'c',
      role: 'assistant',
      content: 'hi',
      timestamp: 5,
      metadata: text,
    });
    expect(back).toMatchObject({
      type: 'tool_call',
      workerType: 'orchestrator',
      modelId: 'gpt-4o',
      duration: 12,
      cost: 0.5,
      thinking: 'hmm',
      request: { prompt: 'p', sequenceNumber: 3, runId: 'r' },
      files: [{ name: 'a.txt', contentType: 'text/plain', sizeBytes: 4 }],
      employeeTaskId: 't1',
      toolCall: { toolCallId: 'c1', name: 'Read', title: 'Read', kind: 'read', status: 'running' },
      toolCallId: 'c1',
      diff: { path: 'x', oldText: 'a', newText: 'b' },
    });
  });

  it('gives a plain message nothing to store', () => {
    expect(encodeMetadata(base({ type: 'user', role: 'user' }))).toBeNull();
  });

  it.each([
    ['a later version', JSON.stringify({ v: 2, message_type: 'tool_call', model_id: 'x' })],
    ['unparsable text', '{"v":1,'],
    ['no text', ''],
  ])('reads %s as a plain message', (_name, metadata) => {
    expect(decodeMetadata(metadata)).toEqual({});
    const message = messageFromRow({ id: 'm', conversation_id: 'c', role: 'user', content: 'x', timestamp: 1, metadata });
    expect(message.type).toBe('user');
    expect(message.toolCall).toBeUndefined();
  });

  it('keeps only well-typed fields', () => {
    const decoded = decodeMetadata(
      JSON.stringify({
        v: 1,
        message_type: 'bogus',
        duration: 0,
        cost: -1,
        thinking: '',
        memory: { used: [{ type: 'fact' }] },
        files: [{ name: '' }, { name: 'b' }],
      }),
    );
    expect(decoded).toEqual({ files: [{ name: 'b', contentType: '' }] });
  });
});

describe('reconcileToolMessages', () => {
  const call = (id: string, toolId: string, status = 'running'): ChatMessage =>
    base({ id, type: 'tool_call', toolCallId: toolId, toolCall: { toolCallId: toolId, title: 't', kind: 'k', status, partialResult: 'p' } });
  const result = (id: string, toolId: string, isError = false): ChatMessage =>
    base({ id, type: 'tool_result', content: `out-${id}`, toolCallId: toolId, toolCall: { toolCallId: toolId, title: 't', kind: 'k', status: 'complete', isError } });

  it('completes a running call that has its result and leaves an unanswered one running', () => {
    const out = reconcileToolMessages([call('a', 'x'), result('b', 'x'), call('c', 'y', 'IN_PROGRESS')]);
    expect(out[0]!.toolCall).toEqual({ toolCallId: 'x', title: 't', kind: 'k', status: 'completed', result: 'out-b', isError: false });
    expect(out[2]!.toolCall!.status).toBe('IN_PROGRESS');
  });

  it('pairs a result with the latest unpaired call of its id and marks failures', () => {
    const out = reconcileToolMessages([call('a', 'x'), call('b', 'x'), result('c', 'x', true)]);
    expect(out[0]!.toolCall!.status).toBe('running');
    expect(out[1]!.toolCall!.status).toBe('error');
    expect(out[1]!.toolCall!.isError).toBe(true);
  });
});

describe('derivedTitle', () => {
  it.each([
    ['  hello \n\t  world  ', 'hello world'],
    ['a'.repeat(30), 'a'.repeat(30)],
    // The last space in the first 30 characters is at 8: too early to cut there.
    ['abcdefgh ' + 'x'.repeat(36), ('abcdefgh ' + 'x'.repeat(36)).slice(0, 30) + '…'],
    ['the quick brown fox jumps over the lazy dog', 'the quick brown fox jumps…'],
  ])('%j gives %j', (content, title) => {
    expect(derivedTitle(content)).toBe(title);
  });
});

describe('recentPromptImages', () => {
  const image = { name: 'i.png', mimeType: 'image/png', base64: 'AA' };
  const user = (images?: ChatMessage['images']) => base({ type: 'user', role: 'user', ...(images ? { images } : {}) });
  const reply = base();

  it('re-sends the images of one of the last three user messages, at most four, never SVG', () => {
    const svg = { name: 's.svg', mimeType: 'image/svg+xml', base64: 'BB' };
    const many = [svg, image, image, image, image, image];
    expect(recentPromptImages([user(many), reply, user(), reply, user(), reply])).toEqual([image, image, image, image]);
  });

  it('gives nothing when the images are four user messages back', () => {
    expect(recentPromptImages([user([image]), user(), user(), user(), reply])).toEqual([]);
  });
});
