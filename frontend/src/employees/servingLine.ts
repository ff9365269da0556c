// The chat header's line while a managed employee still answers on its previous version.
import { kScopedProfileHeader } from '../api/apiFetch';
import { envelopeData, kAgentBase, type EmployeesClient } from './client';
import { isHiredItem, isObject } from './records';

const kReadTimeoutMs = 10_000;

const revision = (value: unknown): number | null => (typeof value === 'number' && Number.isSafeInteger(value) && value >= 1 ? value : null);

// Only a fallback to an older revision of a running employee is worth a line.
export function servingLineText(record: unknown): string | null {
  if (!isObject(record) || isHiredItem(record)) return null;
  if (record.serving_fallback !== true || record.desired_lifecycle_state === 'stopped') return null;
  const serving = revision(record.serving_revision);
  const desired = revision(record.desired_revision);
  if (serving === null || desired === null || serving === desired) return null;
  return `Working on version ${serving} while version ${desired} installs.`;
}

// One read of the managed record, cut off after ten seconds; a failed read shows nothing.
export async function readServingLine(client: EmployeesClient, employeeId: string, profileId: string | null, signal: AbortSignal): Promise<string | null> {
  const timeout = new AbortController();
  const timer = setTimeout(() => timeout.abort(), kReadTimeoutMs);
  const abort = () => timeout.abort();
  signal.addEventListener('abort', abort);
  try {
    const result = await client.request({
      method: 'GET',
      base: kAgentBase,
      path: '/deployments/{id}/managed',
      pathParams: { id: employeeId },
      headers: profileId === null || profileId === '' ? {} : { [kScopedProfileHeader]: profileId },
      signal: timeout.signal,
    });
    return result.error === undefined ? servingLineText(envelopeData(result.data)) : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
    signal.removeEventListener('abort', abort);
  }
}
