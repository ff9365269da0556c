// A user's correction of an answer: which rule applies (words matched whole, the first rule that
// matches wins) and what it does to the memories the answer used.
import type { MemoryEntry } from '../conversations/messages';
import type { CloudMemory } from './cloudMemory';

export type CorrectionRule = 'learn-error' | 'forget' | 'suppress' | 'replace' | 'remember';

const kErrorWords = ['error', 'failure', 'failed', 'fix', 'tool', 'build', 'test', 'runtime'];
const kForgetWords = ['forget', 'remove', 'delete', 'wrong', 'false'];
const kSuppressPhrases = ['do not use', "don't use", 'not here', 'suppress'];

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const kGroups: [string, string[]][] = [
  ['error', kErrorWords],
  ['forget', kForgetWords],
  ['suppress', kSuppressPhrases],
];
// One pattern for every rule's words, each a whole word: a long correction is read once.
const kRuleWords = new RegExp(`\\b(?:${kGroups.map(([name, words]) => `(?<${name}>${words.map(escape).join('|')})`).join('|')})\\b`, 'g');

// Which groups of rule words the (lower-case) text holds.
export function ruleWordsIn(text: string): Set<string> {
  const found = new Set<string>();
  for (const match of text.matchAll(kRuleWords)) {
    for (const [name] of kGroups) if (match.groups?.[name] !== undefined) found.add(name);
    if (found.size === kGroups.length) break;
  }
  return found;
}

export function correctionRule(correction: string, used: MemoryEntry[], errorFix: { error?: string | null; fix?: string | null } = {}): CorrectionRule {
  const text = correction.trim().toLowerCase();
  const target = used.find((memory) => typeof memory.id === 'string' && memory.id !== '');
  const words = ruleWordsIn(text);
  if (errorFix.error && errorFix.fix && words.has('error')) return 'learn-error';
  if (target !== undefined && words.has('forget')) return 'forget';
  if (target !== undefined && words.has('suppress')) return 'suppress';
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
