// The spend a turn's "prompt-complete" carries, read from what each CLI reports. The numbers come
// from a child's output: a token count is a whole number of at least 0 (else it is left out) and
// a cost only a finite number of US dollars of at least 0.
const tokenCount = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : undefined);
const costUsd = (value) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : undefined);
const recordOf = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {});

// Claude Code's result line: its usage, cached input counted as input, and its own price.
export function claudeTurnSpend(message) {
  const usage = recordOf(recordOf(message).usage);
  const input = ['input_tokens', 'cache_read_input_tokens', 'cache_creation_input_tokens'].reduce((sum, key) => sum + (tokenCount(usage[key]) ?? 0), 0);
  const output = tokenCount(usage.output_tokens);
  const cost = costUsd(recordOf(message).total_cost_usd);
  return {
    usage: { ...(Number.isSafeInteger(input) ? { input_tokens: input } : {}), ...(output !== undefined ? { output_tokens: output } : {}) },
    ...(cost !== undefined ? { cost_usd: cost } : {}),
  };
}

// Gemini's prompt answer: both counts or no spend.
export function geminiTurnSpend(answer) {
  const usage = recordOf(recordOf(answer).usage);
  const input = tokenCount(usage.inputTokens);
  const output = tokenCount(usage.outputTokens);
  return input !== undefined && output !== undefined ? { usage: { input_tokens: input, output_tokens: output } } : undefined;
}

// Codex counts tokens for the whole thread: a turn's usage is what the count grew by since the
// last turn ended (or since the thread opened, a resumed thread's history included there).
export class ThreadTokens {
  total = null;
  base = null;

  // A thread-wide count, seen inside a turn or between turns.
  observe(usage, inTurn) {
    const total = recordOf(recordOf(usage).total);
    const input = tokenCount(total.inputTokens);
    const output = tokenCount(total.outputTokens);
    if (input === undefined || output === undefined) return;
    this.total = { input, output };
    if (!inTurn) this.base = this.total;
  }

  // The ending turn's growth; the count so far becomes the next turn's base.
  turnSpend() {
    if (!this.total) return undefined;
    const base = this.base ?? { input: 0, output: 0 };
    this.base = this.total;
    return { usage: { input_tokens: Math.max(0, this.total.input - base.input), output_tokens: Math.max(0, this.total.output - base.output) } };
  }
}
