// The page's records of cloud employees, mapped from the vendor's deployment items, and the
// conversions the screens share (money, model connections, managed actions).

export type EmployeeMode = 'always_on' | 'cron' | 'job';
export type EmployeeStatus = 'pending' | 'building' | 'running' | 'stopped' | 'failed';

export interface RunKind {
  key: string;
  name: string;
  charge: string;
  amount: { atomic: unknown; usd: unknown } | null;
  changedAt: string | null;
  changedSinceHireAt: string | null;
}

export interface Employee {
  id: string;
  slug: string;
  name: string;
  mode: EmployeeMode;
  status: EmployeeStatus;
  desiredLifecycle: string | null;
  cronSchedule: string | null;
  cronTimezone: string | null;
  avatarSeed: string;
  createdAt: string;
  updatedAt: string;
  platformManaged: boolean;
  modelPolicy: string | null;
  modelId: string | null;
  endpointUrl: string | null;
  activeRevisionId: string | null;
  errorMessage: string | null;
  runKinds: RunKind[] | null;
  organizationId: string | null;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const trimmedOrNull = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

function mapRunKind(item: Json, hiredAt: string): RunKind {
  const fee = item.charge === 'fee';
  const changedAt = fee ? textOrNull(item.changed_at) : null;
  const changed = changedAt === null ? NaN : Date.parse(changedAt);
  const hired = Date.parse(hiredAt);
  const amount = isObject(item.amount) ? { atomic: item.amount.atomic, usd: item.amount.usd } : null;
  return {
    key: text(item.key),
    name: text(item.name),
    charge: text(item.charge),
    amount: fee ? amount : null,
    changedAt,
    changedSinceHireAt: changedAt !== null && Number.isFinite(changed) && Number.isFinite(hired) && changed > hired ? changedAt : null,
  };
}

// A hired employee (its template owns the configuration) carries "run_kinds"; a managed one does not.
export function isHiredItem(item: unknown): boolean {
  return isObject(item) && 'run_kinds' in item;
}

export function mapEmployee(item: Json): Employee {
  const hired = isHiredItem(item);
  const slug = text(item.skill_slug);
  const createdAt = text(item.created_at);
  const managed = isObject(item.managed_agent) ? item.managed_agent : null;
  return {
    id: text(item.id),
    slug,
    name: text(item.name),
    mode: text(item.mode) as EmployeeMode,
    status: text(item.status) as EmployeeStatus,
    desiredLifecycle: textOrNull(item.desired_lifecycle_state),
    cronSchedule: textOrNull(item.cron_schedule),
    cronTimezone: textOrNull(item.cron_timezone),
    avatarSeed: slug,
    createdAt,
    updatedAt: text(item.updated_at),
    platformManaged: item.platform_managed === true,
    modelPolicy: hired ? null : textOrNull(managed?.model_policy),
    modelId: hired ? null : textOrNull(item.model_id),
    endpointUrl: hired ? null : textOrNull(item.endpoint_url),
    activeRevisionId: hired ? null : textOrNull(item.active_revision_id),
    errorMessage: hired ? null : textOrNull(item.error_message),
    runKinds: hired ? (Array.isArray(item.run_kinds) ? item.run_kinds.filter(isObject).map((kind) => mapRunKind(kind, createdAt)) : []) : null,
    organizationId: textOrNull(item.organization_id),
  };
}

// ---- Money: micro-units of a US dollar ----

// "a.b" as a × 1,000,000 plus the first six fraction digits, right-padded; null when not a decimal.
export function usdToMicros(value: unknown): number | null {
  const source = typeof value === 'number' ? String(value) : typeof value === 'string' ? value.trim() : '';
  const match = /^(\d+)(?:\.(\d+))?$/.exec(source);
  if (match === null) return null;
  const fraction = (match[2] ?? '').slice(0, 6).padEnd(6, '0');
  return Number(match[1]) * 1_000_000 + Number(fraction);
}

// A price the user types: digits with an optional fraction, rounded to micro-units.
export function typedPriceMicros(value: string): number | null {
  const trimmed = value.trim();
  if (!/^\d+(\.\d+)?$/.test(trimmed)) return null;
  return Math.round(Number(trimmed) * 1_000_000);
}

export function formatMicros(micros: number): string {
  if (micros === 0) return '$0.00';
  const dollars = micros / 1_000_000;
  return `$${dollars.toFixed(Math.abs(micros) < 10_000 ? 4 : 2)}`;
}

// ---- Managed actions ----

export type ReconciliationState = 'pending' | 'applied' | 'failed' | 'superseded';
export type Deferral = 'awaiting_runtime_start' | 'awaiting_runtime_build' | 'operator_control_withdrawn' | 'ephemeral_next_run';

export interface ManagedReconciliation {
  request_id: string;
  state: ReconciliationState;
  reason: string | null;
  reason_detail: string | null;
  deferral: Deferral | null;
}

const kDeferralTexts: Record<Deferral, string> = {
  awaiting_runtime_start: 'waiting for the runtime to start',
  awaiting_runtime_build: 'waiting for the runtime build to finish',
  operator_control_withdrawn: 'waiting for operator control to resume',
  ephemeral_next_run: 'will apply on the next runtime run',
};
const kStates: readonly string[] = ['pending', 'applied', 'failed', 'superseded'];
const nullOrText = (value: unknown) => value === null || value === undefined || typeof value === 'string';

// The reconciliation when every member keeps its rules (and names `expectedId` when one is given).
export function parseReconciliation(value: unknown, expectedId?: string): ManagedReconciliation | null {
  if (!isObject(value)) return null;
  const { request_id: requestId, state, reason, reason_detail: reasonDetail, deferral } = value;
  if (typeof requestId !== 'string' || requestId === '') return null;
  if (expectedId !== undefined && requestId !== expectedId) return null;
  if (typeof state !== 'string' || !kStates.includes(state)) return null;
  if (!nullOrText(reason) || !nullOrText(reasonDetail)) return null;
  if (!(deferral === null || deferral === undefined || (typeof deferral === 'string' && deferral in kDeferralTexts))) return null;
  return {
    request_id: requestId,
    state: state as ReconciliationState,
    reason: (reason as string | null | undefined) ?? null,
    reason_detail: (reasonDetail as string | null | undefined) ?? null,
    deferral: (deferral as Deferral | null | undefined) ?? null,
  };
}

// A pending action the runtime will take up later on its own; a build that is still running is waited for.
export function isDeferred(action: ManagedReconciliation): boolean {
  return action.deferral !== null && action.deferral !== 'awaiting_runtime_build';
}

export function actionSuffix(action: ManagedReconciliation): string {
  const parts = [
    action.deferral === null ? null : kDeferralTexts[action.deferral],
    action.reason === null || action.reason === '' ? null : action.reason.replaceAll('_', ' '),
    action.reason_detail === null || action.reason_detail.trim() === '' ? null : action.reason_detail.trim(),
  ].filter((part): part is string => part !== null);
  return parts.length === 0 ? '' : ` (${parts.join(': ')})`;
}

export { isObject, trimmedOrNull };
