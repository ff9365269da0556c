import { describe, expect, it } from 'vitest';
import { createTestBridge } from '../test/testBridge';
import { createToolGate, type AuthorizationDecision, type GateRequest } from './toolGate';

const request: GateRequest = {
  toolCallId: 'call-1',
  route: 'gateway',
  publisher: 'github',
  tool: 'create_issue',
  label: 'github/create_issue',
  conversationId: 'c1',
  profileId: 'p-owner',
  context: {},
  args: { title: 'x' },
};

type Answer = 'approved' | 'denied' | 'skipped' | 'expired' | 'emit failure';

function setup(decision: AuthorizationDecision | 'unreachable', answer: Answer, settledHandle: string | null = 'h-approved') {
  const fake = createTestBridge();
  const emitted: { event: string; payload: Record<string, unknown> }[] = [];
  const supportErrors: string[] = [];
  fake.handlers.set('authorize_tool_operation', () => {
    if (decision === 'unreachable') throw 'command `authorize_tool_operation` is not available yet';
    return decision;
  });
  fake.handlers.set('register_approval_continuation', () => ({ approvalId: 'cont-1', resumeToken: 'tok' }));
  fake.handlers.set('record_tool_operation_decision', () => null);
  fake.handlers.set('resolve_approval_continuation', (args) =>
    args.decision === 'approve' ? { state: settledHandle ? 'approved' : 'expired', dispatchHandle: settledHandle } : { state: 'settled' },
  );
  fake.handlers.set('expire_approval_continuation', () => ({ state: 'expired' }));
  const gate = createToolGate({
    bridge: fake.bridge,
    emit: async (event, payload) => {
      if (answer === 'emit failure') throw new Error('no window');
      emitted.push({ event, payload: payload as Record<string, unknown> });
      const id = (payload as { approvalId: string }).approvalId;
      // The screen answers some other approval first: only the matching id counts.
      fake.fire('gateway-tool-approval-response', { id: 'someone-else', approved: true });
      fake.fire('gateway-tool-approval-response', {
        id,
        approved: answer === 'approved',
        skipped: answer === 'skipped',
        expired: answer === 'expired',
        ...(answer === 'approved' ? { connectionId: 'conn-9' } : {}),
      });
    },
    activeConversationId: () => null,
    reportSupportError: (kind, message) => supportErrors.push(`${kind}: ${message}`),
    now: () => 42,
    randomText: () => 'r',
    log: () => undefined,
  });
  return { fake, gate, emitted, supportErrors };
}

const parsedRefusal = (outcome: Awaited<ReturnType<ReturnType<typeof createToolGate>['authorize']>>) =>
  outcome.kind === 'refused' ? (JSON.parse(outcome.result.content) as Record<string, unknown>) : outcome;

const prompt: AuthorizationDecision = { decision: 'prompt', operationClass: 'write', description: '', isDestructive: true };

describe('the tool gate', () => {
  it.each([
    ['allow', { decision: 'allow', handle: 'h-1' } as AuthorizationDecision, { kind: 'proceed', handle: 'h-1', connectionId: null }],
    ['allow without handle', { decision: 'allow', handle: null } as AuthorizationDecision, { status: 'action_denied' }],
    ['deny', { decision: 'deny' } as AuthorizationDecision, { status: 'action_denied' }],
    ['unreachable', 'unreachable' as const, { status: 'action_denied' }],
  ])('%s decides without asking the user', async (_name, decision, expected) => {
    const { fake, gate, emitted, supportErrors } = setup(decision, 'approved');
    const outcome = await gate.authorize(request);
    const seen = parsedRefusal(outcome);
    expect(seen).toMatchObject(expected);
    if (outcome.kind === 'refused') {
      expect(seen).toEqual({
        status: 'action_denied',
        capability: 'github/create_issue',
        message: 'The user denied this action. Do not retry it; continue the task without it or ask how to proceed.',
      });
    }
    expect(emitted).toEqual([]);
    expect(fake.callsOf('register_approval_continuation')).toEqual([]);
    expect(supportErrors).toEqual(
      _name === 'allow without handle' ? ['ToolDispatchHandleMissing: Host allowed github/create_issue but minted no dispatch handle'] : [],
    );
  });

  it("asks the gate as the conversation's owner", async () => {
    const { fake, gate } = setup({ decision: 'allow', handle: 'h' }, 'approved');
    await gate.authorize(request);
    expect(fake.callsOf('authorize_tool_operation')).toEqual([
      {
        profileId: 'p-owner',
        route: 'gateway',
        publisherSlug: 'github',
        toolName: 'create_issue',
        conversationId: 'c1',
        context: {},
        callArgs: { title: 'x' },
      },
    ]);
  });

  it.each([
    // answer, outcome, continuation call, recorded decision
    ['approved', { kind: 'proceed', handle: 'h-approved', connectionId: 'conn-9' }, ['resolve_approval_continuation', 'approve'], [true]],
    ['denied', { status: 'action_denied', approvalId: 'cont-1' }, ['resolve_approval_continuation', 'deny'], [false]],
    ['skipped', { status: 'action_skipped', approvalId: 'cont-1' }, ['resolve_approval_continuation', 'skip'], []],
    ['expired', { status: 'action_expired', approvalId: 'cont-1' }, ['expire_approval_continuation', undefined], []],
    ['emit failure', { status: 'action_denied', approvalId: 'cont-1' }, ['resolve_approval_continuation', 'deny'], [false]],
  ] as const)('prompt answered %s', async (answer, expected, [command, decision], recorded) => {
    const { fake, gate, emitted } = setup(prompt, answer);
    const outcome = await gate.authorize(request);
    expect(parsedRefusal(outcome)).toMatchObject(expected);
    // Every registered continuation is settled exactly once.
    const settles = [...fake.callsOf('resolve_approval_continuation'), ...fake.callsOf('expire_approval_continuation')];
    expect(settles).toEqual([{ approvalId: 'cont-1', resumeToken: 'tok', ...(decision ? { decision } : {}) }]);
    expect(fake.callsOf(command)).toHaveLength(1);
    expect(fake.callsOf('record_tool_operation_decision').map((a) => a.approved)).toEqual(recorded);
    if (answer !== 'emit failure') {
      expect(emitted).toEqual([
        {
          event: 'gateway-tool-approval-request',
          payload: {
            approvalId: 'gateway-42-r',
            publisherSlug: 'github',
            toolName: 'create_issue',
            args: { title: 'x' },
            threadId: 'c1',
            description: 'Execute operation',
            isDestructive: true,
            operationClass: 'write',
            continuationId: 'cont-1',
          },
        },
      ]);
    }
  });

  it('refuses as expired when an approved continuation had already lapsed', async () => {
    const { gate } = setup(prompt, 'approved', null);
    expect(parsedRefusal(await gate.authorize(request))).toMatchObject({ status: 'action_expired', approvalId: 'cont-1' });
  });

  it('denies when the continuation cannot be registered, asking nobody', async () => {
    const { fake, gate, emitted } = setup(prompt, 'approved');
    fake.handlers.delete('register_approval_continuation');
    expect(parsedRefusal(await gate.authorize(request))).toEqual({
      status: 'action_denied',
      capability: 'github/create_issue',
      message: expect.any(String),
    });
    expect(emitted).toEqual([]);
  });

  it('keeps several approvals waiting at once, each answered by its own id', async () => {
    const fake = createTestBridge();
    fake.handlers.set('authorize_tool_operation', () => prompt);
    let n = 0;
    fake.handlers.set('register_approval_continuation', () => ({ approvalId: `cont-${++n}`, resumeToken: 't' }));
    fake.handlers.set('record_tool_operation_decision', () => null);
    fake.handlers.set('resolve_approval_continuation', (args) => ({ state: 'x', dispatchHandle: `h-${String(args.approvalId)}` }));
    const ids: string[] = [];
    let r = 0;
    const gate = createToolGate({
      bridge: fake.bridge,
      emit: async (_event, payload) => {
        ids.push((payload as { approvalId: string }).approvalId);
      },
      activeConversationId: () => null,
      reportSupportError: () => undefined,
      randomText: () => `r${++r}`,
      log: () => undefined,
    });
    const first = gate.authorize(request);
    const second = gate.authorize({ ...request, toolCallId: 'call-2' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ids).toHaveLength(2);
    fake.fire('gateway-tool-approval-response', { id: ids[1], approved: true });
    expect(await second).toMatchObject({ kind: 'proceed', handle: 'h-cont-2' });
    fake.fire('gateway-tool-approval-response', { id: ids[0], approved: false });
    expect(parsedRefusal(await first)).toMatchObject({ status: 'action_denied', approvalId: 'cont-1' });
  });
});
