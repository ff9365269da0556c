import { describe, expect, it, vi } from 'vitest';
import {
  buildLineage,
  buildSummaryPrompt,
  chooseSummarizerModels,
  cleanPreviousSummary,
  createCompactionCooldown,
  estimateMessageTokens,
  estimateValueTokens,
  fnv1aHex,
  localFallbackSummary,
  planCut,
  pruneMessages,
  pruneTail,
  summarizeWithFallbacks,
  type CompactionMessage,
  type CutPlanMessage,
} from './compaction';

const m = (tokens: number, role = 'assistant', groupId: string | null = null): CutPlanMessage => ({ tokens, role, groupId });
const tool = (id: string, toolResult: unknown, extra: Partial<CompactionMessage> = {}): CompactionMessage => ({
  id,
  role: 'tool',
  content: '',
  toolName: 'read_file',
  toolResult,
  ...extra,
});

describe('token estimates', () => {
  it.each([
    ['', 0],
    ['abcd', 1],
    ['abcde', 2],
    [{ a: 1 }, 2],
    [undefined, 0],
  ])('%j counts %i', (value, tokens) => {
    expect(estimateValueTokens(value)).toBe(tokens);
  });

  it('counts content, arguments, result and 1,600 per image', () => {
    expect(
      estimateMessageTokens({ id: 'x', role: 'tool', content: 'abcd', toolArgs: 'abcdefgh', toolResult: 'ab', imageParts: 2 }),
    ).toBe(1 + 2 + 1 + 3_200);
  });

  it('a value that cannot be serialized counts 0', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(estimateValueTokens(cyclic)).toBe(0);
  });
});

describe('cut plan', () => {
  // contextLimit 100 → budget 35 tokens.
  it.each([
    { name: 'keeps what fits', list: [m(30, 'user'), m(20), m(10, 'user'), m(10)], cut: 2, over: false },
    { name: 'the last two stay even over budget', list: [m(5, 'user'), m(30, 'user'), m(30)], cut: 1, over: true },
    {
      name: 'a cut inside a group moves to its start',
      list: [m(30, 'user'), m(10, 'assistant', 'g'), m(10, 'tool', 'g'), m(10, 'user'), m(10)],
      cut: 1,
      over: true,
    },
    {
      name: 'a cut after the last user message moves back to it',
      list: [m(30, 'user'), m(1), m(1), m(1), m(1), m(30), m(3)],
      cut: 0,
      over: true,
    },
  ])('$name', ({ list, cut, over }) => {
    const plan = planCut(list, { contextLimit: 100 });
    expect(plan.cutIndex).toBe(cut);
    expect(plan.overBudget).toBe(over);
    expect(plan.preserveCount).toBe(list.length - cut);
    expect(plan.tailTokens).toBe(list.slice(cut).reduce((s, x) => s + x.tokens, 0));
  });

  it('without the user anchor the cut stays where the budget put it', () => {
    const plan = planCut([m(30, 'user'), m(5), m(30), m(3)], { contextLimit: 100, anchorLatestUser: false });
    expect(plan.cutIndex).toBe(2);
    expect(planCut([m(30, 'user'), m(5), m(30), m(3)], { contextLimit: 100 }).cutIndex).toBe(0);
    expect(planCut([m(5), m(30), m(30)], { contextLimit: 100, anchorLatestUser: false })).toMatchObject({ cutIndex: 1, overBudget: true });
  });

  it('no messages: nothing to cut', () => {
    expect(planCut([], { contextLimit: 100 })).toEqual({ cutIndex: 0, preserveCount: 0, tailTokens: 0, tailBudget: 35, overBudget: false });
  });
});

describe('pruning', () => {
  it('replaces the older of two identical results and leaves protected messages alone', () => {
    const list = [tool('a', 'same'), tool('b', 'same'), tool('c', 'other'), tool('d', 'other')];
    const { messages, stats } = pruneMessages(list, { protectedFromIndex: 3 });
    expect(messages.map((x) => x.toolResult)).toEqual([
      '[duplicate of a more recent read_file result — omitted at compaction]',
      'same',
      '[duplicate of a more recent read_file result — omitted at compaction]',
      'other',
    ]);
    expect(stats.duplicateToolResults).toBe(2);
    expect(list[0]!.toolResult).toBe('same');
  });

  it('summarizes long results by their first line', () => {
    const long = `first line\n${'x'.repeat(900)}`;
    const { messages, stats } = pruneMessages([tool('a', long, { toolName: null })]);
    expect(messages[0]!.toolResult).toBe(
      `[tool result — ${long.length} chars; first line: "first line"; full output dropped at compaction]`,
    );
    expect(stats.summarizedToolResults).toBe(1);
  });

  it('keeps only the newest images', () => {
    const list: CompactionMessage[] = [
      { id: 'a', role: 'user', content: 'look', imageParts: 2 },
      { id: 'b', role: 'user', content: 'again', imageParts: 1 },
    ];
    const { messages, stats } = pruneMessages(list);
    expect(messages[0]).toMatchObject({ imageParts: 0, content: 'look\n[2 image(s) removed at compaction]' });
    expect(messages[1]).toMatchObject({ imageParts: 1, content: 'again' });
    expect(stats.strippedMediaParts).toBe(2);
    expect(stats.tokensAfter).toBeLessThan(stats.tokensBefore);
  });

  it.each([
    [JSON.stringify({ path: 'a', text: 'y'.repeat(1_200), n: 3 }), { path: 'a', text: `${'y'.repeat(1_000)}…[truncated]`, n: 3 }],
    ['z'.repeat(1_100), { _truncated: 'z'.repeat(1_000) }],
  ])('shortens long arguments', (toolArgs, expected) => {
    const { messages, stats } = pruneMessages([{ id: 'a', role: 'assistant', content: '', toolArgs }]);
    expect(JSON.parse(messages[0]!.toolArgs!)).toEqual(expected);
    expect(stats.truncatedToolArgs).toBe(1);
  });

  it('a tail that stays large reports it', () => {
    const result = pruneTail([{ id: 'a', role: 'user', content: 'q'.repeat(400) }], 10);
    expect(result).toMatchObject({ tailTokensBefore: 100, tailTokensAfter: 100, stillOverBudget: true });
  });
});

describe('summary prompt', () => {
  it('a first summary asks for the format over the conversation', () => {
    const prompt = buildSummaryPrompt({ newTurns: 'USER: hi' });
    expect(prompt.startsWith('Summarize this conversation into EXACTLY the structured format below. Each field')).toBe(true);
    expect(prompt).toContain('Total output must be under 200 tokens. ');
    expect(prompt).toContain('\n\nACTIVE_TASK: <');
    expect(prompt.endsWith('\n\nConversation:\nUSER: hi\n\nStructured summary:')).toBe(true);
    expect(prompt).not.toContain('PREVIOUS SUMMARY (');
  });

  it('a later one carries the cleaned previous summary', () => {
    const prompt = buildSummaryPrompt({
      previousSummary: '[Auto-compaction restored prior context]\n Prior work summary: OLD\n\nVERIFY-BEFORE-ACTING: x',
      newTurns: 'USER: more',
      mode: 'agent',
      maxTokens: 300,
    });
    expect(prompt.startsWith('You are maintaining a running summary of an AI agent conversation.')).toBe(true);
    expect(prompt).toContain('under 300 tokens');
    expect(prompt).toContain('\n\nPREVIOUS SUMMARY (carry forward still-relevant facts):\nOLD\n\nNEW TURNS TO INCORPORATE:\nUSER: more');
  });

  it('cleaning removes repeated markers', () => {
    expect(cleanPreviousSummary('Prior work summary: [Auto-compaction restored prior context] Prior work summary:  S ')).toBe('S');
  });
});

describe('summarizer', () => {
  const authError = new Error('token expired');
  const isAuthError = (error: unknown) => error === authError;

  it('tries primary, one refresh, then the fallback model, then the local text', async () => {
    const attempt = vi.fn(async (model: string): Promise<string> => {
      throw model === 'p' ? authError : new Error(`${model} down`);
    });
    const refreshAuth = vi.fn(async () => true);
    const outcome = await summarizeWithFallbacks({
      primaryModel: 'p',
      fallbackModels: ['f1', 'f2'],
      attempt,
      isAuthError,
      refreshAuth,
      deterministicFallback: () => 'LOCAL',
    });
    expect(attempt.mock.calls.map(([model]) => model)).toEqual(['p', 'p', 'f1', 'f2']);
    expect(refreshAuth).toHaveBeenCalledTimes(1);
    expect(outcome).toEqual({ status: 'fallback', summary: 'LOCAL', reason: 'f2 down' });
  });

  it('a refresh that fails does not retry; a fallback model that answers wins', async () => {
    const attempt = vi.fn(async (model: string) => {
      if (model === 'p') throw authError;
      return 'S';
    });
    const outcome = await summarizeWithFallbacks({ primaryModel: 'p', fallbackModels: ['f'], attempt, isAuthError, refreshAuth: async () => false });
    expect(attempt).toHaveBeenCalledTimes(2);
    expect(outcome).toEqual({ status: 'ok', summary: 'S', model: 'f', usedFallbackModel: true });
  });

  it('an invalid summary is an error; nothing else aborts with the reason', async () => {
    expect(await summarizeWithFallbacks({ primaryModel: 'p', attempt: async () => '  ' })).toEqual({
      status: 'aborted',
      reason: 'summarizer returned an invalid summary',
    });
    expect(await summarizeWithFallbacks({ noModelReason: 'no model', attempt: async () => 'x' })).toEqual({
      status: 'aborted',
      reason: 'no model',
    });
  });

  it('the local text lists resources, tools and the latest request', () => {
    const text = localFallbackSummary([
      { id: '1', role: 'user', content: 'read  src/app/main.ts and https://example.test/a?b=1 "x"' },
      tool('2', 'see /etc/hosts'),
      { id: '3', role: 'user', content: `  ${'w'.repeat(300)}  ` },
    ]);
    const lines = text.split('\n');
    expect(lines[0]!.startsWith('[FALLBACK SUMMARY — generated locally')).toBe(true);
    expect(lines).toContain('RESOURCES: src/app/main.ts, https://example.test/a?b=1, /etc/hosts');
    expect(lines).toContain('REMAINING: continue work involving tools: read_file');
    expect(lines.at(-1)).toBe(`LATEST_USER_REQUEST: ${'w'.repeat(279)}…`);
    expect(localFallbackSummary([])).toContain('REMAINING: none recorded\nLATEST_USER_REQUEST: none recorded');
  });
});

describe('lineage', () => {
  it('FNV-1a matches the reference values', () => {
    expect(fnv1aHex('')).toBe('811c9dc5');
    expect(fnv1aHex('a')).toBe('e40c292c');
    expect(fnv1aHex('foobar')).toBe('bf9cf968');
  });

  it('the second compaction is generation 2 with the first summary hash', () => {
    const first = buildLineage({ compactedMessageCount: 5, now: 1 });
    expect(first).toEqual({ compactedMessageCount: 5, compactedAt: 1, iterative: false, generation: 1 });
    const second = buildLineage({ previousLineage: first, previousSummary: 'Prior work summary: S1', compactedMessageCount: 3, now: 2 });
    expect(second).toEqual({ previousSummaryHash: fnv1aHex('S1'), compactedMessageCount: 3, compactedAt: 2, iterative: true, generation: 2 });
  });
});

describe('summarizer model choice and cool-down', () => {
  it.each([
    [[{ id: 'x/flash-1' }, { id: 'anthropic/claude-sonnet-4' }, { id: 'y', name: 'Haiku' }], { primaryModel: 'anthropic/claude-sonnet-4', fallbackModels: ['x/flash-1'] }],
    [[{ id: '' }, { id: 'a/HAIKU' }, { id: 'a/HAIKU' }], { primaryModel: 'a/HAIKU', fallbackModels: [] }],
    [[{ id: 'openai/gpt-4o' }], null],
  ])('%j', (models, expected) => {
    expect(chooseSummarizerModels(models)).toEqual(expected);
  });

  it('pauses for 60 s and forgets an expired entry', () => {
    const cooldown = createCompactionCooldown();
    cooldown.enter('c', 1_000);
    expect(cooldown.isCoolingDown('c', 60_999)).toBe(true);
    expect(cooldown.isCoolingDown('c', 61_000)).toBe(false);
    cooldown.enter('c', 0);
    cooldown.clear('c');
    expect(cooldown.isCoolingDown('c', 1)).toBe(false);
  });
});
