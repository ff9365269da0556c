import { describe, expect, it } from 'vitest';
import { createTestBridge, deferred } from '../test/testBridge';
import type { ToolResult } from './toolResults';
import { createToolRequestRunner, type ExecutableToolCall, type ToolRequestPayload } from './toolRequests';

const request: ToolRequestPayload = { tool_call_id: 'call-1', name: 'execute_command', arguments: '{"command":"ls"}', conversation_id: 'conv-b' };

function watchdogLog(name: string, events: string[]) {
  return { pause: () => events.push(`${name}:pause`), resume: () => events.push(`${name}:resume`) };
}

describe('tool requests', () => {
  it('runs a request heard by two sends once and answers it once', async () => {
    const fake = createTestBridge();
    fake.handlers.set('submit_tool_result', () => null);
    const gate = deferred<ToolResult>();
    const calls: [ExecutableToolCall, string | undefined, string | undefined][] = [];
    const runner = createToolRequestRunner({
      bridge: fake.bridge,
      executeTool: (call, conversationId, profileId) => {
        calls.push([call, conversationId, profileId]);
        return gate.promise;
      },
    });
    const events: string[] = [];
    const first = runner.handle({ ...request, profile_id: 'p2' }, watchdogLog('a', events));
    const second = runner.handle({ ...request, profile_id: 'p2' }, watchdogLog('b', events));
    await second;
    expect(events).toEqual(['a:pause', 'b:pause', 'b:resume']);
    gate.resolve({ tool_call_id: 'call-1', content: 'out', is_error: false });
    await first;
    expect(events).toEqual(['a:pause', 'b:pause', 'b:resume', 'a:resume']);
    expect(calls).toEqual([
      [{ id: 'call-1', type: 'function', function: { name: 'execute_command', arguments: '{"command":"ls"}' } }, 'conv-b', 'p2'],
    ]);
    expect(fake.callsOf('submit_tool_result')).toEqual([{ toolCallId: 'call-1', content: 'out', isError: false }]);
    // Once settled, the id may run again.
    expect(runner.inFlight().size).toBe(0);
  });

  it('answers a failed execution or answer with the error text, and logs when even that fails', async () => {
    const fake = createTestBridge();
    let submits = 0;
    fake.handlers.set('submit_tool_result', () => {
      submits += 1;
      if (submits === 1) throw new Error('bridge gone');
      return null;
    });
    const logs: string[] = [];
    const runner = createToolRequestRunner({
      bridge: fake.bridge,
      executeTool: async () => ({ tool_call_id: 'call-1', content: 'ok', is_error: false }),
      log: (m) => logs.push(m),
    });
    const noop = { pause: () => undefined, resume: () => undefined };
    await runner.handle(request, noop);
    expect(fake.callsOf('submit_tool_result')[1]).toEqual({ toolCallId: 'call-1', content: 'Tool execution error: bridge gone', isError: true });

    fake.handlers.delete('submit_tool_result');
    await runner.handle(request, noop);
    expect(logs).toEqual(['[orchestrator] Failed to submit tool-error result; the worker may stall until Stop:']);
    expect(runner.inFlight().size).toBe(0);
  });
});
