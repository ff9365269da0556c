import { describe, expect, it } from 'vitest';
import {
  auditText,
  commandProgram,
  elapsedText,
  grantBudgets,
  kDefaultPolicyForm,
  leaseBadge,
  leaseUseLine,
  parametersLine,
  policyFormFrom,
  policyInputFromForm,
  policyInputProblem,
  policyLimitsLine,
  predicatesSummary,
  proposalForCapability,
  proposalForGatewayRequest,
  readsOutsideContent,
  shellDialogProposal,
  taskStatusLine,
  type CapabilityLease,
  type ContinuationView,
  type RequestedCapability,
  type StandingPolicy,
} from './approvalModel';

const created = '2026-03-01T10:00:00.000Z';
const kToolchain = [{ program: 'git' }, { program: 'npm' }];
const at = (seconds: number) => Date.parse(created) + seconds * 1000;

describe('elapsed text', () => {
  it.each([
    ['not a time', 10, ''],
    [created, -30, '0s'],
    [created, 59, '59s'],
    [created, 60, '1m 0s'],
    [created, 3599, '59m 59s'],
    [created, 3600, '1h 0m'],
    [created, 3 * 3600 + 5 * 60 + 59, '3h 5m'],
  ])('%s after %ss reads %j', (createdAt, seconds, text) => {
    expect(elapsedText(createdAt, at(seconds))).toBe(text);
  });
});

describe('grant budgets from the limits form', () => {
  it.each([
    ['0', '', 1, null],
    ['', '', 1, null],
    ['250000', '', 100_000, null],
    ['7.9', '', 7, null],
    ['abc', '', 100_000, null],
    ['100', '0.5', 100, 500_000],
    ['100', '0', 100, null],
    ['100', '-2', 100, null],
    ['100', '0.0000015', 100, 2],
  ])('calls %j spend %j', (calls, spend, maxCalls, maxSpendMicros) => {
    expect(grantBudgets(calls, spend)).toEqual({ maxCalls, maxSpendMicros, asset: null });
  });
});

function capability(overrides: Partial<RequestedCapability>): RequestedCapability {
  return {
    route: 'gateway',
    publisherSlug: 'github',
    toolName: 'create_issue',
    operationClass: 'unclassified',
    description: '',
    isDestructive: false,
    ...overrides,
  };
}

describe('the lease a card proposes', () => {
  it.each([
    [{ route: 'shell', command: '  /USR/bin/Git push origin main' }, { commandRules: [{ program: 'git' }] }, '"git" commands'],
    // A skill's prompt never grants a rule for shell lines: without its slug, nothing.
    [{ route: 'skill', command: 'C:\\Tools\\Node.EXE x.js' }, null, 'this command'],
    [{ route: 'shell' }, null, 'this command'],
    [{ route: 'shell', command: '   ' }, null, 'this command'],
    [{ route: 'web', host: 'example.org' }, { networkHosts: ['example.org'] }, 'web access to example.org'],
    [{ route: 'web' }, null, 'this web fetch'],
    [
      { route: 'mcp', operationClass: 'high-risk', target: 'acme/repo' },
      { publisherOps: [{ publisherSlug: 'github', allowHighRisk: true, target: 'acme/repo' }] },
      'github operations',
    ],
    [
      { route: 'gateway' },
      { publisherOps: [{ publisherSlug: 'github', allowHighRisk: false, target: null }] },
      'github operations',
    ],
  ])('%j', (overrides, predicates, summary) => {
    expect(proposalForCapability(capability(overrides))).toEqual({ predicates, summary });
  });

  it('a skill run with its slug leases that skill\'s runs of the program only', () => {
    expect(proposalForCapability(capability({ route: 'skill', command: 'C:\\Tools\\Node.EXE x.js' }), 'deploy')).toEqual({
      predicates: { commandRules: [{ program: 'node.exe', skillSlug: 'deploy' }] },
      summary: '"node.exe" runs of the skill deploy',
    });
    // The slug means nothing for a shell line.
    expect(proposalForCapability(capability({ route: 'shell', command: 'git status' }), 'deploy').predicates).toEqual({
      commandRules: [{ program: 'git' }],
    });
  });

  it.each([
    ['a shell line in the toolchain, whole toolchain', 'git push', undefined, true, { commandRules: kToolchain }, 'coding toolchain commands (git, npm)', true],
    ['a shell line in the toolchain, just its program', 'git push', undefined, false, { commandRules: [{ program: 'git' }] }, '"git" commands', true],
    ['a skill run of a toolchain program', 'npm test', 'deploy', true, { commandRules: [{ program: 'npm', skillSlug: 'deploy' }] }, '"npm" runs of the skill deploy', false],
    ['a line without a program', '  ', undefined, true, null, 'this command', false],
  ])('the shell dialog proposes for %s', (_name, command, skillSlug, whole, predicates, summary, inToolchain) => {
    expect(shellDialogProposal(command, skillSlug, kToolchain, whole)).toMatchObject({ predicates, summary, inToolchain });
  });

  it('the gateway prompt leases a web fetch by its URL host, else the publisher', () => {
    const base = { publisherSlug: 'tavro', operationClass: 'high-risk' };
    expect(proposalForGatewayRequest({ ...base, toolName: 'web_fetch', args: { url: 'https://Docs.Example.org/a' } })).toEqual({
      predicates: { networkHosts: ['docs.example.org'] },
      summary: 'web access to docs.example.org',
    });
    expect(
      proposalForGatewayRequest({ ...base, toolName: 'web_fetch', args: { url: 'not a url', connection_id: 'c1' } }),
    ).toEqual({
      predicates: { publisherOps: [{ publisherSlug: 'tavro', allowHighRisk: true, target: 'c1' }] },
      summary: 'tavro operations',
    });
    expect(proposalForGatewayRequest({ ...base, toolName: 'send', operationClass: 'trusted-read', args: { connection_id: 4 } }))
      .toEqual({
        predicates: { publisherOps: [{ publisherSlug: 'tavro', allowHighRisk: false, target: null }] },
        summary: 'tavro operations',
      });
  });

  it('takes the program from the first word only', () => {
    expect(commandProgram('npm run build && rm -rf /')).toBe('npm');
  });
});

function view(overrides: Partial<ContinuationView>): ContinuationView {
  return {
    approvalId: 'a1',
    taskId: 'c1',
    blockedScope: 'branch',
    state: 'pending',
    taskState: 'running_with_blocked_actions',
    requestedCapability: capability({}),
    createdAt: created,
    expiresAt: created,
    ...overrides,
  };
}

describe('task status line', () => {
  it.each([
    [[], 'waiting_for_approval', null],
    [[view({})], undefined, '1 action blocked'],
    [[view({}), view({ approvalId: 'a2' })], 'running', '2 actions blocked'],
    [[view({ blockedScope: 'linear' })], undefined, 'Waiting for approval'],
    [[view({ blockedScope: 'linear' })], 'running_with_blocked_actions', '1 action blocked'],
    [[view({})], 'waiting_for_approval', 'Waiting for approval'],
  ] as const)('%#', (pending, state, line) => {
    expect(taskStatusLine([...pending], state)).toBe(line);
  });
});

describe('gateway prompt texts', () => {
  it('shows three visible members, texts cut at 50', () => {
    const long = 'x'.repeat(51);
    expect(parametersLine({ _hidden: 1, a: long, b: { n: 1 }, c: 'x'.repeat(50), d: 'never' })).toBe(
      `a: ${'x'.repeat(50)}..., b: {"n":1}, c: ${'x'.repeat(50)}`,
    );
    expect(parametersLine({ _only: true })).toBe('No parameters');
  });

  it.each([
    ['Web_Fetch', true],
    ['deep_search_v2', true],
    ['crawler', true],
    ['send_email', false],
  ])('%s reads outside content: %s', (tool, outside) => {
    expect(readsOutsideContent(tool)).toBe(outside);
  });
});

describe('summaries', () => {
  it.each([
    [{}, 'no predicates'],
    [
      {
        commandRules: [{ program: 'git' }, { program: 'npm' }],
        networkHosts: ['a.org'],
        publisherOps: [
          { publisherSlug: 'gh', allowHighRisk: true, target: 'o/r' },
          { publisherSlug: 'mail', allowHighRisk: false, target: null },
        ],
        exclusions: [{ program: 'rm' }, { host: 'x' }],
      },
      'commands: git, npm · hosts: a.org · publishers: gh (o/r) incl. high-risk, mail · 2 exclusion(s)',
    ],
  ])('%#', (predicates, text) => {
    expect(predicatesSummary(predicates)).toBe(text);
  });

  const lease = (overrides: Partial<CapabilityLease>): CapabilityLease => ({
    id: 'l1',
    conversationId: 'c1',
    label: 'Task lease',
    createdAt: created,
    expiresAt: '2026-03-01T12:00:00.000Z',
    revoked: false,
    predicates: {},
    budgets: {},
    ...overrides,
  });

  it.each([
    [lease({}), at(60), 'active'],
    [lease({}), Date.parse('2026-03-01T12:00:00.000Z'), 'expired'],
    [lease({ revoked: true }), at(60), 'revoked'],
  ])('badge %#', (value, now, badge) => {
    expect(leaseBadge(value, now)).toBe(badge);
  });

  it('writes the use line without a call limit and with spend', () => {
    const line = leaseUseLine(
      lease({ budgets: { callsUsed: 3, maxSpendMicros: 2_000_000, spendUsedMicros: 500_000, asset: 'USDC' } }),
    );
    expect(line.startsWith('3 calls used · 0.5/2 USDC spent · expires ')).toBe(true);
    expect(leaseUseLine(lease({ budgets: { maxCalls: 10 } })).startsWith('0/10 calls used · expires ')).toBe(true);
  });

  it.each([
    [{ event: 'lease_used', publisherSlug: 'gh', toolName: 'list', createdAt: created }, 'Ran under lease — gh/list'],
    [{ event: 'approval_expired', publisherSlug: 'gh', createdAt: created }, 'Approval expired'],
    [{ event: 'lease_denied', detail: 'rm', publisherSlug: null, toolName: null, createdAt: created }, 'Denied by lease exclusion (rm)'],
    [{ event: 'something_new', createdAt: created }, 'something_new'],
    [{ event: 'toString', createdAt: created }, 'toString'],
  ])('history line %#', (entry, text) => {
    expect(auditText(entry)).toBe(text);
  });
});

describe('the standing-policy form', () => {
  it('splits, trims and lower-cases the list fields', () => {
    const input = policyInputFromForm({
      ...kDefaultPolicyForm,
      label: '  Coding ',
      programs: ' Cargo, ,PNPM\ngit ',
      hosts: 'Registry.npmjs.org',
      excluded: 'RM,curl',
      publishers: [
        { publisherSlug: ' github ', target: '  ', allowHighRisk: true },
        { publisherSlug: '   ', target: 'x', allowHighRisk: false },
      ],
    });
    expect(input).toEqual({
      label: 'Coding',
      enabled: true,
      maxDurationSecs: 14_400,
      predicates: {
        commandRules: [{ program: 'cargo' }, { program: 'pnpm' }, { program: 'git' }],
        networkHosts: ['registry.npmjs.org'],
        publisherOps: [{ publisherSlug: 'github', allowHighRisk: true, target: null }],
        exclusions: [{ program: 'rm' }, { program: 'curl' }],
      },
      budgets: { maxCalls: 500, maxSpendMicros: null, asset: null },
    });
  });

  it.each([
    [{ durationHours: 0.1 }, 360, { maxCalls: 500, maxSpendMicros: null, asset: null }],
    [{ durationHours: 0 }, 1, { maxCalls: 500, maxSpendMicros: null, asset: null }],
    [{ maxCalls: 0 }, 14_400, { maxCalls: null, maxSpendMicros: null, asset: null }],
    [{ maxSpend: 0, asset: 'USDC' }, 14_400, { maxCalls: 500, maxSpendMicros: null, asset: null }],
    [{ maxSpend: 1.5, asset: ' USDC ' }, 14_400, { maxCalls: 500, maxSpendMicros: 1_500_000, asset: 'USDC' }],
    [{ maxSpend: 1.5, asset: '  ' }, 14_400, { maxCalls: 500, maxSpendMicros: 1_500_000, asset: null }],
  ])('%j', (change, seconds, budgets) => {
    const input = policyInputFromForm({ ...kDefaultPolicyForm, ...change });
    expect(input.maxDurationSecs).toBe(seconds);
    expect(input.budgets).toEqual(budgets);
  });

  it.each([
    [{}, 'A policy needs a label.'],
    [{ label: 'x', excluded: 'rm' }, 'Add at least one command, host, or publisher to pre-authorize.'],
    [{ label: 'x', hosts: 'a.org' }, null],
    [{ label: 'x', publishers: [{ publisherSlug: 'gh', target: '', allowHighRisk: false }] }, null],
  ])('problem of %j', (change, problem) => {
    expect(policyInputProblem(policyInputFromForm({ ...kDefaultPolicyForm, ...change }))).toBe(problem);
  });

  const policy: StandingPolicy = {
    id: 'p1',
    label: 'Coding',
    enabled: false,
    maxDurationSecs: 5400,
    predicates: {
      commandRules: [{ program: 'git' }, { program: 'npm' }],
      publisherOps: [{ publisherSlug: 'gh', allowHighRisk: true, target: null }],
      exclusions: [{ program: 'rm' }, { host: 'evil.org' }],
    },
    budgets: { maxSpendMicros: 2_500_000, asset: 'USDC' },
  };

  it('fills the form from a stored policy', () => {
    expect(policyFormFrom(policy)).toEqual({
      label: 'Coding',
      enabled: false,
      durationHours: 1.5,
      maxCalls: 0,
      programs: 'git, npm',
      hosts: '',
      publishers: [{ publisherSlug: 'gh', target: '', allowHighRisk: true }],
      excluded: 'rm',
      maxSpend: 2.5,
      asset: 'USDC',
    });
  });

  it('writes the limits line', () => {
    expect(policyLimitsLine(policy)).toBe('unmetered calls · 2.5 USDC max spend · 1.5h lease');
    expect(policyLimitsLine({ ...policy, maxDurationSecs: 1000, budgets: { maxCalls: 7 } })).toBe('7 calls · 0.3h lease');
  });
});
