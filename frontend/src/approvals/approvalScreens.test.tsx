// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import type { NativeEvent } from '../bridge/invoke';
import { ApprovalActionBar } from './ApprovalActionBar';
import { GatewayToolApproval, ShellApproval } from './ApprovalDialogs';
import { ApprovalCards, ApprovalRequestCard } from './ApprovalRequestCard';
import type { ContinuationView } from './approvalModel';
import {
  createApprovalsStore,
  kGatewayRequestEvent,
  kGatewayResponseEvent,
  kShellRequestEvent,
  kShellResponseEvent,
} from './approvalsStore';
import { ApprovalsAreaContext, type ApprovalsArea } from './area';
import { CapabilityLeasePanel } from './CapabilityPanel';
import type { ConnectedAccount } from './publisherAccounts';
import { StandingPolicyEditor } from './StandingPolicyEditor';

function button(container: HTMLElement, text: string): HTMLButtonElement {
  const found = [...container.querySelectorAll('button')].find((candidate) => candidate.textContent === text);
  if (found === undefined) throw new Error(`no button ${text}`);
  return found;
}

async function click(element: HTMLElement) {
  await act(async () => element.click());
  await settle();
}

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function fakeArea(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const listeners = new Map<string, Array<(event: NativeEvent<unknown>) => void>>();
  const emitted: Array<{ event: string; payload: unknown }> = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const handler = handlers[command];
    if (handler === undefined) throw `command ${command} not found`;
    return handler(args);
  });
  const send = (event: string, payload: unknown) => {
    for (const callback of listeners.get(event) ?? []) callback({ event, payload });
  };
  const listen: ApprovalsArea['listen'] = async (event, callback) => {
    listeners.set(event, [...(listeners.get(event) ?? []), callback as (event: NativeEvent<unknown>) => void]);
    return () => {};
  };
  const emit = async (event: string, payload: unknown) => {
    emitted.push({ event, payload });
    send(event, payload);
  };
  const approvals = createApprovalsStore({
    invoke: invoke as unknown as ApprovalsArea['invoke'],
    listen,
    emit,
    ownerProfileOf: () => 'p1',
    activeProfileId: () => 'p1',
    pageInBackground: () => false,
    notify: async () => {},
    onVisible: () => () => {},
  });
  const area: ApprovalsArea = {
    approvals,
    invoke: invoke as unknown as ApprovalsArea['invoke'],
    emit,
    listen,
    activeConversationId: () => 'c1',
    activeProfileId: () => 'p1',
    stopTask: vi.fn(async () => {}),
    accounts: {
      providerForPublisher: async () => null,
      connectedAccounts: async () => [],
      rememberedAccount: async () => null,
      rememberAccount: async () => {},
    },
    runtimeSession: () => null,
    conversationMessages: () => [],
  };
  return { area, invoke, emitted, send };
}

const view: ContinuationView = {
  approvalId: 'cont-1',
  taskId: 'c1',
  blockedScope: 'linear',
  state: 'pending',
  taskState: 'waiting_for_approval',
  requestedCapability: {
    route: 'shell',
    publisherSlug: 'local',
    toolName: 'run_command',
    operationClass: 'high-risk',
    description: '',
    isDestructive: true,
    command: '/usr/bin/Git status',
  },
  createdAt: '2026-03-01T10:00:00.000Z',
  expiresAt: '2026-03-08T10:00:00.000Z',
};

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

describe('approval action bar', () => {
  it('sends the chosen hours and limits, and disables approving while asked to', async () => {
    const onApproveForTask = vi.fn();
    const handlers = { onApproveOnce: vi.fn(), onApproveForTask, onDeny: vi.fn(), onSkip: vi.fn(), onStopTask: vi.fn() };
    const { container, root } = await render(
      <ApprovalActionBar busy={false} approveLabel="Approve once" approveDisabled={false} leaseSummary='"git" commands' handlers={handlers} />,
    );
    await click(button(container, 'Approve for this task…'));
    expect(container.textContent).toContain('Allow "git" commands to run without further prompts for this task');
    const select = container.querySelector('select')!;
    await act(async () => {
      select.value = '24';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const [calls, spend] = [...container.querySelectorAll<HTMLInputElement>('input[type="number"]')];
    await type(calls!, '');
    await type(spend!, '0.5');
    await click(button(container, 'Grant & approve'));
    expect(onApproveForTask).toHaveBeenCalledWith(86_400, { maxCalls: 1, maxSpendMicros: 500_000, asset: null });

    await act(async () =>
      root.render(
        <ApprovalActionBar busy={false} approveLabel="Choose account" approveDisabled leaseSummary="x" handlers={handlers} />,
      ),
    );
    expect(button(container, 'Choose account').disabled).toBe(true);
    expect(button(container, 'Grant & approve').disabled).toBe(true);
    expect(button(container, 'Deny').disabled).toBe(false);
  });
});

describe('one prompt per request', () => {
  const request = {
    shell: (n: number) => ({
      approvalId: `shell-${n}`,
      command: `echo ${n}`,
      leaseCommand: `echo ${n}`,
      timeoutSecs: 30,
      threadId: 'c1',
      continuationId: `cont-${n}`,
    }),
    gateway: (n: number) => ({
      approvalId: `gateway-${n}`,
      publisherSlug: 'acme',
      toolName: `tool_${n}`,
      args: {},
      threadId: 'c1',
      description: 'Execute operation',
      isDestructive: false,
      operationClass: null,
      continuationId: `cont-${n}`,
    }),
  };
  const events = {
    shell: [kShellRequestEvent, kShellResponseEvent],
    gateway: [kGatewayRequestEvent, kGatewayResponseEvent],
  } as const;

  it.each(['shell', 'gateway'] as const)(
    'draws no card for the %s request its dialog shows; one waiting behind it keeps its card',
    async (kind) => {
      let pending = [view, { ...view, approvalId: 'cont-2' }];
      const { area, send } = fakeArea({
        list_pending_approvals: () => pending,
        propose_capability_bundle: () => ({ predicates: { commandRules: [] } }),
      });
      const Dialog = kind === 'shell' ? ShellApproval : GatewayToolApproval;
      const { container } = await render(
        <ApprovalsAreaContext.Provider value={area}>
          <Dialog area={area} />
          <ApprovalCards conversationId="c1" />
        </ApprovalsAreaContext.Provider>,
      );
      await act(async () => area.approvals.start());
      await settle();
      const [requestEvent, responseEvent] = events[kind];
      const cards = () => [...container.querySelectorAll('.approval-card')].map((card) => card.getAttribute('data-approval-id'));
      expect(cards()).toEqual(['cont-1', 'cont-2']);

      send(requestEvent, request[kind](1));
      await settle();
      send(requestEvent, request[kind](2));
      await settle();
      expect(container.querySelector('.approval-dialog')).not.toBeNull();
      expect(cards()).toEqual(['cont-2']);

      // Answered elsewhere: the dialog goes, and its card stays away while the host still lists it.
      await act(async () => send(responseEvent, { id: request[kind](1).approvalId, approved: true }));
      await settle();
      expect(container.querySelector('.approval-dialog')).toBeNull();
      expect(cards()).toEqual(['cont-2']);
      pending = [{ ...view, approvalId: 'cont-2' }];
      await act(async () => area.approvals.refresh());
      await settle();
      expect(cards()).toEqual(['cont-2']);
      area.approvals.stop();
    },
  );
});

describe('approval card', () => {
  it('shows only the expiry line for an approval this page is not waiting on', async () => {
    const { area } = fakeArea();
    const { container } = await render(<ApprovalRequestCard view={view} area={area} />);
    expect(container.textContent).toContain('This request is no longer resolvable from here');
    expect(container.querySelector('[data-testid="approval-approve-once"]')).toBeNull();
    expect(container.textContent).toContain('local/run_command');
    expect(container.textContent).toContain('shell · local/run_command · /usr/bin/Git status');
    expect(container.textContent).toContain('The task is paused until you decide.');
  });

  it.each([
    ['release-notes', { commandRules: [{ program: 'node', skillSlug: 'release-notes' }] }, 'Task lease: "node" runs of the skill release-notes'],
    [undefined, null, 'Task lease: this command'],
  ])('scopes a skill run\'s task lease to its skill (%s)', async (skillSlug, predicates, label) => {
    const skillView: ContinuationView = {
      ...view,
      requestedCapability: { ...view.requestedCapability, route: 'skill', command: 'node build.mjs', ...(skillSlug ? { skillSlug } : {}) },
    };
    const { area, send, invoke } = fakeArea({ list_pending_approvals: () => [skillView], grant_capability_lease: () => ({ leaseId: 'l-1' }) });
    await area.approvals.start();
    send(kShellRequestEvent, { approvalId: 'shell-1', command: 'node build.mjs', timeoutSecs: 30, threadId: 'c1', continuationId: 'cont-1' });
    await settle();
    const { container } = await render(<ApprovalRequestCard view={skillView} area={area} />);
    expect(container.querySelector('[data-testid="approval-once-only"]') !== null).toBe(predicates === null);
    await click(button(container, 'Approve for this task…'));
    await click(button(container, 'Grant & approve'));
    const grants = invoke.mock.calls.filter(([command]) => command === 'grant_capability_lease');
    if (predicates === null) expect(grants).toEqual([]);
    else expect(grants.at(-1)?.[1]).toMatchObject({ label, predicates });
    area.approvals.stop();
  });

  it('approves once even when the task lease cannot be granted', async () => {
    const { area, emitted, send, invoke } = fakeArea({
      list_pending_approvals: () => [view],
      grant_capability_lease: () => {
        throw 'lease store unavailable';
      },
    });
    await area.approvals.start();
    send(kShellRequestEvent, { approvalId: 'shell-1', command: 'git status', timeoutSecs: 30, threadId: 'c1', continuationId: 'cont-1' });
    await settle();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = await render(<ApprovalRequestCard view={view} area={area} />);
    await click(button(container, 'Approve for this task…'));
    await click(button(container, 'Grant & approve'));
    expect(invoke).toHaveBeenCalledWith('grant_capability_lease', {
      conversationId: 'c1',
      label: 'Task lease: "git" commands',
      durationSecs: 14_400,
      predicates: { commandRules: [{ program: 'git' }] },
      budgets: { maxCalls: 100, maxSpendMicros: null, asset: null },
    });
    expect(error).toHaveBeenCalledWith('[ApprovalRequestCard] Failed to grant task lease; approving once:', 'lease store unavailable');
    expect(emitted.at(-1)?.payload).toEqual({ id: 'shell-1', approved: true, skipped: false, connectionId: null });
    area.approvals.stop();
  });
});

describe('gateway prompt', () => {
  const accounts: ConnectedAccount[] = [
    { id: 'a', providerSlug: 'Google', email: 'me@example.org', isDefault: false, isValid: true },
    { id: 'b', providerSlug: 'google', providerUserId: 'u-2', isDefault: false, isValid: true },
    { id: 'c', providerSlug: 'google', email: 'old@example.org', isDefault: false, isValid: false },
  ];

  it('asks for an account before approving and shows every parameter on request', async () => {
    const { area, emitted, send } = fakeArea();
    area.accounts = {
      providerForPublisher: async () => ({ slug: 'google', displayName: 'Google' }),
      connectedAccounts: async () => accounts,
      rememberedAccount: async () => null,
      rememberAccount: vi.fn(async () => {}),
    };
    const { container } = await render(<GatewayToolApproval area={area} />);
    await settle();
    send(kGatewayRequestEvent, {
      approvalId: 'gateway-1',
      publisherSlug: 'gmail',
      toolName: 'send_email',
      args: { subject: 'Hi', body: 'Hello', cc: 'x@example.org', to: 'boss@example.org' },
      threadId: 'c1',
      isDestructive: true,
      operationClass: 'high-risk',
    });
    await settle();
    await settle();
    expect(container.textContent).toContain('⚠️ Confirm Destructive Operation');
    expect(container.textContent).toContain('2 Google accounts are connected and no default is set.');
    const approve = container.querySelector<HTMLButtonElement>('[data-testid="approval-approve-once"]')!;
    expect(approve.textContent).toBe('Choose account');
    expect(approve.disabled).toBe(true);
    expect(container.textContent).not.toContain('boss@example.org');

    await click(button(container, 'Show all parameters'));
    expect(container.querySelector('pre')?.textContent).toContain('"to": "boss@example.org"');

    const radios = container.querySelectorAll<HTMLInputElement>('input[type="radio"]');
    await click(radios[1]!);
    expect(area.accounts.rememberAccount).toHaveBeenCalledWith('c1', 'google', 'b');
    expect(approve.textContent).toBe('Approve & send from u-2');
    await click(approve);
    expect(emitted.at(-1)).toEqual({
      event: kGatewayResponseEvent,
      payload: { id: 'gateway-1', approved: true, skipped: false, connectionId: 'b' },
    });
    expect(container.textContent).not.toContain('Confirm Destructive Operation');
  });
});

describe('shell prompt', () => {
  it("grants a skill run's task lease for that skill only and offers it no toolchain", async () => {
    const { area, invoke, emitted, send } = fakeArea({
      propose_capability_bundle: () => ({ predicates: { commandRules: [{ program: 'sh' }, { program: 'git' }] } }),
      grant_capability_lease: () => ({}),
    });
    const { container } = await render(<ShellApproval area={area} />);
    await settle();
    send(kShellRequestEvent, {
      approvalId: 'shell-1',
      command: '/s> A="1" "sh" "run.sh"',
      leaseCommand: 'sh run.sh',
      timeoutSecs: 30,
      threadId: 'c1',
      continuationId: 'cont-1',
      skillSlug: 'demo',
    });
    await settle();
    await settle();
    expect(container.textContent).toContain('/s> A="1" "sh" "run.sh"');
    expect(container.querySelector('input[type="checkbox"]')).toBeNull();
    await click(button(container, 'Approve for this task…'));
    await click(button(container, 'Grant & approve'));
    expect(invoke).toHaveBeenCalledWith(
      'grant_capability_lease',
      expect.objectContaining({
        label: 'Task lease: "sh" runs of the skill demo',
        predicates: { commandRules: [{ program: 'sh', skillSlug: 'demo' }] },
      }),
    );
    expect(emitted.at(-1)?.payload).toEqual({ id: 'shell-1', approved: true, skipped: false });
  });
});

describe('where a shell command runs', () => {
  it.each([
    ['a folder', '/home/u/proj', 'Runs in /home/u/proj'],
    ['the home folder', null, 'Runs in your home folder'],
    ['a skill run', undefined, null],
  ])('shows %s', async (_name, folder, shown) => {
    const { area, send } = fakeArea({});
    const { container } = await render(<ShellApproval area={area} />);
    await settle();
    send(kShellRequestEvent, { approvalId: 'shell-9', command: 'pwd', timeoutSecs: 30, threadId: 'c1', ...(folder === undefined ? {} : { folder }) });
    await settle();
    await settle();
    expect(container.querySelector('[data-testid="shell-approval-folder"]')?.textContent ?? null).toBe(shown);
    // Approve once leads and Stop task reads as the danger.
    expect(button(container, 'Approve once').className).toContain('btn-primary');
    expect(button(container, 'Stop task').className).toContain('btn-danger');
  });
});

describe('capability lease panel', () => {
  it('revokes a live lease and shows it revoked; an expired one has no revoke button', async () => {
    const leases = [
      {
        id: 'l1',
        conversationId: 'c1',
        label: 'Task lease: "git" commands',
        createdAt: '2026-03-01T10:00:00.000Z',
        expiresAt: '2999-01-01T00:00:00.000Z',
        revoked: false,
        predicates: { commandRules: [{ program: 'git' }] },
        budgets: { maxCalls: 10, callsUsed: 2 },
      },
      {
        id: 'l2',
        conversationId: 'c1',
        label: 'Old',
        createdAt: '2026-03-01T10:00:00.000Z',
        expiresAt: '2020-01-01T00:00:00.000Z',
        revoked: false,
        predicates: {},
        budgets: {},
      },
    ];
    const { area, invoke } = fakeArea({
      list_capability_leases: () => leases.map((lease) => ({ ...lease })),
      list_authorization_audit: () => [{ event: 'lease_used', publisherSlug: 'local', toolName: 'git', createdAt: '2026-03-01T10:00:00.000Z' }],
      revoke_capability_lease: (args) => {
        const lease = leases.find((candidate) => candidate.id === args.leaseId)!;
        lease.revoked = true;
        return true;
      },
    });
    const { container } = await render(<CapabilityLeasePanel invoke={area.invoke} conversationId="c1" />);
    await settle();
    const badges = () => [...container.querySelectorAll('[data-testid="capability-lease-badge"]')].map((badge) => badge.textContent);
    expect(badges()).toEqual(['active', 'expired']);
    expect(container.querySelectorAll('[data-testid="capability-lease-revoke"]')).toHaveLength(1);
    expect(container.textContent).toContain('2/10 calls used');
    expect(container.textContent).toContain('Ran under lease — local/git');
    await click(container.querySelector<HTMLButtonElement>('[data-testid="capability-lease-revoke"]')!);
    expect(invoke).toHaveBeenCalledWith('revoke_capability_lease', { leaseId: 'l1' });
    expect(badges()).toEqual(['revoked', 'expired']);
    expect(container.querySelectorAll('[data-testid="capability-lease-revoke"]')).toHaveLength(0);
  });

  it('shows empty sections when loading fails', async () => {
    const { area } = fakeArea();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = await render(<CapabilityLeasePanel invoke={area.invoke} conversationId="c1" />);
    await settle();
    expect(container.textContent).toContain('No capability leases for this task.');
    expect(container.textContent).toContain('No authorization events recorded for this task yet.');
    expect(error).toHaveBeenCalledWith('[CapabilityLeasePanel] Failed to load leases:', expect.anything());
  });
});

describe('standing-policy editor', () => {
  it('refuses a policy with only exclusions and shows a command error under the form', async () => {
    const { area, invoke } = fakeArea({
      list_standing_policies: () => [],
      create_standing_policy: () => {
        throw 'A standing policy needs a positive lease duration.';
      },
    });
    const { container } = await render(<StandingPolicyEditor invoke={area.invoke} profileId="p1" />);
    await settle();
    const label = container.querySelector<HTMLInputElement>('input[placeholder="e.g. Unattended coding tasks"]')!;
    const excluded = container.querySelector<HTMLInputElement>('input[placeholder="rm, curl"]')!;
    await type(label, 'Coding');
    await type(excluded, 'rm');
    await click(button(container, 'Create policy'));
    expect(container.querySelector('.form-error')?.textContent).toBe('Add at least one command, host, or publisher to pre-authorize.');
    expect(invoke).not.toHaveBeenCalledWith('create_standing_policy', expect.anything());

    await type(container.querySelector<HTMLInputElement>('input[placeholder="cargo, pnpm, npm, node, git"]')!, 'Git');
    await click(button(container, 'Create policy'));
    expect(invoke).toHaveBeenCalledWith('create_standing_policy', {
      profileId: 'p1',
      input: expect.objectContaining({ label: 'Coding', predicates: expect.objectContaining({ commandRules: [{ program: 'git' }] }) }),
    });
    expect(container.querySelector('.form-error')?.textContent).toBe('A standing policy needs a positive lease duration.');
    expect(label.value).toBe('Coding');
  });
});
