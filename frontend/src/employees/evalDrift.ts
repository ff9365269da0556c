// How the last evaluation run of an employee's gate compares with the baseline its first passing
// applied run captured: the read, the panel's direction and the change badge of each figure.
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { errorText } from './errorText';
import { isObject } from './records';

export interface EvalDrift {
  currentRunId: string | null;
  currentPassed: number | null;
  currentFailed: number | null;
  passedDelta: number | null;
  failedDelta: number | null;
  baseline: { passed: number | null; failed: number | null } | null;
  message: string | null;
}

export type DriftDirection = 'regressing' | 'improving' | 'neutral';

export interface ChangeBadge {
  text: string;
  tone: 'good' | 'warn' | 'neutral';
  arrow: 'up' | 'down' | 'flat';
  amount: number;
}

const numberOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const textOrNull = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function mapEvalDrift(data: Record<string, unknown>): EvalDrift {
  const baseline = isObject(data.baseline) ? data.baseline : null;
  return {
    currentRunId: textOrNull(data.current_run_id),
    currentPassed: numberOrNull(data.current_passed),
    currentFailed: numberOrNull(data.current_failed),
    passedDelta: numberOrNull(data.passed_delta),
    failedDelta: numberOrNull(data.failed_delta),
    baseline: baseline === null ? null : { passed: numberOrNull(baseline.baseline_passed), failed: numberOrNull(baseline.baseline_failed) },
    message: textOrNull(data.message),
  };
}

export async function readEvalDrift(client: EmployeesClient, organizationId: string, deploymentId: string, signal?: AbortSignal): Promise<EvalDrift> {
  const result = await client.request({
    method: 'GET',
    base: kCloudBase,
    path: '/deployments/{id}/eval-drift',
    pathParams: { id: deploymentId },
    headers: { 'x-organization-id': organizationId },
    ...(signal === undefined ? {} : { signal }),
  });
  if (result.error !== undefined) {
    const status = result.response?.status;
    if (status === 404) throw new Error('Eval drift unavailable: deployment not found or no eval gate attached.');
    if (status === 400) throw new Error(`Eval drift unavailable: ${errorText(result.error, result.response, 'bad request')}`);
    throw new Error(`Failed to load eval drift: ${errorText(result.error, result.response, '')}`);
  }
  const data = envelopeData(result.data);
  if (!isObject(data)) throw new Error('Eval drift response did not include a body');
  return mapEvalDrift(data);
}

/** Regressing is tested first: a run that passes more but also fails more is a regression. */
export function driftDirection(drift: EvalDrift | null): DriftDirection {
  if (drift === null) return 'neutral';
  const passed = drift.passedDelta;
  const failed = drift.failedDelta;
  if ((passed !== null && passed < 0) || (failed !== null && failed > 0)) return 'regressing';
  if ((passed !== null && passed > 0) || (failed !== null && failed < 0)) return 'improving';
  return 'neutral';
}

export function changeBadge(delta: number | null, lowerIsBetter: boolean): ChangeBadge | null {
  if (delta === null) return null;
  if (delta === 0) return { text: 'no change', tone: 'neutral', arrow: 'flat', amount: 0 };
  const up = delta > 0;
  const amount = Math.abs(delta);
  return { text: `${up ? 'up' : 'down'} ${amount}`, tone: up !== lowerIsBetter ? 'good' : 'warn', arrow: up ? 'up' : 'down', amount };
}

export type DriftView =
  | { kind: 'noBaseline'; message: string }
  | { kind: 'baselineReady'; message: string }
  | { kind: 'figures'; message: string | null };

export function driftView(drift: EvalDrift): DriftView {
  if (drift.baseline === null) return { kind: 'noBaseline', message: drift.message ?? 'Apply a passing eval run to capture the first baseline.' };
  if (drift.currentPassed === null && drift.currentFailed === null) {
    return { kind: 'baselineReady', message: drift.message ?? 'Run the eval set to see drift against the baseline.' };
  }
  return { kind: 'figures', message: drift.message };
}
