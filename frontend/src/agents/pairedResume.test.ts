import { describe, expect, it } from 'vitest';
import { dropMissingClaudeRoles } from './resuming';

describe('resuming a paired thread drops the Claude roles whose session file is gone', () => {
  const stored = JSON.stringify({ planner: 'claude-p', executor: 'exec-e', agents: { planner: 'claude-code', executor: 'codex' } });
  const files = (present: string[]) => async (id: string) => present.includes(id);

  it.each([
    ['planner-runner, planner file gone', 'planner-runner', stored, undefined, files([]), { executor: 'exec-e', agents: { planner: 'claude-code', executor: 'codex' } }],
    ['planner-runner, file there', 'planner-runner', stored, undefined, files(['claude-p']), JSON.parse(stored)],
    [
      'a Claude executor by the paired configuration',
      'planner-runner',
      JSON.stringify({ planner: 'p', executor: 'e' }),
      { planner: { agentType: 'codex' }, executor: { agentType: 'claude-code' } },
      files([]),
      { planner: 'p' },
    ],
    ['claude-codex: the planner is always Claude', 'claude-codex', JSON.stringify({ planner: 'p', executor: 'e', agents: { planner: 'codex' } }), undefined, files([]), { executor: 'e', agents: { planner: 'codex' } }],
    ['an unknown role agent counts as the default', 'planner-runner', JSON.stringify({ planner: 'p', agents: { planner: 'vim' } }), undefined, files([]), { agents: { planner: 'vim' } }],
  ])('%s', async (_name, agentType, value, config, exists, expected) => {
    expect(JSON.parse(await dropMissingClaudeRoles(value, agentType, config, exists))).toEqual(expected);
  });

  it('keeps the role when the check fails, and a stored id that is not an object as it is', async () => {
    const failing = async () => {
      throw new Error('no');
    };
    await expect(dropMissingClaudeRoles(stored, 'planner-runner', undefined, failing)).resolves.toBe(stored);
    await expect(dropMissingClaudeRoles('plain-id', 'planner-runner', undefined, files([]))).resolves.toBe('plain-id');
  });
});
