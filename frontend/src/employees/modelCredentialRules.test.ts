import { describe, expect, it } from 'vitest';
import { approvalProblem, modelReadBackGaps, notStartedText, repairText, reviewNotStarted } from './modelCredentialRules';
import { defaultSelection, type ModelSelection } from './modelConnection';

describe('a Passwords review that never started', () => {
  it.each<[string, boolean]>([
    ['HTTP 404: delegation request not found', true],
    ['upstream HTTP 404 Not Found: Delegation Request Not Found', true],
    ['http 404 delegation request not found', true],
    ['HTTP 500: delegation request not found', false],
    ['HTTP 404: deployment not found', false],
  ])('%s', (text, expected) => {
    expect(reviewNotStarted(new Error(text))).toBe(expected);
  });

  it('words the two cases by whether a launch address is known', () => {
    expect(notStartedText(true)).toBe('This Passwords review has not started yet. Open Tavro Passwords, complete the review, then refresh.');
    expect(notStartedText(false)).toBe('The previous Passwords setup was never completed or is no longer available. Start a new Passwords setup to continue.');
  });
});

describe('an approval of a model credential', () => {
  it.each<[string, { status: string; resultId: string | null; mapping: Record<string, string> }, string | null]>([
    ['still pending', { status: 'pending', resultId: null, mapping: {} }, null],
    ['declined', { status: 'declined', resultId: null, mapping: {} }, 'The Passwords approval ended as declined. Start a new setup to continue.'],
    ['approved without a result', { status: 'approved', resultId: null, mapping: {} }, 'The approval is missing its policy result; refresh again or restart the setup.'],
    ['approved, names missing', { status: 'approved', resultId: 'r', mapping: { A: 'x' } }, 'The approval does not cover B, C; complete the mapping in Tavro Passwords.'],
    ['approved and covering', { status: 'applied', resultId: 'r', mapping: { A: 'x', B: 'y', C: 'z' } }, null],
  ])('%s', (_name, approval, problem) => {
    expect(approvalProblem(approval, ['A', 'B', 'C'])).toBe(problem);
  });
});

describe('the read-back after an applied model credential', () => {
  const codex: ModelSelection = { ...defaultSelection('gpt-5.3-codex'), provider: 'codex', codexCredentials: [{ method: 'chatgpt_subscription', oauthConnectionId: 'conn-1' }] };
  const configure = { operation: 'configure' as const, provider: 'codex' as const, method: 'chatgpt_subscription', approvedReferences: ['conn-1'], modelId: 'gpt-5.3-codex', previousRevisionId: 'rev-1', appliedRevisionId: null };

  it('shows nothing missing when the read-back matches', () => {
    expect(modelReadBackGaps({ model: codex, activeRevisionId: 'rev-2' }, configure)).toEqual([]);
  });

  it('lists every gap of a configure in order', () => {
    const gaps = modelReadBackGaps({ model: { ...defaultSelection('other'), credentialKind: null }, activeRevisionId: 'rev-1' }, configure);
    expect(gaps).toEqual(['the provider is tavro, not codex', 'the approved authentication method', 'the approved credential reference', 'the requested model id', 'a new active revision']);
    expect(repairText(gaps.slice(0, 1))).toBe(
      'The approval applied, but the read-back does not show the provider is tavro, not codex. The Employee may be approved but not bound — refresh to re-verify before relying on it.',
    );
  });

  it('asks a remove to leave Codex and the applied revision to be active', () => {
    const remove = { ...configure, operation: 'remove' as const, modelId: null, appliedRevisionId: 'rev-3' };
    expect(modelReadBackGaps({ model: codex, activeRevisionId: 'rev-2' }, remove)).toEqual(['the codex connection is still active', 'the applied revision']);
    expect(modelReadBackGaps({ model: defaultSelection(null), activeRevisionId: 'rev-3' }, remove)).toEqual([]);
  });
});
