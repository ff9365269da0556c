// The words and formats of the "API Access" settings section, apart from the view so the
// mapping from key states and failures to what the user reads is tested on its own.
import { ApiKeyProvisioningError, type ApiKeyState } from './apiKeys';

export const kApiKeyStateLabels: Record<ApiKeyState, string> = {
  current: 'Up to date',
  outdated: 'Scopes missing',
  revoked: 'Revoked',
  expired: 'Expired',
  unrecognized: 'Not recognized',
  missing: 'Not provisioned',
};

export const kApiAccessTexts = {
  overline: 'Automation credential',
  heading: 'API Access',
  intro:
    'Inspect the key Tavro Desktop uses for MCP publishers and managed automation. Its secret stays in your operating system credential store and is never shown here.',
  inspecting: 'Inspecting Desktop API access…',
  signedOut: 'Sign in to inspect the Desktop automation key.',
  signInAgain: 'Sign in again to inspect or repair API access.',
  unreachable: 'API access could not be inspected. Check your connection and try again.',
  tryAgain: 'Try again',
  bannerTitle: 'Desktop automation access needs repair',
  bannerText: 'This key has an older or different scope set. Re-provision it before relying on MCP automation.',
  defaultName: 'Tavro Desktop',
  noKey: 'No stored key',
  noScopes: 'None reported',
  replaceTitle: 'Replace the unusable key',
  reprovisionTitle: 'Re-provision this key',
  repairText: 'Creates a least-privilege replacement, stores it securely, and revokes the previous key.',
  repair: 'Repair / re-provision',
  repairing: 'Repairing…',
  repaired: 'API access repaired. Tavro MCP reconnected with the replacement key.',
  // No MCP connection runs in this window, so there is nothing to reconnect.
  repairedWithoutMcp: 'API access repaired.',
  reconnectFailed: 'The key is repaired, but Tavro MCP could not reconnect. Restart Tavro Desktop before using automation.',
} as const;

// A key's "Created" or "Last used" time as the card shows it.
export function formatKeyTime(text: string | null | undefined, locale?: string): string {
  if (text === null || text === undefined || text === '') return 'Never';
  const time = Date.parse(text);
  if (Number.isNaN(time)) return 'Unknown';
  return new Date(time).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

// Inspection and repair fail the same way for the user: a refused session asks for a new
// sign-in, anything else is treated as a connection problem.
export function apiAccessFailureText(error: unknown): string {
  const status = error instanceof ApiKeyProvisioningError ? error.status : undefined;
  return status === 401 || status === 403 ? kApiAccessTexts.signInAgain : kApiAccessTexts.unreachable;
}
