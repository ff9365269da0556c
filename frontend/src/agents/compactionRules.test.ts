import { describe, expect, it } from 'vitest';
import {
  codexBlockCap,
  createCompactionLease,
  isReportableCompactionError,
  kCodexPromptCap,
  kTightTailRatio,
  pickSummarizer,
  prependPriorWork,
  priorWorkBlock,
  pruneAgentMessages,
  selectTail,
  summaryTurns,
  toCompactionMessages,
} from './compactionRules';
import type { AgentMessage } from './types';

let next = 0;
const msg = (type: AgentMessage['type'], tokens: number, extra: Partial<AgentMessage> = {}): AgentMessage => ({
  id: `m${(next += 1)}`,
  type,
  content: 'x'.repeat(tokens * 4),
  timestamp: next,
  ...extra,
});
const u = (tokens: number) => msg('user', tokens);
const a = (tokens: number) => msg('assistant', tokens);
const tool = (title: string, result: unknown, call: Record<string, unknown> = {}) =>
  msg('tool', 0, { content: '', toolCallId: `c${next}`, toolCall: { title, status: 'completed', result, ...call } });

describe('tail selection', () => {
  // Context window 1,000 tokens: the tail budget is 350 (0.35) or 150 (the tight 0.15).
  it.each([
    ['keeps whole turns that fit, newest first', [u(100), a(100), u(100), a(100), u(50), a(50)], 0.35, { cutIndex: 2, preserveCount: 4, tailTokens: 300, overBudget: false }],
    ['moves the cut to the start of the turn it fell into', [u(100), a(100), a(100), u(50), a(50)], 0.35, { cutIndex: 0, preserveCount: 5, tailTokens: 400, overBudget: true }],
    ['always keeps two messages, even over budget', [u(100), a(100), u(1000), a(1000)], 0.35, { cutIndex: 2, preserveCount: 2, tailTokens: 2000, overBudget: true }],
    ['the tight ratio keeps less', [u(100), a(100), u(100), a(100), u(50), a(50)], kTightTailRatio, { cutIndex: 4, preserveCount: 2, tailTokens: 100, overBudget: false }],
    ['counts tool results and arguments', [u(10), tool('Read', 'r'.repeat(2000), { rawInput: { path: 'p'.repeat(400) } }), u(100), a(100)], 0.35, { cutIndex: 2, preserveCount: 2 }],
    ['a single message is the whole tail', [u(5000)], 0.35, { cutIndex: 0, preserveCount: 1, overBudget: true }],
  ])('%s', (_name, messages, ratio, expected) => {
    expect(selectTail(messages, 1_000, ratio)).toMatchObject(expected);
  });

  it('gives each user message a new turn group that the following messages share', () => {
    const groups = toCompactionMessages([msg('notice', 1), u(1), a(1), tool('Bash', 'ok'), u(1), a(1)]).map((m) => m.groupId);
    expect(groups).toEqual([null, 't1', 't1', 't1', 't2', 't2']);
  });
});

describe('pruning agent messages', () => {
  const long = `first line ${'y'.repeat(150)}\n${'z'.repeat(900)}`;
  it.each([
    [
      'a result repeated later is replaced by a duplicate note',
      [tool('Read', 'same output'), u(1), tool('Read', 'same output')],
      1,
      (m: AgentMessage[]) => expect(m[0]!.toolCall!.result).toBe('[duplicate of a more recent Read result — omitted at compaction]'),
    ],
    [
      'a result over 800 characters is described by its length and first line',
      [tool('Bash', long), u(1)],
      1,
      (m: AgentMessage[]) =>
        expect(m[0]!.toolCall!.result).toBe(`[Bash result — ${long.length} chars; first line: "${long.split('\n')[0]!.slice(0, 120)}"; full output dropped at compaction]`),
    ],
    [
      'an untitled tool is called "tool"',
      [msg('tool', 0, { content: '', toolCall: { result: long } }), u(1)],
      1,
      (m: AgentMessage[]) => expect(String(m[0]!.toolCall!.result)).toMatch(/^\[tool result — /),
    ],
    [
      'argument text values over 1,000 characters are cut',
      [tool('Write', 'ok', { rawInput: { path: '/a', content: 'c'.repeat(1500) } }), u(1)],
      1,
      (m: AgentMessage[]) => expect(m[0]!.toolCall!.rawInput).toEqual({ path: '/a', content: `${'c'.repeat(1000)}…[truncated]` }),
    ],
    [
      'arguments that are not JSON are kept as their first 1,000 characters',
      [tool('Write', 'ok', { rawInput: 'q'.repeat(1200) }), u(1)],
      1,
      (m: AgentMessage[]) => expect(m[0]!.toolCall!.rawInput).toEqual({ _truncated: 'q'.repeat(1000) }),
    ],
    [
      'the protected part stays as it was',
      [u(1), tool('Bash', long)],
      1,
      (m: AgentMessage[]) => expect(m[1]!.toolCall!.result).toBe(long),
    ],
  ])('%s', (_name, messages, protectedFrom, check) => {
    const pruned = pruneAgentMessages(messages, protectedFrom);
    check(pruned.messages);
  });

  it('counts what it did and leaves the input untouched', () => {
    const input = [tool('Read', 'dup'), tool('Bash', long), tool('Write', 'ok', { rawInput: { c: 'c'.repeat(1001) } }), tool('Read', 'dup')];
    const before = JSON.stringify(input);
    const { stats } = pruneAgentMessages(input, 3);
    expect(stats).toMatchObject({ duplicateToolResults: 1, summarizedToolResults: 1, truncatedToolArgs: 1 });
    expect(stats.tokensAfter).toBeLessThan(stats.tokensBefore);
    expect(JSON.stringify(input)).toBe(before);
  });
});

describe('summary turns and the prior-work block', () => {
  it('writes tool results as TOOL(name) and the rest by role, joined by blank lines', () => {
    const turns = summaryTurns(toCompactionMessages([msg('user', 0, { content: 'do it' }), tool('Bash', 'done'), msg('notice', 0, { content: 'n' })]));
    expect(turns).toBe('USER: do it\n\nTOOL(Bash): done\n\nOTHER: n');
  });

  it('wraps the tail, cuts long items, quotes tool titles safely and can leave the retried prompt out', () => {
    const tail = [
      msg('user', 0, { content: 'u'.repeat(2100) }),
      msg('assistant', 0, { content: 'answer' }),
      tool('say "hi"', 'r'.repeat(600)),
      msg('thought', 0, { content: 'hidden' }),
      msg('user', 0, { content: 'retry me' }),
    ];
    expect(priorWorkBlock('S', tail, { dropTrailingUser: true })).toBe(
      'Prior work summary:\nS\n\n<prior_messages>\n' +
        `<prior_user>${'u'.repeat(2000)}... [truncated]</prior_user>\n\n` +
        '<prior_assistant>answer</prior_assistant>\n\n' +
        `<prior_tool name="say 'hi'">${'r'.repeat(500)}... [truncated]</prior_tool>` +
        '\n</prior_messages>',
    );
    expect(priorWorkBlock('S', [])).toBe('Prior work summary:\nS');
  });

  it('under a character cap adds the newest items that fit', () => {
    const tail = [msg('user', 0, { content: 'old'.repeat(20) }), msg('assistant', 0, { content: 'new' })];
    const head = 'Prior work summary:\nS';
    const newest = '<prior_assistant>new</prior_assistant>';
    const room = head.length + 19 + 18 + newest.length;
    expect(priorWorkBlock('S', tail, { charCap: room })).toBe(`${head}\n\n<prior_messages>\n${newest}\n</prior_messages>`);
    expect(priorWorkBlock('S', tail, { charCap: room - 1 })).toBe(head);
    expect(priorWorkBlock('S', tail, { charCap: 0 })).toBe('');
    expect(priorWorkBlock('a long summary', tail, { charCap: 20 })).toBe('Prior... [truncated]');
    expect(priorWorkBlock('a long summary', tail, { charCap: 10 })).toBe('Prior work');
  });

  it('prepends the block to the next prompt and counts the wrapper in the Codex cap', () => {
    expect(prependPriorWork('B', 'next')).toBe('[Auto-compaction restored prior context]\nB\n\n---\n\nnext');
    expect(codexBlockCap('next') + prependPriorWork('', 'next').length).toBe(kCodexPromptCap);
  });
});

describe('the summarizer pick', () => {
  it.each([
    ['only a haiku and a flash model: the haiku first', [{ id: 'anthropic/claude-haiku-4.5' }, { id: 'google/gemini-2.5-flash' }], 'anthropic/claude-haiku-4.5', ['google/gemini-2.5-flash']],
    ['the first cheap one, in catalogue order', [{ id: 'google/gemini-2.5-flash' }, { id: 'anthropic/claude-haiku-4.5' }], 'google/gemini-2.5-flash', ['anthropic/claude-haiku-4.5']],
    ['a sonnet model comes first', [{ id: 'x/flash-lite' }, { id: 'anthropic/claude-sonnet-4.5' }], 'anthropic/claude-sonnet-4.5', ['x/flash-lite']],
    ['a cheap name counts', [{ id: 'vendor/small', name: 'Haiku Small' }], 'vendor/small', []],
    ['batch ids and duplicates are ignored', [{ id: 'anthropic/claude-haiku-4.5:batch' }, { id: 'g/flash' }, { id: 'g/flash' }], 'g/flash', []],
  ])('%s', (_name, models, primary, fallbacks) => {
    expect(pickSummarizer(models)).toEqual({ primaryModel: primary, fallbackModels: fallbacks, reason: null });
  });

  it('names the reason when nothing suits', () => {
    expect(pickSummarizer([{ id: 'openai/gpt-4o' }])).toEqual({
      primaryModel: null,
      fallbackModels: [],
      reason: 'Tavro model catalog did not advertise a suitable summarizer',
    });
  });
});

describe('compaction lease and reportable errors', () => {
  it('is held by one session at a time and released only by its holder', () => {
    const lease = createCompactionLease();
    const first = lease.acquire('a');
    expect(first).toBe(1);
    expect(lease.acquire('b')).toBeNull();
    expect(lease.release('b', first!)).toBe(false);
    expect(lease.release('a', first! + 1)).toBe(false);
    expect(lease.release('a', first!)).toBe(true);
    expect(lease.acquire('b')).toBe(2);
    expect(lease.releaseFor(['x', 'b'])).toBe(true);
    expect(lease.holder()).toBeNull();
  });

  it.each([
    ['There is an issue with the selected model', true],
    ['spawn ENOENT', true],
    ['schema_drift in transcript', true],
    ['Parent JSONL transcript not found', true],
    ['The model claude-x does not exist', true],
    ['does not exist: model', false],
    ['network down', false],
  ])('%s → %s', (text, expected) => {
    expect(isReportableCompactionError(text)).toBe(expected);
  });
});
