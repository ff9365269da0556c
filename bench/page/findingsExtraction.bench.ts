// Reading the findings out of a 1 MB reply full of braces, without a fenced block, against
// JSON.parse of a 1 MB object. The brace fallback's dearest case is a reply whose trailing object is
// the whole megabyte: one backward scan and one parse of it, so about one JSON.parse and never the
// parse per brace that a naive fallback makes.
import { describe } from 'vitest';
import { bench } from './bench';
import { extractFindings } from '../../frontend/src/runs/findings';

const kRows = 14_000;
const notes = Array.from({ length: kRows }, (_, i) => ({ id: i, text: `{braces} } { "${i}"`, more: { a: [1, { b: '}' }] } }));
const findings = [{ claim: 'tail', evidence: [{ kind: 'url', locator: 'https://example.test', excerpt: null }] }];
const object = JSON.stringify({ notes, findings });
const reply = `Here is what I found {and some {braces} in prose}.\n${object}`;
const prose = '{ "a": [1, {"b": "}"}] } } { prose with {braces} and "quotes" '.repeat(Math.ceil(object.length / 60));

if (extractFindings(reply).block?.findings[0]?.claim !== 'tail') throw new Error('the bench reply lost its findings');
if (extractFindings(`${prose}}`).block !== null) throw new Error('the prose reply found findings');

describe('findings from a 1 MB reply', () => {
  bench('JSON.parse of a 1 MB object', () => {
    JSON.parse(object);
  });

  bench('extractFindings of a 1 MB reply full of braces', () => {
    extractFindings(reply);
  });

  bench('extractFindings of 1 MB of prose full of braces', () => {
    extractFindings(`${prose}}`);
  });
});
