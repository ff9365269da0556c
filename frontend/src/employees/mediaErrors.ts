/**
 * The media error rule both public-profile panels share: the vendor's message only beside a
 * well-formed code, else the fallback with the status; owner refusals named for the organization.
 */
import { isObject } from './records';

export const kSomeOrganization = 'this organization';

export class EmployeeMediaError extends Error {
  constructor(
    message: string,
    readonly status: number | null = null,
    readonly code: string | null = null,
    readonly details: unknown = null,
  ) {
    super(message);
    this.name = 'EmployeeMediaError';
  }
}

const kCode = /^[a-z0-9_]+$/;
const kOwnerRequired = 'managed_agent_profile_owner_required';

function bodyRecord(body: unknown): Record<string, unknown> | null {
  if (isObject(body)) return body;
  if (typeof body !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(body);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** The media error of a failed reply. */
export function mediaError(status: number | null | undefined, body: unknown, fallback: string): EmployeeMediaError {
  const known = typeof status === 'number' && Number.isFinite(status) && status > 0 ? status : null;
  const record = bodyRecord(body);
  const code = typeof record?.error === 'string' && kCode.test(record.error) ? record.error : null;
  const message = code !== null && typeof record?.message === 'string' ? record.message.trim() : '';
  const text = message !== '' ? message : known !== null ? `${fallback} (HTTP ${known})` : fallback;
  return new EmployeeMediaError(text, known, code, code !== null ? (record?.details ?? null) : null);
}

export function isOwnerRefusal(error: unknown): boolean {
  if (!(error instanceof EmployeeMediaError)) return false;
  return error.code === kOwnerRequired || (error.status === 403 && error.code === null);
}

export const organizationLabel = (name: string | null | undefined) => (typeof name === 'string' && name.trim() !== '' ? name : kSomeOrganization);

/** The line a media panel shows for a failure. */
export function mediaFailureText(error: unknown, organizationName: string | null | undefined, what: 'picture' | 'video'): string {
  if (isOwnerRefusal(error)) return `Only the owner of ${organizationLabel(organizationName)} can change this ${what}.`;
  if (error instanceof Error && error.message !== '') return error.message;
  return 'Something went wrong.';
}
