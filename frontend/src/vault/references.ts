// The vault reference "tavro-secrets://{vaultId}/{itemId}/{field}" as the agent bindings accept it,
// and the reference lines ("NAME=reference", one a line) the bindings block edits.
import { isValidEnvName } from './serviceCatalog';

const kUuid = /^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|ffffffff-ffff-ffff-ffff-ffffffffffff)$/i;
const kNil = '00000000-0000-0000-0000-000000000000';

const isVaultUuid = (text: string) => text !== kNil && kUuid.test(text);

export function isValidVaultReference(raw: string): boolean {
  const text = raw.trim();
  if (text === '' || /\s/.test(text)) return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol !== 'tavro-secrets:') return false;
  if (url.username !== '' || url.password !== '' || url.port !== '' || url.search !== '' || url.hash !== '') return false;
  if (text.includes('?') || text.includes('#')) return false;
  if (!isVaultUuid(url.hostname)) return false;
  const segments = url.pathname.replace(/^\//, '').split('/');
  if (segments.length !== 2) return false;
  const [item, field] = segments as [string, string];
  return isVaultUuid(item) && field !== '';
}

export type ReferenceLines = { ok: true; variables: Record<string, string> } | { ok: false; message: string };

// Lines numbered from 1, blank ones counted and skipped; a later line of the same name replaces an
// earlier one.
export function parseReferenceLines(text: string): ReferenceLines {
  const variables: Record<string, string> = {};
  const lines = text.split('\n');
  let count = 0;
  for (let index = 0; index < lines.length; index += 1) {
    const line = lines[index]!;
    if (line.trim() === '') continue;
    const number = index + 1;
    const equals = line.indexOf('=');
    const name = equals < 0 ? '' : line.slice(0, equals).trim().toUpperCase();
    const value = equals < 0 ? '' : line.slice(equals + 1).trim();
    if (name === '' || value === '') return { ok: false, message: `Line ${number} must use ENV_NAME=tavro-secrets://...` };
    if (!isValidEnvName(name)) return { ok: false, message: `Line ${number} has an invalid environment variable` };
    if (!isValidVaultReference(value)) return { ok: false, message: `Line ${number} must be a valid tavro-secrets:// reference` };
    variables[name] = value;
    count += 1;
  }
  if (count === 0) return { ok: false, message: 'Add at least one environment variable reference.' };
  return { ok: true, variables };
}

export function referenceLinesOf(references: Record<string, string>): string {
  return Object.entries(references)
    .map(([name, reference]) => `${name}=${reference}`)
    .join('\n');
}
