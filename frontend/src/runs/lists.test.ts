import { describe, expect, it } from 'vitest';
import { loadModelList, loadPermissionList, readModels, thumbHeight, type ListSources } from './lists';

const failing = async (): Promise<never> => {
  throw new Error('down');
};
const sources = (patch: Partial<ListSources> = {}): ListSources => ({
  tavroModels: async () => [{ id: 'tavro-1', name: 'Tavro One', description: '' }],
  privateModels: async () => [],
  lmStudioModels: async () => [],
  cliModels: async () => [],
  permissionModes: async () => ({ defaultId: 'ask', modes: [{ id: 'ask', name: 'Ask', description: 'Asks first' }, { id: 'auto', name: 'Auto', description: null }] }),
  ...patch,
});

describe('model lists', () => {
  it.each([
    ['tavro', false, {}, 'Sign in to load Tavro Models.'],
    ['tavro', true, { tavroModels: failing }, 'The Tavro model catalog could not be loaded. System default remains available.'],
    ['tavro-private', false, {}, 'Sign in to load organization-private models.'],
    ['tavro-private', true, {}, 'No private models are enabled for this organization.'],
    ['tavro-private', true, { privateModels: failing }, 'The private model catalog could not be loaded for this organization.'],
    ['lmstudio', true, {}, 'Download a chat model in LM Studio to use it here.'],
    ['lmstudio', true, { lmStudioModels: failing }, 'The LM Studio model catalog could not be loaded. Reopen Advanced controls to retry.'],
    ['claude-codex:planner', true, {}, 'The installed Claude Code CLI reported no selectable models. System default remains available.'],
    ['planner-runner:executor', true, { cliModels: failing }, 'The installed Codex CLI model catalog could not be loaded. System default remains available.'],
    ['gemini', true, {}, 'The installed Antigravity CLI reported no selectable models. System default remains available.'],
  ])('%s (signed in %s) notes', async (target, signedIn, patch, note) => {
    expect((await loadModelList(target, signedIn, '/repo', sources(patch))).note).toBe(note);
  });

  it('asks the CLI behind a paired target in the folder', async () => {
    const asked: string[] = [];
    await loadModelList('claude-codex:executor', true, '/repo', sources({ cliModels: async (cli, folder) => (asked.push(`${cli}@${folder}`), []) }));
    expect(asked).toEqual(['codex@/repo']);
  });

  it('reads the replies it may get', () => {
    expect(readModels({ models: [{ id: 'a', name: 'A' }, 'b', { modelId: 'c', displayName: 'C', description: 'd' }, 7] })).toEqual([
      { id: 'a', name: 'A', description: '' },
      { id: 'b', name: 'b', description: '' },
      { id: 'c', name: 'C', description: 'd' },
    ]);
  });
});

describe('permission lists', () => {
  it('fixes the hosted types', async () => {
    expect(await loadPermissionList('tavro', true, sources())).toEqual({
      options: [{ value: '', label: 'Review First', description: 'External actions pause for review; this hosted mode is fixed.' }],
      note: null,
    });
  });
  it('puts the Agent Settings default first', async () => {
    const list = await loadPermissionList('codex', false, sources());
    expect(list.options).toEqual([
      { value: '', label: 'Agent Settings · Ask', description: 'Uses Agent Settings, currently Ask: Asks first' },
      { value: 'ask', label: 'Ask', description: 'Asks first' },
      { value: 'auto', label: 'Auto', description: 'Auto' },
    ]);
  });
  it('falls back when the runtime cannot say', async () => {
    expect(await loadPermissionList('codex', false, sources({ permissionModes: failing }))).toEqual({
      options: [{ value: '', label: 'Agent Settings', description: 'Uses the approval policy configured in Agent Settings.' }],
      note: 'Runtime permission modes could not be loaded.',
    });
  });
});

describe('the launch form scroll bar', () => {
  it.each([
    [500, 500, null],
    [500, 1000, 234],
    [200, 10_000, 64],
  ])('height %d of %d: thumb %j', (client, scroll, thumb) => expect(thumbHeight(client, scroll)).toBe(thumb));
});
