import { describe, expect, it } from 'vitest';
import { groupTranscript, noticeHidden, relativeToFolder, toolCallSummary, toolGroupSummary, type TranscriptItem } from './threadView';
import type { AgentMessage } from './types';

let next = 0;
const tool = (name: string, fields: Partial<AgentMessage> = {}): AgentMessage => {
  next += 1;
  return { id: `m${next}`, type: 'tool', content: name, timestamp: next, toolCallId: `t${next}`, toolCall: { name, title: name }, ...fields };
};
const text = (content: string): AgentMessage => ({ id: `a${(next += 1)}`, type: 'assistant', content, timestamp: next });
const shape = (items: TranscriptItem[]) => items.map((item) => (item.kind === 'group' ? `group(${item.messages.length})` : item.message.content));

describe('agent transcript grouping', () => {
  it.each([
    ['two calls stay two cards', [tool('Read'), tool('Grep')], ['Read', 'Grep']],
    ['three calls make a group', [tool('Read'), tool('Grep'), tool('Bash')], ['group(3)']],
    ['a Task call splits the run', [tool('Read'), tool('Grep'), tool('Task'), tool('Bash'), tool('Edit')], ['Read', 'Grep', 'Task', 'Bash', 'Edit']],
    ['text ends a run', [tool('Read'), tool('Grep'), tool('Bash'), text('done'), tool('Edit')], ['group(3)', 'done', 'Edit']],
    ['subagent messages are left out', [tool('Read'), tool('Grep', { parentToolCallId: 'x' }), tool('Bash')], ['Read', 'Bash']],
  ])('%s', (_name, messages, expected) => {
    expect(shape(groupTranscript(messages))).toEqual(expected);
  });

  it('keeps the group object while the same messages make it up, and names it by the first call', () => {
    const messages = [tool('Read'), tool('Grep'), tool('Bash')];
    const first = groupTranscript(messages);
    expect(first[0]).toMatchObject({ kind: 'group', id: messages[0]!.toolCallId });
    expect(groupTranscript([...messages, text('ok')], first)[0]).toBe(first[0]);
    expect(groupTranscript([...messages, tool('Edit')], first)[0]).not.toBe(first[0]);
  });
});

describe('tool summaries', () => {
  it.each([
    [{}, 'No parameters'],
    [{ command: 'ls -la', description: 'List files' }, 'List files'],
    [{ pattern: 'TODO', glob: '*.ts' }, 'TODO in *.ts'],
    [{ old_string: 'a', new_string: 'b' }, 'Replace "a" → "b"'],
    [{ todos: [{ status: 'completed' }, { status: 'in_progress' }, { status: 'pending' }] }, '3 todos (1 done, 1 in progress)'],
    [{ url: 'https://x.test', prompt: 'read it' }, 'https://x.test: read it'],
    [{ file_path: 'x'.repeat(120) }, `${'x'.repeat(97)}...`],
    [{ count: 3 }, 'No description available'],
  ])('%j → %s', (parameters, expected) => {
    expect(toolCallSummary(parameters)).toBe(expected);
  });

  it.each([
    [[{ kind: 'read' }, { kind: 'read' }, { kind: 'edit' }, { kind: 'execute' }], 'searched 2 files, edited 1 file, and ran 1 command'],
    [[{ kind: 'read' }, { kind: 'bash' }], 'searched 1 file and ran 1 command'],
    [[{ kind: 'mystery' }, { kind: 'read' }], 'searched 1 file'],
    [[{ kind: 'mystery' }, { kind: 'other' }], '2 operations'],
    [[], 'No operations'],
  ])('group %j → %s', (calls, expected) => {
    expect(toolGroupSummary(calls)).toBe(expected);
  });

  it.each([
    ['Approval review approved the command.', true],
    ['Approval review approved: high risk command', false],
    ['approval review approved (risk level: Critical)', false],
    ['Mode changed to plan', false],
  ])('notice %s hidden: %s', (notice, hidden) => {
    expect(noticeHidden(notice)).toBe(hidden);
  });
});

describe('relativeToFolder', () => {
  it.each([
    ['a path inside the folder', 'Read /work/app/src/main.ts', '/work/app', 'Read src/main.ts'],
    ['a quoted path and a trailing slash on the folder', 'Edit "/work/app/a.ts"', '/work/app/', 'Edit "a.ts"'],
    ['two paths', 'Move /work/app/a.ts /work/app/b/a.ts', '/work/app', 'Move a.ts b/a.ts'],
    ['a sibling folder sharing the prefix', 'Read /work/application/x.ts', '/work/app', 'Read /work/application/x.ts'],
    ['the folder inside another path', 'Read /mnt/work/app/x.ts', '/work/app', 'Read /mnt/work/app/x.ts'],
    ['the folder itself', 'List /work/app', '/work/app', 'List /work/app'],
    ['no folder', 'Read /work/app/x.ts', null, 'Read /work/app/x.ts'],
  ])('shows %s', (_name, text, folder, shown) => {
    expect(relativeToFolder(text, folder)).toBe(shown);
  });
});
