import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { redactString } from './redaction';

interface FixtureCase {
  label: string;
  input: string[];
  expected: string[];
}

// The table the backend's test reads too; parts are joined here so no secret-shaped text is stored whole.
const fixture = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../tests/fixtures/redaction_cases.json', import.meta.url)), 'utf8'),
) as { cases: FixtureCase[] };

describe('redactString', () => {
  it.each(fixture.cases.map((c) => [c.label, c.input.join(''), c.expected.join('')] as const))(
    '%s',
    (_label, input, expected) => {
      expect(redactString(input)).toBe(expected);
    },
  );
});
