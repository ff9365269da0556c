// Fuzz target for the spend the adapters read from each CLI's output for a turn's
// "prompt-complete" (turn-spend.mjs): Claude Code's result line, Gemini's prompt answer and Codex's
// thread-wide token totals, built from odd values at random (seeded, so a failure repeats) and
// also sent through JSON text as a CLI would write them. What must hold for every input:
// - every token count given is a whole number of at least 0 within the safe integers, and is
//   the CLI's own count (Claude's input: its three input counts added, those that are counts);
//   a count that is not a whole number of at least 0 is left out, never turned into one;
// - a cost is given exactly when the CLI's is a finite number of at least 0, as it was given;
// - Gemini's spend is there exactly when both its counts are counts;
// - Codex's turns, whatever the order of totals and turn ends, give what a model of the target's
//   own gives (the growth of the last sound total over the one at the end of the turn before, or
//   at the thread's opening), and while the totals only grow the turns never add up to more;
// - the meta written as JSON reads back the same.
// Usage: node turn_spend_fuzz.mjs <scratch> [runs] [seed]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { ThreadTokens, claudeTurnSpend, geminiTurnSpend } = await import(path.join(here, '../../Resources/embedded-runtime/provider-runtime/turn-spend.mjs'));

const runs = Number(process.argv[3] ?? 20000);
let seed = Number(process.argv[4] ?? 5051) >>> 0;

const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const failures = [];
const fail = (what, input) => failures.push(`${what}: ${JSON.stringify(input, (_, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v)).slice(0, 300)}`);

const ODD = [0, -0, 1, 7, -1, 0.5, 1.5, -2.5, 2 ** 53 - 1, 2 ** 53, 2 ** 60, 1e300, -1e300, Number.MAX_VALUE, Number.MIN_VALUE, NaN, Infinity, -Infinity, '12', '', '0x10', ' 3 ', null, undefined, true, false, [], [4], {}, { n: 1 }];
const value = () => (below(3) === 0 ? below(1_000_000) : below(4) === 0 ? random() * 10 : pick(ODD));
const maybe = (object, key, v) => {
  if (below(5) !== 0) object[key] = v;
  return object;
};

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isCost = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

function checkCounts(meta, input) {
  if (meta === undefined) return;
  const usage = meta.usage;
  if (usage === null || typeof usage !== 'object') return fail('a spend without a usage record', input);
  for (const [key, n] of Object.entries(usage)) {
    if (key !== 'input_tokens' && key !== 'output_tokens') fail(`a usage member of its own (${key})`, input);
    if (!isCount(n)) fail(`${key} is not a whole count of at least 0 (${n})`, input);
  }
  if ('cost_usd' in meta && !isCost(meta.cost_usd)) fail(`cost_usd is not a finite amount of at least 0 (${meta.cost_usd})`, input);
  if (JSON.stringify(JSON.parse(JSON.stringify(meta))) !== JSON.stringify(meta)) fail('the meta does not read back from JSON', input);
}

// A line as the CLI writes it: values JSON cannot hold become null, as they would arrive.
const throughJson = (v) => JSON.parse(JSON.stringify(v, (_, x) => (x === undefined ? null : x)) ?? 'null');

function checkClaude(message, input) {
  const meta = claudeTurnSpend(message);
  checkCounts(meta, input);
  const usage = message?.usage !== null && typeof message?.usage === 'object' && !Array.isArray(message.usage) ? message.usage : {};
  const input_tokens = ['input_tokens', 'cache_read_input_tokens', 'cache_creation_input_tokens'].reduce((sum, key) => sum + (isCount(usage[key]) ? usage[key] : 0), 0);
  const expected = {
    ...(Number.isSafeInteger(input_tokens) ? { input_tokens } : {}),
    ...(isCount(usage.output_tokens) ? { output_tokens: usage.output_tokens } : {}),
  };
  if (JSON.stringify(meta.usage) !== JSON.stringify(expected)) fail(`Claude's usage is not its counts (${JSON.stringify(meta.usage)})`, input);
  const cost = message?.total_cost_usd;
  if (isCost(cost) ? meta.cost_usd !== cost : 'cost_usd' in meta) fail(`Claude's cost is not its own (${meta.cost_usd})`, input);
}

function checkGemini(answer, input) {
  const meta = geminiTurnSpend(answer);
  checkCounts(meta, input);
  const usage = answer?.usage;
  const counted = usage !== null && typeof usage === 'object' && isCount(usage.inputTokens) && isCount(usage.outputTokens);
  if (counted !== (meta !== undefined)) fail(`Gemini's spend ${counted ? 'missing' : 'given from unsound counts'}`, input);
  if (counted && (meta.usage.input_tokens !== usage.inputTokens || meta.usage.output_tokens !== usage.outputTokens)) fail("Gemini's counts changed", input);
}

// A thread: totals seen between and inside turns, turn ends between them.
function checkCodex() {
  const tokens = new ThreadTokens();
  const events = [];
  let model = { total: null, base: null };
  const growing = below(2) === 0;
  let high = { input: 0, output: 0 };
  let summed = { input: 0, output: 0 };
  let inTurn = false;
  for (let n = 1 + below(12); n > 0; n--) {
    const r = below(4);
    if (r === 0) {
      inTurn = !inTurn;
      if (!inTurn) {
        const meta = tokens.turnSpend();
        events.push('end');
        checkCounts(meta, events);
        const base = model.base ?? { input: 0, output: 0 };
        const expected = model.total ? { usage: { input_tokens: Math.max(0, model.total.input - base.input), output_tokens: Math.max(0, model.total.output - base.output) } } : undefined;
        if (model.total) model.base = model.total;
        if (JSON.stringify(meta) !== JSON.stringify(expected)) fail(`a Codex turn's growth is ${JSON.stringify(meta)}, not ${JSON.stringify(expected)}`, events);
        if (meta) summed = { input: summed.input + meta.usage.input_tokens, output: summed.output + meta.usage.output_tokens };
      }
    } else {
      let total;
      if (growing) {
        high = { input: high.input + below(5000), output: high.output + below(500) };
        total = { inputTokens: high.input, outputTokens: high.output };
      } else total = maybe(maybe({}, 'inputTokens', value()), 'outputTokens', value());
      const usage = below(10) === 0 ? pick([null, {}, { total: null }, { total: [] }]) : { total, last: {} };
      const sent = below(2) ? throughJson(usage) : usage;
      tokens.observe(sent, inTurn);
      events.push([inTurn ? 'in' : 'out', sent]);
      const t = sent?.total;
      if (t && isCount(t.inputTokens) && isCount(t.outputTokens)) {
        model.total = { input: t.inputTokens, output: t.outputTokens };
        if (!inTurn) model.base = model.total;
      }
    }
  }
  if (inTurn) {
    inTurn = false;
    const meta = tokens.turnSpend();
    events.push('end');
    checkCounts(meta, events);
    if (meta) summed = { input: summed.input + meta.usage.input_tokens, output: summed.output + meta.usage.output_tokens };
    model.base = model.total ?? model.base;
  }
  // Totals that only grow: the turns' growth never adds up to more than the thread's last total.
  if (growing && model.total && (summed.input > model.total.input || summed.output > model.total.output)) fail('Codex turns counted more than the thread grew', events);
}

let checked = 0;
for (let i = 0; i < runs; i++) {
  const kind = below(3);
  if (kind === 0) {
    const usage = {};
    for (const key of ['input_tokens', 'cache_read_input_tokens', 'cache_creation_input_tokens', 'output_tokens']) maybe(usage, key, value());
    const message = below(12) === 0 ? pick([{}, { usage: null }, { usage: 5 }, { usage: [] }]) : maybe({ type: 'result', usage }, 'total_cost_usd', value());
    const sent = below(2) ? throughJson(message) : message;
    checkClaude(sent, sent);
  } else if (kind === 1) {
    const answer = below(12) === 0 ? pick([null, {}, { usage: null }, { usage: 'x' }]) : { stopReason: 'end_turn', usage: maybe(maybe({}, 'inputTokens', value()), 'outputTokens', value()) };
    const sent = below(2) ? throughJson(answer) : answer;
    checkGemini(sent, sent);
  } else checkCodex();
  checked++;
}

if (failures.length) {
  console.log(`${failures.length} failures in ${checked} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${checked} inputs, no failure`);
