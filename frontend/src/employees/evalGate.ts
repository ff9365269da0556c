/**
 * The eval gate of a managed employee: the record kept in its managed configuration, the editor's
 * validation (with the cron rule) and the members a save sends.
 */

export interface EvalGate {
  setId: string;
  maxAgeSeconds: number;
  blockOnFailure: boolean;
  schedule: { cron: string; timezone?: string } | null;
}

export interface EvalGateForm {
  setId: string;
  maxAge: string;
  blockOnFailure: boolean;
  scheduled: boolean;
  cron: string;
  timezone: string;
}

export const kDefaultMaxAgeSeconds = 86_400;

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

/** The gate of a managed configuration's "eval_gate" member, or null. */
export function readEvalGate(managed: Record<string, unknown> | null | undefined): EvalGate | null {
  const gate = managed?.eval_gate;
  if (!isObject(gate) || typeof gate.set_id !== 'string') return null;
  const schedule = isObject(gate.schedule) && typeof gate.schedule.cron === 'string' ? gate.schedule : null;
  return {
    setId: gate.set_id,
    maxAgeSeconds: typeof gate.max_age_seconds === 'number' ? gate.max_age_seconds : kDefaultMaxAgeSeconds,
    blockOnFailure: gate.block_on_failure === true,
    schedule:
      schedule === null
        ? null
        : {
            cron: schedule.cron as string,
            ...(typeof schedule.timezone === 'string' ? { timezone: schedule.timezone } : {}),
          },
  };
}

export function initialGateForm(gate: EvalGate | null): EvalGateForm {
  return {
    setId: gate?.setId ?? '',
    maxAge: String(gate?.maxAgeSeconds ?? kDefaultMaxAgeSeconds),
    blockOnFailure: gate?.blockOnFailure === true,
    scheduled: gate?.schedule != null,
    cron: gate?.schedule?.cron ?? '',
    timezone: gate?.schedule?.timezone ?? '',
  };
}

/** The cron rule: five non-empty fields split on white space. */
export function cronProblem(cron: string): string | null {
  const trimmed = cron.trim();
  if (trimmed === '') return 'Cron expression is required.';
  const fields = trimmed.split(/\s+/);
  if (fields.length !== 5) return 'Cron expression must have exactly 5 fields (minute hour day month weekday).';
  if (fields.some((field) => field === '')) return 'Cron fields cannot be empty.';
  return null;
}

export function gateFormProblem(form: EvalGateForm): string | null {
  if (form.setId.trim() === '') return 'Eval set id is required.';
  const maxAge = Number(form.maxAge);
  if (form.maxAge.trim() === '' || !Number.isFinite(maxAge) || maxAge <= 0) {
    return 'Max age must be a positive number of seconds.';
  }
  if (form.scheduled) return cronProblem(form.cron);
  return null;
}

/** The managed mutation of a save: a schedule switched off is null only when the gate had one. */
export function gateSaveBody(form: EvalGateForm, stored: EvalGate | null): Record<string, unknown> {
  const gate: Record<string, unknown> = {
    set_id: form.setId.trim(),
    max_age_seconds: Math.floor(Number(form.maxAge)),
    block_on_failure: form.blockOnFailure,
  };
  if (form.scheduled) {
    const timezone = form.timezone.trim();
    gate.schedule = { cron: form.cron.trim(), ...(timezone === '' ? {} : { timezone }) };
  } else if (stored?.schedule != null) {
    gate.schedule = null;
  }
  return { eval_gate: gate };
}

/** "Failed to update eval gate: {message}", the service's own prefix dropped. */
export function gateFailureText(kind: 'update' | 'clear', message: string): string {
  const bare = message.replace(/^Failed to update Employee:\s*/, '');
  return `Failed to ${kind} eval gate: ${bare}`;
}

export function gateSummary(gate: EvalGate): string {
  return `set ${gate.setId} fresh within ${gate.maxAgeSeconds}s${gate.blockOnFailure ? ' - blocks apply on failure' : ''}`;
}
