import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage, ToolCall } from '../messages';
import { chatTranscript, displayEntries, failureClass, groupSummary, noteIdOf, statusBadge, toolSummary } from './messageList';
import { saveToNotes } from './saveToNotes';

let serial = 0;
function message(type: ChatMessage['type'], extra: Partial<ChatMessage> = {}): ChatMessage {
  serial += 1;
  return {
    id: `m${serial}`,
    type,
    role: type === 'user' ? 'user' : 'assistant',
    content: `text ${serial}`,
    timestamp: serial,
    status: 'complete',
    ...extra,
  };
}
const call = (kind: string, title = kind): ToolCall => ({ toolCallId: `c-${kind}-${title}`, title, kind, status: 'completed' });
const shape = (messages: ChatMessage[]) =>
  displayEntries(messages).map((entry) => (entry.kind === 'tool-group' ? `group:${entry.calls.length}` : entry.message.type));

describe('displayEntries', () => {
  it('groups three tool calls into one card, skipping the results between them, but not two', () => {
    const three = [message('user'), message('tool_call'), message('tool_result'), message('tool_call'), message('tool_call'), message('assistant')];
    expect(shape(three)).toEqual(['user', 'group:3', 'assistant']);
    const two = [message('tool_call'), message('tool_result'), message('tool_call'), message('assistant')];
    expect(shape(two)).toEqual(['tool_call', 'tool_call', 'assistant']);
    const broken = [message('tool_call'), message('tool_call'), message('thought'), message('tool_call')];
    expect(shape(broken)).toEqual(['tool_call', 'tool_call', 'thought', 'tool_call']);
  });

  it('marks a provider or model change between assistant messages, not the first one', () => {
    const entries = displayEntries([
      message('assistant', { provider: 'tavro', modelId: 'a' }),
      message('user'),
      message('assistant', { provider: 'tavro', modelId: 'a' }),
      message('assistant', { provider: 'anthropic', modelId: 'b' }),
    ]);
    const boundaries = entries.map((entry) => (entry.kind === 'message' ? entry.boundary : 'group'));
    expect(boundaries).toEqual([null, null, null, { fromProvider: 'tavro', fromModel: 'a', toProvider: 'anthropic', toModel: 'b' }]);
  });

  it("leaves an employee's tool audit out of its conversation", () => {
    const rows = displayEntries(
      [message('user'), message('tool_call'), message('assistant', { id: 'run:tool_audit:1' }), message('assistant', { content: '> **Tool audit:** ran x' }), message('assistant')],
      true,
    );
    expect(rows).toHaveLength(2);
  });
});

describe('failureClass', () => {
  it.each([
    ['HTTP 402 from upstream', true, 'balance'],
    ['402 session expired', true, 'balance'],
    ['Payment Required', true, 'balance'],
    ['Insufficient VezarEvezu balance', true, 'balance'],
    ['not enough credits left', true, 'balance'],
    ['Your session expired', true, 'sign-in'],
    ['Invalid API key provided', true, 'sign-in'],
    ['prompt is too long: 300000 tokens', false, 'sign-in'],
    ['prompt is too long: 300000 tokens', true, 'other'],
    ['context window would exceed the limit', false, 'sign-in'],
    ['error 4020 on socket', true, 'other'],
    ['Upstream timed out', true, 'other'],
  ] as const)('%s (signed in: %s) is %s', (error, signedIn, expected) => {
    expect(failureClass(error, signedIn)).toBe(expected);
  });
});

describe('tool cards', () => {
  it.each([
    ['In Progress', 'Running'],
    ['completed', 'Completed'],
    ['SUCCESS', 'Completed'],
    ['failed', 'Failed'],
    ['queued', 'Pending'],
  ])('status %s reads %s', (status, badge) => expect(statusBadge(status)).toBe(badge));

  it.each([
    [{}, 'No parameters'],
    [{ command: 'ls -la', description: 'List files' }, 'List files'],
    [{ command: 'x'.repeat(150) }, `${'x'.repeat(97)}...`],
    [{ todos: [{ status: 'completed' }, { status: 'in_progress' }, { status: 'pending' }] }, '3 todos (1 done, 1 in progress)'],
    [{ todos: [{ status: 'completed' }, { status: 'pending' }] }, '2 todos (1 done, 1 pending)'],
    [{ old_string: 'a'.repeat(50), new_string: 'b' }, `Replace "${'a'.repeat(37)}..." → "b"`],
    [{ content: 'x', file_path: '/a/b.ts' }, 'Writing to /a/b.ts'],
    [{ pattern: 'TODO', glob: '*.ts' }, 'TODO in *.ts'],
    [{ url: 'https://a.test', prompt: 'summarize' }, 'https://a.test: summarize'],
    [{ skill: 'review', args: 'src' }, '/review src'],
    [{ limit: 3, name: 'x' }, 'No description available'],
    [{ name: 'thing' }, 'name: thing'],
  ])('parameters %j read %s', (parameters, summary) => expect(toolSummary(parameters)).toBe(summary));

  it.each([
    [[call('read'), call('grep'), call('edit')], 'searched 2 files and edited 1 file'],
    [[call('read'), call('edit'), call('bash'), call('other', 'TodoWrite')], 'searched 1 file, edited 1 file, ran 1 command, and updated task list'],
    [[call('think'), call('think')], '2 operations'],
    [[call('read'), call('think')], 'searched 1 file'],
    [[], 'No operations'],
  ])('group %# reads %s', (calls, summary) => expect(groupSummary(calls)).toBe(summary));
});

describe('chatTranscript', () => {
  it('skips injected context blocks and marks a private conversation', () => {
    const messages = [
      message('user', { content: 'hello' }),
      message('user', { content: '  # Tavro connected-account confirmation\nuse gmail' }),
      message('user', { content: '# Active Skills\nSee /SKILL.md first' }),
      message('user', { content: '# Active Skills\ncall list_agent_publishers' }),
      message('tool_call', { content: 'ls' }),
      message('assistant', { content: 'hi there' }),
    ];
    expect(chatTranscript(messages, { privacyMode: false })).toBe(
      '# Chat History\n\n**You:** hello\n\n**You:** # Active Skills\ncall list_agent_publishers\n\n**Assistant:** hi there',
    );
    expect(chatTranscript(messages, { privacyMode: true })?.startsWith('Privileged & Confidential. Prepared at the Direction of Counsel.\n\n---\n\n# Chat History')).toBe(true);
    expect(chatTranscript([message('tool_call'), message('user', { content: '  ' })], { privacyMode: false })).toBeNull();
  });
});

describe('Save to Notes', () => {
  afterEach(() => vi.useRealTimers());
  const uuid = '0b7c6f1e-3a4d-4c2b-9e8f-1a2b3c4d5e6f';
  const reply = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

  it.each([
    [{ data: { id: 'n1' }, id: 'n2' }, 'n1'],
    [{ id: 'n2' }, 'n2'],
    [{ result: { content: [{ text: JSON.stringify({ note: { id: uuid } }) }] } }, uuid],
    [{ result: { id: 'not-a-uuid' } }, null],
  ])('finds the note id in %j', (body, id) => expect(noteIdOf(body)).toBe(id));

  it('retries a 408 after 10 s and 20 s, then opens the note', async () => {
    vi.useFakeTimers();
    const fetch = vi
      .fn()
      .mockResolvedValueOnce(reply(408, {}))
      .mockResolvedValueOnce(reply(200, { status: 408 }))
      .mockResolvedValueOnce(reply(200, { data: { id: 'n1' } }));
    const openUrl = vi.fn().mockResolvedValue(undefined);
    const alert = vi.fn();
    const done = saveToNotes({ fetch, apiBase: 'https://api.test', notesWebBase: 'https://notes.test', openUrl, alert }, '# Chat History', new Date(2026, 0, 5));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(fetch.mock.calls[0]![0]).toBe('https://api.test/publishers/tavro-notes/notes');
    expect(JSON.parse(fetch.mock.calls[0]![1].body)).toEqual({ title: 'Chat History - 2026-01-05', content: '# Chat History', format: 'markdown' });
    expect(openUrl).toHaveBeenCalledWith('https://notes.test/notes/n1');
    expect(alert).not.toHaveBeenCalled();
  });

  it.each([
    ['a third 408', [reply(408, {}), reply(408, {}), reply(408, {})], 'Failed to save to Tavro Notes. Are you logged in?', 'Tavro Notes timed out'],
    ['a 500', [reply(500, {})], 'Failed to save to Tavro Notes. Are you logged in?', 'Notes API returned 500'],
    ['no id', [reply(200, { ok: true })], 'Note saved to Tavro Notes but the URL could not be opened.', null],
  ])('alerts after %s', async (_name, replies, text, logged) => {
    const fetch = vi.fn();
    for (const next of replies) fetch.mockResolvedValueOnce(next);
    const alert = vi.fn();
    const log = vi.fn();
    await saveToNotes(
      { fetch, apiBase: 'https://api.test', notesWebBase: 'https://notes.test', openUrl: vi.fn(), alert, sleep: () => Promise.resolve(), log },
      't',
    );
    expect(alert).toHaveBeenCalledWith(text);
    expect(fetch).toHaveBeenCalledTimes(replies.length);
    if (logged === null) expect(log).not.toHaveBeenCalled();
    else expect(log.mock.calls[0]![1]).toEqual(new Error(logged));
  });
});
