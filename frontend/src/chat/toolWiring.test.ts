import { describe, expect, it } from 'vitest';
import { createTestBridge } from '../test/testBridge';
import { createChatTools } from './toolWiring';

function setup() {
  const fake = createTestBridge();
  fake.handlers.set('authorize_tool_operation', () => ({ decision: 'allow', handle: 'h-1' }));
  fake.handlers.set('mcp_call_tool', () => ({ content: [{ type: 'text', text: 'mcp ok' }] }));
  fake.handlers.set('web_fetch', () => ({ content: 'page', url: 'https://example.test/', status: 200 }));
  fake.handlers.set('execute_shell_command_streaming', () => ({ stdout: '', stderr: '', exit_code: 0, timed_out: false }));
  fake.handlers.set('run_skill_script', () => ({ stdout: 'ran', stderr: '', exit_code: 0, timed_out: false }));
  const items = new Map<string, string>();
  const tools = createChatTools({
    bridge: fake.bridge,
    emit: async () => undefined,
    conversations: {
      activeConversationId: () => 'c1',
      profileIdOwning: (id) => (id === 'c-other' ? 'p-owner' : 'p1'),
      getMessagesFor: () => [],
      subscribeShellProgress: async () => undefined,
    },
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v), removeItem: (k) => void items.delete(k) },
    reportSupportError: () => undefined,
    skillKeys: { has: async () => true, ensure: async () => undefined },
  });
  return { fake, tools };
}

const toolCall = (name: string, args: Record<string, unknown>) => ({
  id: `id-${name}`,
  type: 'function' as const,
  function: { name, arguments: JSON.stringify(args) },
});

describe('the tool executor as the page builds it', () => {
  it.each([
    ['mcp__files__list', {}, 'mcp ok', false],
    ['tavro_web_fetch', { url: 'https://example.test/' }, 'page', false],
    ['execute_command', { command: 'true' }, 'exit_code: 0', false],
    ['run_skill_script', { skill_slug: 's', cwd: '/w', argv: ['a'] }, 'stdout:\nran\n\nexit_code: 0', false],
    // The gateway store is not built: an error result, never a made-up answer.
    ['gateway__github__list_repos', { connection_id: 'g' }, 'Gateway tool error: the gateway store is not available yet', true],
    ['tavro__search', {}, 'Error: the gateway store is not available yet', true],
  ])('routes %s', async (name, args, content, isError) => {
    const { tools } = setup();
    expect(await tools.executor.executeTool(toolCall(name, args))).toEqual({ tool_call_id: `id-${name}`, content, is_error: isError });
  });

  it('without account discovery refuses to pick a default account', async () => {
    const { tools } = setup();
    const result = await tools.executor.executeTool(toolCall('gateway__github__list_repos', {}));
    expect(result.content).toMatch(/^OAuth account routing is unavailable/);
  });

  it('asks the gate as the profile that owns the conversation', async () => {
    const { tools, fake } = setup();
    await tools.executor.executeTool(toolCall('mcp__files__list', {}), 'c-other');
    expect(fake.callsOf('authorize_tool_operation')[0]).toMatchObject({ profileId: 'p-owner', conversationId: 'c-other' });
  });

  it('answers a parked tool request through the same executor', async () => {
    const { tools, fake } = setup();
    fake.handlers.set('submit_tool_result', () => null);
    await tools.toolRequests.handle(
      { tool_call_id: 't1', name: 'write_file', arguments: '{}', conversation_id: 'c1' },
      { pause: () => undefined, resume: () => undefined },
    );
    expect(fake.callsOf('submit_tool_result')).toEqual([
      { toolCallId: 't1', content: 'Error: Local file tools must execute through the protected backend worker', isError: true },
    ]);
  });
});
