// A user's correction of an answer: which rule applies (words matched whole, the first rule that
// matches wins) and what it does to the memories the answer used.
import type { MemoryEntry } from '../conversations/messages';
import type { CloudMemory } from './cloudMemory';

export type CorrectionRule = 'learn-error' | 'forget' | 'suppress' | 'replace' | 'remember';

const kErrorWords = ['error', 'failure', 'failed', 'fix', 'tool', 'build', 'test', 'runtime'];
const kForgetWords = ['forget', 'remove', 'delete', 'wrong', 'false'];
const kSuppressPhrases = ['do not use', "don't use", 'not here', 'suppress'];

const isWordChar = (code: number) =>
  (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95;

// Whether `phrase` occurs in `text` (both lower-case) with no word character on either side. One
// scan per phrase, so a long message costs its length, never a regular expression's backtracking.
export function holdsWord(text: string, phrase: string): boolean {
  for (let at = text.indexOf(phrase); at !== -1; at = text.indexOf(phrase, at + 1)) {
    const before = at === 0 ? false : isWordChar(text.charCodeAt(at - 1)) && isWordChar(phrase.charCodeAt(0));
    const end = at + phrase.length;
    const after = end >= text.length ? false : isWordChar(text.charCodeAt(end)) && isWordChar(phrase.charCodeAt(phrase.length - 1));
    if (!before && !after) return true;
  }
  return false;
}

const holdsAny = (text: string, phrases: string[]) => phrases.some((phrase) => holdsWord(text, phrase));

export function correctionRule(correction: string, used: MemoryEntry[], errorFix: { error?: string | null; fix?: string | null } = {}): CorrectionRule {
  const text = correction.trim().toLowerCase();
  const target = used.find((memory) => typeof memory.id === 'string' && memory.id !== '');
  if (errorFix.error && errorFix.fix && holdsAny(text, kErrorWords)) return 'learn-error';
  if (target !== undefined && holdsAny(text, kForgetWords)) return 'forget';
  if (target !== undefined && holdsAny(text, kSuppressPhrases)) return 'suppress';
  if (target !== undefined) return 'replace';
  return 'remember';
}

export interface CorrectionOutcome {
  rule: CorrectionRule;
  notice: string;
  droppedMemoryId?: string;
  suppression?: { memoryId: string; answerId: string; reason: string };
}

export async function applyCorrection(
  memory: Pick<CloudMemory, 'learnFromError' | 'forget' | 'replace' | 'remember'>,
  request: { correction: string; used: MemoryEntry[]; answerId: string; error?: string | null; fix?: string | null },
): Promise<CorrectionOutcome> {
  const correction = request.correction.trim();
  if (correction === '') throw new Error('Correction is required');
  const rule = correctionRule(correction, request.used, { error: request.error ?? null, fix: request.fix ?? null });
  const target = request.used.find((entry) => typeof entry.id === 'string' && entry.id !== '');
  const targetId = target?.id;
  switch (rule) {
    case 'learn-error':
      await memory.learnFromError(request.error!, request.fix!, { metadata: { correction, answer_id: request.answerId } });
      return { rule, notice: 'Learned the error fix for future runs.', ...(targetId ? { droppedMemoryId: targetId } : {}) };
    case 'forget':
      await memory.forget(targetId!);
      return { rule, notice: 'Forgot the incorrect remembered detail.', droppedMemoryId: targetId! };
    case 'suppress':
      return {
        rule,
        notice: 'Suppressed that memory for this answer context.',
        droppedMemoryId: targetId!,
        suppression: { memoryId: targetId!, answerId: request.answerId, reason: 'operator requested contextual suppression' },
      };
    case 'replace': {
      const replaced = await memory.replace(targetId!, correction, target?.type, { corrected_from_answer: request.answerId });
      return replaced.replacedMemoryForgotten
        ? { rule, notice: 'Replaced the remembered detail with your correction.', droppedMemoryId: targetId! }
        : { rule, notice: 'Stored your correction, but the outdated detail could not be removed.' };
    }
    case 'remember':
      await memory.remember(correction, { memoryType: 'preference', metadata: { corrected_from_answer: request.answerId } });
      return { rule, notice: 'Stored the correction for future answers.' };
  }
}
