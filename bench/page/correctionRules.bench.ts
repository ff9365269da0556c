// A user's correction of an answer is matched against the correction rules' words, whole words
// only, once per correction: on a 32,000-character message with no rule word in it (the worst case,
// every word looked for to the end), against one RegExp.test of the same words.
import { describe } from 'vitest';
import { bench } from './bench';
import { correctionRule } from '../../frontend/src/memory/corrections';

const filler = 'the answer mentioned teapots, retesting, tooling and forgetfulness but nothing else here ';
const message = filler.repeat(Math.ceil(32_000 / filler.length)).slice(0, 32_000);
const used = [{ type: 'semantic', summary: 'likes tea', id: 'm1' }];
const words = ['error', 'failure', 'failed', 'fix', 'tool', 'build', 'test', 'runtime', 'forget', 'remove', 'delete', 'wrong', 'false', 'do not use', "don't use", 'not here', 'suppress'];
const pattern = new RegExp(`\\b(?:${words.join('|')})\\b`);

describe('matching a 32,000-character correction against the rule words', () => {
  bench('one RegExp.test of the same words', () => {
    if (pattern.test(message.toLowerCase())) throw new Error('a rule word matched');
  });

  bench('the correction rules', () => {
    if (correctionRule(message, used, { error: 'E', fix: 'F' }) !== 'replace') throw new Error('a rule word matched');
  });
});
