// What the detail screen reads out of an employee beside its header: the unhealthy conditions, the
// publishers it may call, the runtime governance rows, the hire's run fee and the runtime prompt.
import { formatMicros, usdToMicros, type RunKind } from './records';

type Json = Record<string, unknown>;
const isJson = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export interface Condition {
  type: string;
  status: string;
  reason: string;
  message: string;
}

// Only these read healthy when "True"; every other condition (Degraded, Failed, ...) is a problem when "True".
const kHealthyWhenTrue = new Set(['Accepted', 'Ready']);
export const healthyStatus = (type: string) => (kHealthyWhenTrue.has(type) ? 'True' : 'False');

/** The managed record's conditions whose status is not the healthy one for their type. */
export function unhealthyConditions(managed: Json | null | undefined): Condition[] {
  return list(managed?.conditions)
    .filter(isJson)
    .map((row) => ({ type: str(row.type), status: str(row.status), reason: str(row.reason), message: str(row.message) }))
    .filter((condition) => condition.type !== '' && condition.status !== healthyStatus(condition.type));
}

/** The distinct publisher slugs of the publisher refs, in the order first seen. */
export function publisherSlugs(toolRefs: unknown[]): string[] {
  const seen = new Set<string>();
  const slugs: string[] = [];
  for (const ref of toolRefs) {
    if (!isJson(ref) || ref.kind !== 'publisher') continue;
    const slug = str(ref.publisher_slug).trim();
    if (slug === '' || seen.has(slug.toLowerCase())) continue;
    seen.add(slug.toLowerCase());
    slugs.push(slug);
  }
  return slugs;
}

/** A slug the catalog does not know, as a name: "google-drive_files" reads "Google Drive Files". */
export const prettySlug = (slug: string) =>
  slug
    .replace(/[-_]+/g, ' ')
    .trim()
    .split(/\s+/)
    .map((word) => (word === '' ? word : word[0]!.toUpperCase() + word.slice(1)))
    .join(' ');

/** The runtime governance rows that have a value, in the screen's order (the eval gate follows them). */
export function governanceRows(managed: Json | null | undefined): Array<[label: string, value: string]> {
  if (managed === null || managed === undefined) return [];
  const rows: Array<[string, string]> = [];
  const runtime = isJson(managed.runtime_policy) ? managed.runtime_policy : {};
  if (isJson(runtime.network)) {
    const rules = list(runtime.network.egress_rules).length;
    rows.push(['Network', `Default ${str(runtime.network.default) || 'unset'}${rules > 0 ? ` - ${plural(rules, 'egress rule')}` : ''}`]);
  }
  if (isJson(runtime.resources)) {
    const { cpu_limit: cpu, memory_limit: memory } = runtime.resources;
    const parts = [cpu !== undefined && cpu !== null ? `cpu ${String(cpu)}` : '', memory !== undefined && memory !== null ? `mem ${String(memory)}` : ''].filter(
      (part) => part !== '',
    );
    if (parts.length > 0) rows.push(['Resources', parts.join(' - ')]);
  }
  const guardrails = list(managed.guardrails).length;
  if (guardrails > 0) rows.push(['Guardrails', `${guardrails} declared`]);
  if (isJson(managed.memory_policy)) {
    const semantic = managed.memory_policy.semantic_memory;
    rows.push(['Memory', isJson(semantic) && semantic.enabled === true ? 'Semantic memory enabled' : 'Configured']);
  }
  const credentials = list(managed.credentials).length;
  if (credentials > 0) rows.push(['Credentials', plural(credentials, 'reference')]);
  const refs = list(managed.tool_refs).length;
  if (refs > 0) rows.push(['Tool refs', plural(refs, 'typed ref')]);
  return rows;
}

/** One run kind's fee: "cost only", "no run fee" or "{amount} per completed run". */
export function feeText(kind: Pick<RunKind, 'charge' | 'amount'>): string {
  if (kind.charge === 'cost' || kind.amount === null) return 'cost only';
  const atomic = typeof kind.amount.atomic === 'number' ? kind.amount.atomic : typeof kind.amount.atomic === 'string' ? Number(kind.amount.atomic) : NaN;
  const micros = usdToMicros(kind.amount.usd) ?? (Number.isFinite(atomic) ? atomic : null);
  if (micros === null) return 'cost only';
  return micros === 0 ? 'no run fee' : `${formatMicros(micros)} per completed run`;
}

/** The "Run fee" row's lines: one per kind named, or the single kind's fee capitalised. */
export function runFeeLines(kinds: RunKind[]): string[] {
  if (kinds.length === 1) {
    const fee = feeText(kinds[0]!);
    return [fee[0]!.toUpperCase() + fee.slice(1)];
  }
  return kinds.map((kind) => `${kind.name}: ${feeText(kind)}`);
}

/** The newest fee change made after the hire, if any. */
export function feeChangedAt(kinds: RunKind[]): string | null {
  const changes = kinds.map((kind) => kind.changedSinceHireAt).filter((at): at is string => at !== null);
  return changes.length === 0 ? null : changes.reduce((newest, at) => (Date.parse(at) > Date.parse(newest) ? at : newest));
}

// The skill document's own runtime prompt ends at a line that reads just "skill instructions:".
const kPromptEnd = /^[ \t]*skill instructions:[ \t]*$/im;

/** The text before the "skill instructions:" line of the skill document, or null when it has none. */
export function runtimePrompt(instructions: unknown[]): string | null {
  const skill = instructions.filter(isJson).find((entry) => entry.kind === 'skill' || str(entry.path).toLowerCase() === 'skill.md');
  const content = str(skill?.content);
  const match = kPromptEnd.exec(content);
  return match === null ? null : content.slice(0, match.index).trim();
}

// The employee model providers' labels, for the header's model tooltip.
const kProviderLabels: Record<string, string> = {
  tavro: 'Tavro Models',
  tavro_private_models: 'Tavro Private Models',
  claude_code: 'Claude Code',
  codex: 'Codex',
  provider_keys: 'Your provider keys',
  gemini: 'Antigravity',
};
export const providerLabel = (provider: string) => kProviderLabels[provider] ?? kProviderLabels.tavro!;
