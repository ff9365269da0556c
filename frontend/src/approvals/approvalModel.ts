// The records the approval screens read from the gate, and the pure conversions between them and
// what the screens show or send. Nothing here talks to the backend.

export type ContinuationScope = 'linear' | 'branch';
export type TaskExecutionState =
  | 'running'
  | 'running_with_blocked_actions'
  | 'waiting_for_approval'
  | 'approval_denied'
  | 'approval_expired'
  | 'action_skipped';

export interface RequestedCapability {
  route: string;
  publisherSlug: string;
  toolName: string;
  operationClass: string;
  description: string;
  isDestructive: boolean;
  command?: string;
  host?: string;
  target?: string;
  binding?: string;
  // Route skill: the skill the run belongs to.
  skillSlug?: string;
}

export interface ContinuationView {
  approvalId: string;
  taskId: string;
  blockedScope: ContinuationScope;
  state: string;
  taskState: TaskExecutionState;
  requestedCapability: RequestedCapability;
  createdAt: string;
  expiresAt: string;
  resolvedAt?: string;
}

export interface ResolutionSummary {
  unresolved: number;
  approved: number;
  denied: number;
  skipped: number;
  expired: number;
}

export interface TaskStateSnapshot {
  conversationId: string;
  state: TaskExecutionState;
  summary: ResolutionSummary;
}

// With `skillSlug` the rule covers only that skill's runs: what a skill's prompt grants.
export interface CommandRule {
  program: string;
  skillSlug?: string;
}
export interface PublisherRule {
  publisherSlug: string;
  allowHighRisk: boolean;
  target: string | null;
}
export interface Exclusion {
  route?: string | null;
  publisherSlug?: string | null;
  toolName?: string | null;
  host?: string | null;
  program?: string | null;
}
export interface LeasePredicates {
  commandRules?: CommandRule[];
  networkHosts?: string[];
  publisherOps?: PublisherRule[];
  exclusions?: Exclusion[];
}
export interface LeaseBudgets {
  maxCalls?: number | null;
  callsUsed?: number;
  maxSpendMicros?: number | null;
  spendUsedMicros?: number;
  asset?: string | null;
}
export interface CapabilityLease {
  id: string;
  conversationId: string;
  label: string;
  createdAt: string;
  expiresAt: string;
  revoked: boolean;
  predicates: LeasePredicates;
  budgets: LeaseBudgets;
}
export interface StandingPolicy {
  id: string;
  label: string;
  enabled: boolean;
  maxDurationSecs: number;
  predicates: LeasePredicates;
  budgets: LeaseBudgets;
}
export interface StandingPolicyInput {
  label: string;
  enabled: boolean;
  maxDurationSecs: number;
  predicates: {
    commandRules: CommandRule[];
    networkHosts: string[];
    publisherOps: PublisherRule[];
    exclusions: CommandRule[];
  };
  budgets: { maxCalls: number | null; maxSpendMicros: number | null; asset: string | null };
}
// The gate writes its audit entries with null members left out.
export interface AuditEntry {
  event: string;
  publisherSlug?: string | null;
  toolName?: string | null;
  detail?: string | null;
  createdAt: string;
}

export const kSessionWithoutConversation = 'session-without-conversation';

// "pending for {elapsed}"; empty when the creation time cannot be read.
export function elapsedText(createdAt: string, nowMs: number): string {
  const created = Date.parse(createdAt);
  if (Number.isNaN(created)) return '';
  const seconds = Math.max(0, Math.floor((nowMs - created) / 1000));
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
}

// The program a lease on a command line covers: its first word, without folders, lower-cased.
export function commandProgram(command: string | undefined | null): string | null {
  const first = (command ?? '').trim().split(/\s+/)[0] ?? '';
  const name = first.slice(Math.max(first.lastIndexOf('/'), first.lastIndexOf('\\')) + 1).toLowerCase();
  return name === '' ? null : name;
}

export interface LeaseProposal {
  // Null when no lease can be proposed; approving for the task then approves once.
  predicates: LeasePredicates | null;
  summary: string;
}

export function leaseLabel(summary: string): string {
  return `Task lease: ${summary}`;
}

// A skill's prompt grants only runs of that skill: without its slug it grants nothing (approving
// for the task approves once), so a skill approval never turns into a rule for shell lines.
export function commandProposal(command: string | undefined | null, skillSlug?: string | null): LeaseProposal {
  const program = commandProgram(command);
  if (program === null || skillSlug === null) return { predicates: null, summary: 'this command' };
  if (skillSlug === undefined) return { predicates: { commandRules: [{ program }] }, summary: `"${program}" commands` };
  return {
    predicates: { commandRules: [{ program, skillSlug }] },
    summary: `"${program}" runs of the skill ${skillSlug}`,
  };
}

// The shell dialog's proposal for a shell line, or for a skill run when `skillSlug` is given. The
// whole coding toolchain is offered only for a shell line whose program is in it.
export function shellDialogProposal(
  leaseCommand: string,
  skillSlug: string | undefined,
  toolchain: CommandRule[],
  wholeToolchain: boolean,
): LeaseProposal & { program: string | null; inToolchain: boolean } {
  const program = commandProgram(leaseCommand);
  const programs = toolchain.map((rule) => rule.program);
  const inToolchain = skillSlug === undefined && program !== null && programs.includes(program);
  if (inToolchain && wholeToolchain) {
    const summary = `coding toolchain commands (${programs.join(', ')})`;
    return { predicates: { commandRules: toolchain }, summary, program, inToolchain };
  }
  return { ...commandProposal(leaseCommand, skillSlug), program, inToolchain };
}

export function proposalForCapability(capability: RequestedCapability, skillSlug?: string | null): LeaseProposal {
  if (capability.route === 'shell') return commandProposal(capability.command);
  if (capability.route === 'skill') return commandProposal(capability.command, skillSlug ?? null);
  if (capability.route === 'web') {
    const host = capability.host;
    return host === undefined || host === ''
      ? { predicates: null, summary: 'this web fetch' }
      : { predicates: { networkHosts: [host] }, summary: `web access to ${host}` };
  }
  return publisherProposal(capability.publisherSlug, capability.operationClass, capability.target ?? null);
}

function publisherProposal(publisherSlug: string, operationClass: string, target: string | null): LeaseProposal {
  return {
    predicates: {
      publisherOps: [{ publisherSlug, allowHighRisk: operationClass === 'high-risk', target }],
    },
    summary: `${publisherSlug} operations`,
  };
}

// The gateway dialog's rule: a web fetch with a readable URL host leases that host.
export function proposalForGatewayRequest(request: {
  publisherSlug: string;
  toolName: string;
  operationClass: string;
  args: Record<string, unknown>;
}): LeaseProposal {
  if (request.toolName === 'web_fetch' && typeof request.args.url === 'string') {
    try {
      const host = new URL(request.args.url).hostname;
      if (host !== '') return { predicates: { networkHosts: [host] }, summary: `web access to ${host}` };
    } catch {
      // Not a URL: the publisher rule below.
    }
  }
  const target = typeof request.args.connection_id === 'string' ? request.args.connection_id : null;
  return publisherProposal(request.publisherSlug, request.operationClass, target);
}

export const kLeaseHourChoices = [1, 4, 8, 24] as const;

export interface GrantBudgets {
  maxCalls: number;
  maxSpendMicros: number | null;
  asset: null;
}

// The "approve for this task" form's fields as typed (empty text counts as 0 for max calls).
export function grantBudgets(maxCallsText: string, maxSpendText: string): GrantBudgets {
  const calls = maxCallsText.trim() === '' ? 0 : Number(maxCallsText);
  const maxCalls = Number.isFinite(calls) ? Math.min(100_000, Math.max(1, Math.floor(calls))) : 100_000;
  const spend = maxSpendText.trim() === '' ? Number.NaN : Number(maxSpendText);
  const maxSpendMicros = Number.isFinite(spend) && spend > 0 ? Math.round(spend * 1_000_000) : null;
  return { maxCalls, maxSpendMicros, asset: null };
}

export function taskStatusLine(pending: ContinuationView[], taskState: TaskExecutionState | undefined): string | null {
  if (pending.length === 0) return null;
  const count = pending.length === 1 ? '1 action blocked' : `${pending.length} actions blocked`;
  if (taskState === 'running_with_blocked_actions') return count;
  if (taskState === 'waiting_for_approval' || pending.some((view) => view.blockedScope === 'linear')) {
    return 'Waiting for approval';
  }
  return count;
}

// The gateway dialog's parameter line: at most three visible members, long texts cut.
export function parametersLine(args: Record<string, unknown>): string {
  const shown = Object.entries(args)
    .filter(([name]) => !name.startsWith('_'))
    .slice(0, 3)
    .map(([name, value]) => {
      const text =
        typeof value === 'string' ? (value.length > 50 ? `${value.slice(0, 50)}...` : value) : JSON.stringify(value);
      return `${name}: ${text}`;
    });
  return shown.length === 0 ? 'No parameters' : shown.join(', ');
}

// Every member in full, for the person who wants to see what the first three leave out.
export function allParameters(args: Record<string, unknown>): Array<{ name: string; value: string }> {
  return Object.entries(args).map(([name, value]) => ({ name, value: JSON.stringify(value) ?? 'undefined' }));
}

export function triggeredByText(message: string): string {
  return message.length > 120 ? `${message.slice(0, 120)}…` : message;
}

const kOutsideContentTools = ['web_fetch', 'fetch_url', 'scrape', 'browse', 'crawl', 'search'];
export function readsOutsideContent(toolName: string | null): boolean {
  if (toolName === null) return false;
  const lower = toolName.toLowerCase();
  return kOutsideContentTools.some((part) => lower.includes(part));
}

export function unitsFromMicros(micros: number): string {
  return String(micros / 1_000_000);
}

export function predicatesSummary(predicates: LeasePredicates): string {
  const parts: string[] = [];
  const programs = predicates.commandRules ?? [];
  const hosts = predicates.networkHosts ?? [];
  const publishers = predicates.publisherOps ?? [];
  const exclusions = predicates.exclusions ?? [];
  if (programs.length > 0) parts.push(`commands: ${programs.map((rule) => rule.program).join(', ')}`);
  if (hosts.length > 0) parts.push(`hosts: ${hosts.join(', ')}`);
  if (publishers.length > 0) {
    const entries = publishers.map(
      (rule) =>
        `${rule.publisherSlug}${rule.target ? ` (${rule.target})` : ''}${rule.allowHighRisk ? ' incl. high-risk' : ''}`,
    );
    parts.push(`publishers: ${entries.join(', ')}`);
  }
  if (exclusions.length > 0) parts.push(`${exclusions.length} exclusion(s)`);
  return parts.length === 0 ? 'no predicates' : parts.join(' · ');
}

export type LeaseBadge = 'revoked' | 'expired' | 'active';
export function leaseBadge(lease: CapabilityLease, nowMs: number): LeaseBadge {
  if (lease.revoked) return 'revoked';
  const expires = Date.parse(lease.expiresAt);
  return expires <= nowMs ? 'expired' : 'active';
}

export function localDateTime(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : new Date(time).toLocaleString();
}

export function leaseUseLine(lease: CapabilityLease): string {
  const budgets = lease.budgets ?? {};
  const used = budgets.callsUsed ?? 0;
  let line = budgets.maxCalls == null ? `${used} calls used` : `${used}/${budgets.maxCalls} calls used`;
  if (budgets.maxSpendMicros != null) {
    line += ` · ${unitsFromMicros(budgets.spendUsedMicros ?? 0)}/${unitsFromMicros(budgets.maxSpendMicros)} ${budgets.asset ?? ''} spent`;
  }
  return `${line} · expires ${localDateTime(lease.expiresAt)}`;
}

const kAuditLabels: Record<string, string> = {
  lease_granted: 'Lease granted',
  lease_auto_granted: 'Lease auto-granted from policy',
  lease_used: 'Ran under lease',
  lease_denied: 'Denied by lease exclusion',
  lease_expired: 'Lease expired',
  lease_revoked: 'Lease revoked',
  approval_requested: 'Approval requested',
  approval_approved: 'Approved',
  approval_denied: 'Denied',
  approval_skipped: 'Skipped',
  approval_expired: 'Approval expired',
  decision_granted: 'Session grant stored',
  decision_denied: 'Session denial stored',
};

export function auditText(entry: AuditEntry): string {
  let text = Object.hasOwn(kAuditLabels, entry.event) ? kAuditLabels[entry.event]! : entry.event;
  if (entry.publisherSlug && entry.toolName) text += ` — ${entry.publisherSlug}/${entry.toolName}`;
  if (entry.detail) text += ` (${entry.detail})`;
  return text;
}

// ---- The standing-policy form ----

export interface PublisherRow {
  publisherSlug: string;
  target: string;
  allowHighRisk: boolean;
}

export interface PolicyForm {
  label: string;
  enabled: boolean;
  durationHours: number;
  maxCalls: number;
  programs: string;
  hosts: string;
  publishers: PublisherRow[];
  excluded: string;
  maxSpend: number;
  asset: string;
}

export const kDefaultPolicyForm: PolicyForm = {
  label: '',
  enabled: true,
  durationHours: 4,
  maxCalls: 500,
  programs: '',
  hosts: '',
  publishers: [],
  excluded: '',
  maxSpend: 0,
  asset: '',
};

export function listPieces(text: string): string[] {
  return text
    .split(/[,\n\r]/)
    .map((piece) => piece.trim().toLowerCase())
    .filter((piece) => piece !== '');
}

export function policyInputFromForm(form: PolicyForm): StandingPolicyInput {
  const spendSet = form.maxSpend > 0;
  return {
    label: form.label.trim(),
    enabled: form.enabled,
    maxDurationSecs: Math.max(1, Math.round(form.durationHours * 3600)),
    predicates: {
      commandRules: listPieces(form.programs).map((program) => ({ program })),
      networkHosts: listPieces(form.hosts),
      publisherOps: form.publishers
        .filter((row) => row.publisherSlug.trim() !== '')
        .map((row) => ({
          publisherSlug: row.publisherSlug.trim(),
          allowHighRisk: row.allowHighRisk,
          target: row.target.trim() === '' ? null : row.target.trim(),
        })),
      exclusions: listPieces(form.excluded).map((program) => ({ program })),
    },
    budgets: {
      maxCalls: form.maxCalls > 0 ? form.maxCalls : null,
      maxSpendMicros: spendSet ? Math.round(form.maxSpend * 1_000_000) : null,
      asset: spendSet && form.asset.trim() !== '' ? form.asset.trim() : null,
    },
  };
}

// The reason a form cannot be saved, or null.
export function policyInputProblem(input: StandingPolicyInput): string | null {
  if (input.label === '') return 'A policy needs a label.';
  const { commandRules, networkHosts, publisherOps } = input.predicates;
  if (commandRules.length === 0 && networkHosts.length === 0 && publisherOps.length === 0) {
    return 'Add at least one command, host, or publisher to pre-authorize.';
  }
  return null;
}

function hoursOf(seconds: number): number {
  return Math.round((seconds / 3600) * 10) / 10;
}

export function policyFormFrom(policy: StandingPolicy): PolicyForm {
  const predicates = policy.predicates ?? {};
  const budgets = policy.budgets ?? {};
  return {
    label: policy.label,
    enabled: policy.enabled,
    durationHours: hoursOf(policy.maxDurationSecs),
    maxCalls: budgets.maxCalls ?? 0,
    programs: (predicates.commandRules ?? []).map((rule) => rule.program).join(', '),
    hosts: (predicates.networkHosts ?? []).join(', '),
    publishers: (predicates.publisherOps ?? []).map((rule) => ({
      publisherSlug: rule.publisherSlug,
      target: rule.target ?? '',
      allowHighRisk: rule.allowHighRisk ?? false,
    })),
    excluded: (predicates.exclusions ?? [])
      .flatMap((exclusion) => (exclusion.program == null ? [] : [exclusion.program]))
      .join(', '),
    maxSpend: budgets.maxSpendMicros == null ? 0 : budgets.maxSpendMicros / 1_000_000,
    asset: budgets.asset ?? '',
  };
}

export function policyLimitsLine(policy: StandingPolicy): string {
  const budgets = policy.budgets ?? {};
  let line = budgets.maxCalls == null ? 'unmetered calls' : `${budgets.maxCalls} calls`;
  if (budgets.maxSpendMicros != null) {
    line += ` · ${unitsFromMicros(budgets.maxSpendMicros)} ${budgets.asset ?? ''} max spend`;
  }
  return `${line} · ${hoursOf(policy.maxDurationSecs)}h lease`;
}
