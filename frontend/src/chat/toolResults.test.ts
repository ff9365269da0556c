import { describe, expect, it } from 'vitest';
import { createTestBridge } from '../test/testBridge';
import { captureToolResultCommand, retainLargeToolResult, utf8ByteLength } from './toolResults';

// 10,001 "€" are 10,001 UTF-16 units but 30,003 UTF-8 bytes: only byte counting retains them.
const kOverByBytes = '€'.repeat(10_001);
const kAtLimit = '€'.repeat(10_000);

const storageFailed = {
  type: 'tool_result_error',
  recoverable: false,
  error: {
    code: 'RESULT_STORAGE_FAILED',
    message: 'The tool ran, but its complete result could not be retained. Do not automatically repeat a paid or mutating operation.',
  },
};

describe('retainLargeToolResult', () => {
  it('counts UTF-8 bytes', () => {
    expect(utf8ByteLength(kAtLimit)).toBe(30_000);
    expect(utf8ByteLength(kOverByBytes)).toBe(30_003);
  });

  it('keeps a result of at most 30,000 bytes without calling the backend', async () => {
    const fake = createTestBridge();
    const result = { tool_call_id: 'c1', content: kAtLimit, is_error: false };
    expect(await retainLargeToolResult(captureToolResultCommand(fake.bridge), result, 'conv')).toBe(result);
    expect(fake.calls).toEqual([]);
  });

  it('replaces a larger result with the retained preview', async () => {
    const fake = createTestBridge();
    fake.handlers.set('capture_tool_result', () => 'preview:h1');
    const result = { tool_call_id: 'c1', content: kOverByBytes, is_error: false };
    expect(await retainLargeToolResult(captureToolResultCommand(fake.bridge), result, 'conv')).toEqual({
      tool_call_id: 'c1',
      content: 'preview:h1',
      is_error: false,
    });
    expect(fake.callsOf('capture_tool_result')).toEqual([{ conversationId: 'conv', toolCallId: 'c1', content: kOverByBytes }]);
  });

  it.each([
    ['no conversation', null, undefined, storageFailed],
    ['the placeholder of an unbuilt command', 'conv', 'command `capture_tool_result` is not available yet', storageFailed],
    ['a non-retention code', 'conv', { code: 'INTERNAL', message: 'x' }, storageFailed],
    [
      'a retention code',
      'conv',
      { code: 'RESULT_STORAGE_LIMIT', message: 'full' },
      { type: 'tool_result_error', recoverable: false, error: { code: 'RESULT_STORAGE_LIMIT', message: 'full' } },
    ],
    [
      'a bad range, as JSON text',
      'conv',
      JSON.stringify({ code: 'RESULT_INVALID_RANGE', message: 'bad' }),
      { type: 'tool_result_error', recoverable: true, error: { code: 'RESULT_INVALID_RANGE', message: 'bad' } },
    ],
  ])('gives the retention error for %s', async (_name, conversationId, failure, expected) => {
    const fake = createTestBridge();
    if (failure !== undefined && typeof failure !== 'string') {
      fake.handlers.set('capture_tool_result', () => Promise.reject(failure));
    } else if (failure !== undefined && failure.startsWith('{')) {
      fake.handlers.set('capture_tool_result', () => Promise.reject(failure));
    }
    const out = await retainLargeToolResult(
      captureToolResultCommand(fake.bridge),
      { tool_call_id: 'c1', content: kOverByBytes, is_error: false },
      conversationId,
    );
    expect(out.is_error).toBe(true);
    expect(JSON.parse(out.content)).toEqual(expected);
  });
});
