import { describe, expect, it, vi } from 'vitest';
import { applyCorrection, correctionRule } from './corrections';

const used = [{ type: 'semantic', summary: 'no id' }, { type: 'preference', summary: 'likes tea', id: 'm1' }];

describe('correction rules', () => {
  it.each([
    ['the build failed, use make instead', used, { error: 'E', fix: 'F' }, 'learn-error'],
    ['the build failed, use make instead', used, {}, 'replace'],
    ['that is wrong', used, {}, 'forget'],
    ['please Delete that', used, {}, 'forget'],
    ["don't use that here", used, {}, 'suppress'],
    ['not here please', used, {}, 'suppress'],
    ['I prefer coffee now', used, {}, 'replace'],
    ['that is wrong', [{ type: 'semantic', summary: 'no id' }], {}, 'remember'],
    // Whole words only: none of these hold a rule's word.
    ['the wrongly named file', used, {}, 'replace'],
    ['a testing harness, prefix fixtures', used, { error: 'E', fix: 'F' }, 'replace'],
    ['falsehood and removed items', used, {}, 'replace'],
  ])('"%s" → %s', (text, memories, errorFix, rule) => {
    expect(correctionRule(text, memories, errorFix)).toBe(rule);
  });

  it.each([
    ['forget it', 'forget'],
    ['forgetting it', 'replace'],
    ['re-test it', 'learn-error'],
    ['test_case', 'replace'],
    ["i don't use it", 'suppress'],
    ["i don't user", 'replace'],
    ['the wrong fix, do not use it', 'learn-error'],
  ])('"%s" with an error and a fix → %s', (text, rule) => {
    expect(correctionRule(text, used, text.includes('use') && !text.includes('fix') ? {} : { error: 'E', fix: 'F' })).toBe(rule);
  });

});

describe('applying a correction', () => {
  const memory = () => ({
    learnFromError: vi.fn(async () => undefined),
    forget: vi.fn(async () => undefined),
    replace: vi.fn(async () => ({ memoryId: 'new', replacedMemoryForgotten: true })),
    remember: vi.fn(async () => 'new'),
  });

  it('requires a correction', async () => {
    await expect(applyCorrection(memory(), { correction: '  ', used, answerId: 'a1' })).rejects.toThrow('Correction is required');
  });

  it('forgets, suppresses without a request, replaces and remembers with their notices', async () => {
    const calls = memory();
    expect(await applyCorrection(calls, { correction: 'that is false', used, answerId: 'a1' })).toEqual({
      rule: 'forget',
      notice: 'Forgot the incorrect remembered detail.',
      droppedMemoryId: 'm1',
    });
    expect(calls.forget).toHaveBeenCalledWith('m1');
    const suppressed = await applyCorrection(calls, { correction: 'do not use this', used, answerId: 'a1' });
    expect(suppressed.notice).toBe('Suppressed that memory for this answer context.');
    expect(suppressed.suppression).toEqual({ memoryId: 'm1', answerId: 'a1', reason: 'operator requested contextual suppression' });
    expect(calls.forget).toHaveBeenCalledTimes(1);
    const replaced = await applyCorrection(calls, { correction: 'I like coffee', used, answerId: 'a1' });
    expect(replaced).toEqual({ rule: 'replace', notice: 'Replaced the remembered detail with your correction.', droppedMemoryId: 'm1' });
    expect(calls.replace).toHaveBeenCalledWith('m1', 'I like coffee', 'preference', { corrected_from_answer: 'a1' });
    calls.replace.mockResolvedValueOnce({ memoryId: 'new', replacedMemoryForgotten: false });
    expect(await applyCorrection(calls, { correction: 'I like coffee', used, answerId: 'a1' })).toEqual({
      rule: 'replace',
      notice: 'Stored your correction, but the outdated detail could not be removed.',
    });
    expect((await applyCorrection(calls, { correction: 'always answer briefly', used: [], answerId: 'a2' })).notice).toBe(
      'Stored the correction for future answers.',
    );
    expect(calls.remember).toHaveBeenCalledWith('always answer briefly', { memoryType: 'preference', metadata: { corrected_from_answer: 'a2' } });
    const learned = await applyCorrection(calls, { correction: 'the test fix is this', used, answerId: 'a3', error: 'E', fix: 'F' });
    expect(learned.notice).toBe('Learned the error fix for future runs.');
    expect(calls.learnFromError).toHaveBeenCalledWith('E', 'F', { metadata: { correction: 'the test fix is this', answer_id: 'a3' } });
  });
});
