// The page's own rules of the vault screens: the strength estimate (shared table with the backend),
// the setup check, search matching and ranking, the service catalog, the reference validator and
// the reference lines.
import { describe, expect, it } from 'vitest';
import casesText from '../../../tests/vault/master_password_cases.json?raw';
import { parseReferenceLines, isValidVaultReference, referenceLinesOf } from './references';
import { isValidEnvName, kServiceCatalog, serviceForFields } from './serviceCatalog';
import { estimatePasswordBits, setupProblem } from './strength';
import { kSearchResultLimit, searchEntries } from './vaultSearch';
import type { VaultEntrySummary } from './vaultApi';

const shared = JSON.parse(casesText) as { cases: { label: string; password: string; page: { ok: boolean } }[] };

describe('password strength', () => {
  it.each([
    ['eight different lower-case letters', 'abcdefgh', 38],
    ['eight identical letters', 'aaaaaaaa', 0],
    ['ten mixing lower, upper and digits', 'abcdeABC12', 60],
    ['nine covering all four classes', 'abAB12!@#', 59],
    ['empty', '', 0],
    ['eight distinct emoji count UTF-16 units', '😀😁😂🤣😃😄😅😆', 81],
  ])('%s', (_label, password, bits) => {
    expect(estimatePasswordBits(password)).toBe(bits);
  });

  it('agrees with the table the backend reads', () => {
    for (const row of shared.cases) {
      const ok = setupProblem({ busy: false, password: row.password, confirmation: row.password }) === null;
      expect(ok, row.label).toBe(row.page.ok);
    }
  });

  it('checks setup in order', () => {
    expect(setupProblem({ busy: true, password: '', confirmation: 'x' })).toBe('Setup is running');
    expect(setupProblem({ busy: false, password: 'short', confirmation: 'x' })).toBe('Use at least 8 characters');
    expect(setupProblem({ busy: false, password: 'abcdefgh', confirmation: 'x' })).toBe('Use a stronger password (60+ estimated bits)');
    expect(setupProblem({ busy: false, password: 'abcdeABC12', confirmation: 'x' })).toBe('Passwords must match');
    expect(setupProblem({ busy: false, password: 'abcdeABC12', confirmation: 'abcdeABC12' })).toBeNull();
  });
});

const entry = (title: string, itemKind = 'api_credential', tags: string[] = []): VaultEntrySummary => ({
  vaultId: 'v',
  itemId: title,
  title,
  itemKind,
  tags,
});

describe('entry search', () => {
  it('needs every word and ranks title over tags over kind, list order breaking ties', () => {
    const entries = [
      entry('Old kraken backup'),
      entry('Exchange', 'login', ['kraken']),
      entry('Kraken'),
      entry('Kraken trading'),
      entry('Krakenish'),
      entry('Other', 'api_credential', ['kraken-old']),
      entry('Notes', 'secure_note'),
    ];
    expect(searchEntries(entries, '  KRAKEN ').matches.map((match) => match.title)).toEqual([
      'Kraken',
      'Kraken trading',
      'Krakenish',
      'Old kraken backup',
      'Exchange',
      'Other',
    ]);
    expect(searchEntries(entries, 'kraken trading').matches.map((match) => match.title)).toEqual(['Kraken trading']);
    expect(searchEntries(entries, 'secure note').matches.map((match) => match.title)).toEqual(['Notes']);
    expect(searchEntries(entries, 'api credential old').matches.map((match) => match.title)).toEqual(['Old kraken backup', 'Other']);
    expect(searchEntries(entries, '   ').total).toBe(0);
  });

  it('shows the best 12 of many and counts them all', () => {
    const many = Array.from({ length: 30 }, (_, index) => entry(`Key ${index}`));
    const found = searchEntries(many, 'key');
    expect(found.total).toBe(30);
    expect(found.matches).toHaveLength(kSearchResultLimit);
  });
});

describe('service catalog', () => {
  it('names a service by a known name first, else a prefix; the first field that finds one decides', () => {
    expect(serviceForFields(['DB_URL', ' poly_secret '])?.name).toBe('Polymarket');
    expect(serviceForFields(['APCA_SOMETHING'])?.name).toBe('Alpaca');
    expect(serviceForFields(['API_KEY'])?.name).toBe('Tavro API');
    expect(serviceForFields(['DB_URL'])).toBeNull();
    expect(kServiceCatalog.find((service) => service.id === 'kraken')?.defaultVariables).toEqual(['KRAKEN_API_KEY', 'KRAKEN_API_SECRET']);
    expect(isValidEnvName(' my_token ')).toBe(true);
    expect(isValidEnvName('1TOKEN')).toBe(false);
    expect(isValidEnvName('MY-TOKEN')).toBe(false);
  });
});

const vaultId = '6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7';
const itemId = '0d9e8f7a-6b5c-4d3e-9f21-0a1b2c3d4e5f';

describe('vault references', () => {
  it.each([
    ['a plain reference', `tavro-secrets://${vaultId}/${itemId}/POLY_SECRET`, true],
    ['upper-case ids and spaces around', `  tavro-secrets://${vaultId.toUpperCase()}/${itemId}/password  `, true],
    ['the all-f id', `tavro-secrets://ffffffff-ffff-ffff-ffff-ffffffffffff/${itemId}/x`, true],
    ['the nil vault', `tavro-secrets://00000000-0000-0000-0000-000000000000/${itemId}/x`, false],
    ['the nil item', `tavro-secrets://${vaultId}/00000000-0000-0000-0000-000000000000/x`, false],
    ['a query', `tavro-secrets://${vaultId}/${itemId}/x?y=1`, false],
    ['an extra segment', `tavro-secrets://${vaultId}/${itemId}/x/y`, false],
    ['a port', `tavro-secrets://${vaultId}:8080/${itemId}/x`, false],
    ['a fragment', `tavro-secrets://${vaultId}/${itemId}/x#f`, false],
    ['a blank in the field (a login label)', `tavro-secrets://${vaultId}/${itemId}/Recovery code`, false],
    ['a slash in the field', `tavro-secrets://${vaultId}/${itemId}/Recovery / code`, false],
    ['no field', `tavro-secrets://${vaultId}/${itemId}/`, false],
    ['a user', `tavro-secrets://me@${vaultId}/${itemId}/x`, false],
    ['another scheme', `https://${vaultId}/${itemId}/x`, false],
    ['a version digit 0', `tavro-secrets://6f1c2a3b-4d5e-0f60-8a71-92b3c4d5e6f7/${itemId}/x`, false],
  ])('%s', (_label, reference, valid) => {
    expect(isValidVaultReference(reference)).toBe(valid);
  });

  it('reads reference lines numbered over every line, blank ones included', () => {
    const good = `tavro-secrets://${vaultId}/${itemId}/secret`;
    expect(parseReferenceLines(`\n poly_secret = ${good}\n`)).toEqual({ ok: true, variables: { POLY_SECRET: good } });
    expect(parseReferenceLines(`A=${good}\n\nno equals sign`)).toEqual({ ok: false, message: 'Line 3 must use ENV_NAME=tavro-secrets://...' });
    expect(parseReferenceLines(`1A=${good}`)).toEqual({ ok: false, message: 'Line 1 has an invalid environment variable' });
    expect(parseReferenceLines('\nA=tavro-secrets://x/y/z')).toEqual({ ok: false, message: 'Line 2 must be a valid tavro-secrets:// reference' });
    expect(parseReferenceLines('  \n ')).toEqual({ ok: false, message: 'Add at least one environment variable reference.' });
    expect(parseReferenceLines(`A=${good}\na=${good}x`)).toEqual({ ok: true, variables: { A: `${good}x` } });
    expect(referenceLinesOf({ A: 'r1', B: 'r2' })).toBe('A=r1\nB=r2');
  });
});
