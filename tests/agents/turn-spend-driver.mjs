// The spend the adapters read from a CLI's output, over a few outputs a CLI might write: prints
// one JSON line of each case's meta (null for none). argv[2]: the runtime's folder.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const { ThreadTokens, claudeTurnSpend, geminiTurnSpend } = await import(pathToFileURL(path.join(path.resolve(process.argv[2]), 'turn-spend.mjs')).href);
const codex = (events) => {
  const tokens = new ThreadTokens();
  const spent = [];
  for (const [kind, total] of events) {
    if (kind === 'end') spent.push(tokens.turnSpend() ?? null);
    else tokens.observe({ total }, kind === 'in');
  }
  return spent;
};
const found = {
  claudeStringCount: claudeTurnSpend({ usage: { input_tokens: 10, cache_read_input_tokens: '5', output_tokens: 3 }, total_cost_usd: 0.25 }),
  claudeOdd: claudeTurnSpend({ usage: { input_tokens: 1.5, cache_creation_input_tokens: 4, output_tokens: -2 }, total_cost_usd: -1 }),
  claudeNoUsage: claudeTurnSpend({ usage: null, total_cost_usd: '0.1' }),
  geminiNegative: geminiTurnSpend({ usage: { inputTokens: -4, outputTokens: 2 } }) ?? null,
  geminiSound: geminiTurnSpend({ usage: { inputTokens: 4, outputTokens: 2 } }) ?? null,
  codex: codex([
    ['out', { inputTokens: 100, outputTokens: 10 }],
    ['in', { inputTokens: 150.5, outputTokens: 20 }],
    ['in', { inputTokens: 160, outputTokens: 25 }],
    ['end'],
    ['in', { inputTokens: '900', outputTokens: 30 }],
    ['end'],
  ]),
};
console.log(JSON.stringify(found));
