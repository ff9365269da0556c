import { describe, expect, it } from 'vitest';
import { extractFindings, kInvalidBlockText, kMalformedBlockText, kNoBlockText } from './findings';
import { billingMeasurement, decimalToMicros, localMeasurements } from './spend';

const fence = (body: string, tag = 'tavro-findings') => `\`\`\`${tag}\n${body}\n\`\`\``;
const block = (claim: string) => JSON.stringify({ findings: [{ claim, evidence: [] }] });
const claims = (reply: string) => {
  const out = extractFindings(reply);
  return out.block === null ? out.reason : out.block.findings.map((f) => f.claim);
};

describe('findings extraction', () => {
  it.each([
    ['the last valid block', `${fence(block('first'))}\ntext\n${fence(block('second'))}`, ['second']],
    ['an earlier valid block under an invalid last one', `${fence(block('first'))}\n${fence('{"findings":[{"claim":""}]}')}`, ['first']],
    ['a tag in any case with blanks', fence(block('cased'), '  TAVRO-Findings \t'), ['cased']],
    ['a trailing object without fences', `All done. ${block('bare')}`, ['bare']],
    ['a trailing object with braces in its strings', `x { y ${JSON.stringify({ findings: [{ claim: 'a } { "b', evidence: [] }] })}`, ['a } { "b']],
    ['no block', 'I looked around and found nothing.', kNoBlockText],
    ['a block that breaks a rule', fence('{"findings":[{"claim":"x","evidence":[{"kind":"file_range","locator":"a"}]}]}'), kInvalidBlockText],
    ['a malformed block', fence('{"findings": [oops'), kMalformedBlockText],
    ['a trailing object that breaks a rule', 'text {"findings":[{"claim":"x","evidence":"none"}]}', kNoBlockText],
  ])('takes %s', (_name, reply, expected) => {
    expect(claims(reply)).toEqual(expected);
  });

  it('reads the defaults and refuses one bad element', () => {
    const out = extractFindings(
      fence(
        JSON.stringify({
          findings: [
            { claim: 'mail', evidence: [{ kind: 'email', locator: 'inbox', excerpt: null }], proposed_artifact: { kind: 'email' } },
            { claim: 'patch', confidence: 'verified', evidence: [], proposed_artifact: { kind: 'diff', uri: 'a.diff' }, needs_approval: null },
          ],
          coverage_gaps: [{ subject: 'network' }],
        }),
      ),
    );
    expect(out.block).toEqual({
      findings: [
        { claim: 'mail', confidence: 'asserted', evidence: [{ kind: 'email', locator: 'inbox', excerpt: null }], proposedArtifact: { kind: 'email', uri: null, digest: null }, needsApproval: true },
        { claim: 'patch', confidence: 'verified', evidence: [], proposedArtifact: { kind: 'diff', uri: 'a.diff', digest: null }, needsApproval: false },
      ],
      coverageGaps: [{ subject: 'network', kind: 'other', detail: null }],
    });
    for (const bad of [
      { findings: [{ claim: 'x', evidence: [], confidence: 'maybe' }] },
      { findings: [{ claim: 'x', evidence: [], proposed_artifact: { kind: 'diff', uri: ' ' } }] },
      { findings: [{ claim: 'x', evidence: [], needs_approval: 'yes' }] },
      { findings: [], coverage_gaps: [{ subject: 'a', kind: '' }] },
      { findings: [], coverage_gaps: {} },
    ])
      expect(extractFindings(fence(JSON.stringify(bad))).block).toBeNull();
  });

  it('finds the trailing object of a long reply full of braces', () => {
    const noise = '{ "a": [1, {"b": "}"}] } } { '.repeat(20_000);
    expect(extractFindings(`${noise} ${block('tail')}`).block?.findings[0]?.claim).toBe('tail');
    expect(extractFindings(`${noise}}`).block).toBeNull();
  });
});

describe('money', () => {
  it.each([
    ['0.0000005', 1],
    ['0.0000004', 0],
    ['1.5', 1_500_000],
    [' 2 ', 2_000_000],
    ['3.', 3_000_000],
    ['0.12345678', 123_457],
    ['9007199254', 9_007_199_254_000_000],
    ['9007199255', null],
    ['9007199254740993', null],
    ['-1', null],
    ['1e3', null],
    ['.5', null],
    ['', null],
  ])('reads %j as %s millionths', (text, micros) => {
    expect(decimalToMicros(text)).toBe(micros);
  });

  it('turns billing reports into charged measurements', () => {
    expect(billingMeasurement({ cost: '0.25', asset_symbol: ' usdc ', payment_source: ' card ' }, 'tavro-models')).toEqual({
      amountMicros: 250_000, usdMicros: 250_000, assetSymbol: 'usdc', kind: 'charged', source: 'tavro-models', paymentSource: 'card', inputTokens: null, outputTokens: null,
    });
    expect(billingMeasurement({ cost: '1', asset_symbol: '' }, 's')).toMatchObject({ assetSymbol: 'TAVRO', usdMicros: null, paymentSource: null });
    expect(billingMeasurement({ cost: 0.5 }, 's')).toBeNull();
  });

  it.each([
    ['tokens only', { input_tokens: 1000, output_tokens: 200 }, false, [{ amountMicros: 10_000, kind: 'estimated', inputTokens: 1000, outputTokens: 200, paymentSource: null }]],
    ['a reported cost', { input_tokens: 0, output_tokens: 12.4, cost_usd: 0.0123 }, false, [{ amountMicros: 12_300, kind: 'charged', inputTokens: null, outputTokens: 12, paymentSource: 'provider_reported' }]],
    ['nothing to count', { input_tokens: -5, output_tokens: Number.NaN }, false, []],
    ['a cost beyond the safe integers', { cost_usd: 1e12 }, false, []],
    [
      'paired roles',
      { roles: { planner: { turns: 2, costed_turns: 2, cost_usd: 0.5, input_tokens: 10 }, executor: { turns: 1, costed_turns: 0, cost_usd: 3, input_tokens: 100, output_tokens: 4 } } },
      true,
      [
        { source: 'paired:planner', amountMicros: 500_000, kind: 'charged' },
        { source: 'paired:executor', amountMicros: 600, kind: 'estimated' },
      ],
    ],
    ['a paired role without turns', { roles: { planner: { turns: 0, input_tokens: 9 } } }, true, []],
  ])('measures %s', (_name, report, paired, expected) => {
    const got = localMeasurements(report, paired, 'codex:gpt');
    expect(got).toHaveLength(expected.length);
    expected.forEach((e, i) => expect(got[i]).toMatchObject(e));
  });
});
