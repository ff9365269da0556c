// Texts and rules of the mission control screens that need no React: money, the organization's
// policy per agent type, the verdict, counts, durations and the model-list merge.
import { decimalToMicros } from './spend';
import type { RunSnapshot, RunSpend } from './types';

export interface MissionAgentType {
  id: string;
  label: string;
  source: string;
  description: string;
  byDefault: boolean;
  hosted: boolean;
  paired: boolean;
}

const type = (id: string, label: string, source: string, description: string, byDefault: boolean): MissionAgentType => ({
  id,
  label,
  source,
  description,
  byDefault,
  hosted: id === 'tavro' || id === 'tavro-private',
  paired: id === 'claude-codex' || id === 'planner-runner',
});

export const kMissionAgentCatalog: readonly MissionAgentType[] = [
  type('claude-code', 'Claude Code', 'Anthropic', "Claude's local coding agent", true),
  type('codex', 'Codex', 'OpenAI', "OpenAI's local coding agent", true),
  type('gemini', 'Antigravity', 'Google', "Google's Antigravity coding agent", false),
  type('grok', 'Grok', 'xAI', 'Grok Build coding agent', false),
  type('tavro', 'Tavro', 'Tavro Models', 'Hosted Tavro model with tools', true),
  type('tavro-private', 'Tavro Private Models', 'Tavro', 'Organization-private inference', false),
  type('claude-codex', 'Claude + Codex', 'Anthropic + OpenAI', 'Claude plans; Codex executes', false),
  type('planner-runner', 'Planner + Runner', 'Local agents', 'Claude plans; Codex runs the work', false),
  type('lmstudio', 'LM Studio', 'Local', 'Models running on this device', false),
];

export function agentLabel(agentType: string): string {
  return kMissionAgentCatalog.find((t) => t.id === agentType)?.label ?? agentType;
}

export const kModelTargets = [
  'claude-code',
  'codex',
  'gemini',
  'grok',
  'tavro',
  'tavro-private',
  'claude-codex:planner',
  'claude-codex:executor',
  'planner-runner:planner',
  'planner-runner:executor',
  'lmstudio',
] as const;

// The CLI whose model list a target shows; hosted and LM Studio targets have none.
export function targetCli(target: string): string | null {
  if (target.endsWith(':planner')) return 'claude-code';
  if (target.endsWith(':executor')) return 'codex';
  return ['claude-code', 'codex', 'gemini', 'grok'].includes(target) ? target : null;
}

export const kCliLabels: Record<string, string> = { 'claude-code': 'Claude Code', codex: 'Codex', gemini: 'Antigravity', grok: 'Grok' };

// Whether the organization's private-chat policy lets a mission use the type; no policy allows all.
export function policyAllows(agentType: string, policy: unknown): boolean {
  if (typeof policy !== 'object' || policy === null) return true;
  const p = policy as Record<string, unknown>;
  const notFalse = (key: string) => p[key] !== false;
  switch (agentType) {
    case 'tavro':
      return p.mode !== 'private_org_agent' && notFalse('allow_tavro_agent') && p.disable_tavro_models !== true;
    case 'tavro-private':
      return notFalse('allow_tavro_private_agent');
    case 'claude-code':
      return notFalse('allow_claude_agent');
    case 'codex':
      return notFalse('allow_codex_agent');
    case 'gemini':
      return notFalse('allow_gemini_agent');
    case 'grok':
      if (typeof p.allow_grok_agent === 'boolean') return p.allow_grok_agent;
      return (
        p.disable_local_agents !== true &&
        !['allow_claude_agent', 'allow_codex_agent', 'allow_gemini_agent', 'allow_lmstudio_agent'].every((key) => p[key] === false)
      );
    case 'claude-codex':
    case 'planner-runner':
      return notFalse('allow_claude_agent') && notFalse('allow_codex_agent');
    case 'lmstudio':
      return p.disable_local_agents !== true && notFalse('allow_lmstudio_agent');
    default:
      return true;
  }
}

const kMinimumCapMicros = 10_000;

export type CapReading = { valid: true; micros: number | null } | { valid: false };

// The spend cap as typed: blank is no cap, anything else must be at least $0.01.
export function readCap(text: string): CapReading {
  if (text.trim() === '') return { valid: true, micros: null };
  const micros = decimalToMicros(text);
  return micros === null || micros < kMinimumCapMicros ? { valid: false } : { valid: true, micros };
}

export function formatCap(micros: number): string {
  const dollars = Math.floor(micros / 1_000_000);
  let fraction = String(micros % 1_000_000).padStart(6, '0').replace(/0+$/, '');
  fraction = fraction.padEnd(2, '0');
  return `${dollars}.${fraction}`;
}

function amountText(micros: number): string {
  const value = micros / 1_000_000;
  return value > 0 && value < 0.01 ? value.toFixed(4) : value.toFixed(2);
}

export function spendText(records: readonly RunSpend[], taskId?: string): string {
  const list = taskId === undefined ? records : records.filter((r) => r.task_id === taskId);
  const parts: string[] = [];
  const dollars = list.filter((r) => r.usd_micros !== null);
  if (list.length === 0 || dollars.length > 0) {
    const estimated = dollars.some((r) => r.kind === 'estimated');
    const sum = dollars.reduce((total, r) => total + (r.usd_micros ?? 0), 0);
    parts.push(`${estimated ? '≈' : ''}$${amountText(sum)}`);
  }
  const assets = new Map<string, number>();
  for (const r of list) {
    if (r.usd_micros !== null) continue;
    const asset = r.asset_symbol.trim().toUpperCase();
    assets.set(asset, (assets.get(asset) ?? 0) + r.amount_micros);
  }
  for (const asset of [...assets.keys()].sort()) parts.push(`${amountText(assets.get(asset)!)} ${asset}`);
  return parts.join(' + ');
}

export function counted(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export interface Verdict {
  text: string;
  tone: 'success' | 'warning' | 'danger' | 'neutral';
}

const kVerdicts: Record<string, Verdict> = {
  completed: { text: 'Run completed', tone: 'success' },
  partial: { text: 'Run completed with gaps', tone: 'warning' },
  failed: { text: 'Run failed', tone: 'danger' },
  cancelled: { text: 'Run cancelled', tone: 'neutral' },
};

export function verdictOf(status: string): Verdict | null {
  return kVerdicts[status] ?? null;
}

export function verdictDetail(snapshot: RunSnapshot): string {
  const tasks = snapshot.tasks;
  const count = (state: string) => tasks.filter((t) => t.state === state).length;
  const parts = [`${count('done')} of ${tasks.length} tasks done`];
  if (count('failed') > 0) parts.push(`${counted(count('failed'), 'task')} failed`);
  if (count('cancelled') > 0) parts.push(`${counted(count('cancelled'), 'task')} cancelled`);
  if (snapshot.coverage_gaps.length > 0) parts.push(counted(snapshot.coverage_gaps.length, 'coverage gap'));
  const findings = snapshot.findings;
  if (findings.length === 0) parts.push('No findings recorded');
  else {
    const by = (status: string) => findings.filter((f) => f.status === status).length;
    parts.push(`${counted(by('open'), 'finding')} open`, `${counted(by('accepted'), 'finding')} approved`, `${counted(by('rejected'), 'finding')} rejected`);
  }
  return parts.join(' · ');
}

function minutes(ms: number): string {
  const total = Math.floor(ms / 1000);
  return `${Math.floor(total / 60)}m ${total % 60}s`;
}

// An attempt's time: milliseconds below a second, whole seconds below a minute.
export function attemptDuration(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))}ms`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  return minutes(ms);
}

// A timeline event's time: as above with one decimal of seconds.
export function eventDuration(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  return minutes(ms);
}

export function dateText(ms: number | null): string {
  if (ms === null) return 'In progress';
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms));
}

export interface ListedModel {
  id: string;
  name: string;
  description: string;
}

// Ids trimmed; an id that repeats without regard to case keeps its first entry.
export function mergeModels(models: readonly ListedModel[]): ListedModel[] {
  const seen = new Set<string>();
  const out: ListedModel[] = [];
  for (const model of models) {
    const id = model.id.trim();
    if (id === '' || seen.has(id.toLowerCase())) continue;
    seen.add(id.toLowerCase());
    out.push({ ...model, id });
  }
  return out;
}
