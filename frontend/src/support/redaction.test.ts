import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { redactionRows, redactString } from './redaction';

interface FixtureCase {
  label: string;
  row?: string;
  miss?: boolean;
  input: string[];
  expected: string[];
}

// The table the backend's test reads too; parts are joined here so no secret-shaped text is stored whole.
const fixture = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../tests/fixtures/redaction_cases.json', import.meta.url)), 'utf8'),
) as { rows: [string, string][]; cases: FixtureCase[] };

describe('redactString', () => {
  it.each(fixture.cases.map((c) => [c.label, c.input.join(''), c.expected.join('')] as const))(
    '%s',
    (_label, input, expected) => {
      expect(redactString(input)).toBe(expected);
    },
  );

  it('runs the rows the fixture lists, in its order', () => {
    expect(redactionRows.map(([name, , replacement]) => [name, replacement])).toEqual(fixture.rows);
  });

  it('has a hit and a near miss for every row', () => {
    for (const [name] of fixture.rows) {
      const cases = fixture.cases.filter((c) => c.row === name);
      expect(cases.some((c) => !c.miss), `${name} hit`).toBe(true);
      expect(cases.some((c) => c.miss), `${name} near miss`).toBe(true);
    }
  });
});
