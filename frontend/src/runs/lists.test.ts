import { describe, expect, it } from 'vitest';
import { createPrivateModelsService } from '../providers/models';
import { createListSources, loadModelList, loadPermissionList, readModels, thumbHeight, type ListSourceDeps, type ListSources } from './lists';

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

// The organization's private models through the chat's own private-model client over a scripted
// vendor, and the runtime's catalogs through a scripted runtime call.
function realSources(options: { privateAnswer?: () => Response; policy?: unknown; call?: ListSourceDeps['call'] } = {}) {
  const calls: { method: string; params: Record<string, unknown> }[] = [];
  const privateModels = createPrivateModelsService({
    apiBase: 'http://127.0.0.1:9/api',
    fetch: async () => (options.privateAnswer ?? (() => new Response('{}', { status: 503 })))(),
    isProxied: () => true,
    getToken: async () => null,
    activeProfileId: () => 'p1',
    requireProfileId: () => 'p1',
    policy: () => options.policy ?? null,
  });
  return {
    calls,
    sources: createListSources({
      tavroModels: async () => [],
      privateModels: () => privateModels.listAvailable(true),
      call:
        options.call ??
        (async (method, params) => {
          calls.push({ method, params });
          return { models: [] };
        }),
      settings: () => ({ approvalPolicy: 'never', sandboxMode: 'workspace-write', networkEnabled: false, lmStudioBaseUrl: 'http://localhost:1234' }),
    }),
  };
}
const answer = (value: unknown, status = 200) => () => new Response(JSON.stringify(value), { status });

describe('the real list sources', () => {
  it.each([
    ['enabled models', answer({ status: 200, body: { data: [{ id: 'org/a', display_name: 'Org A' }, { display_name: 'no id' }] } }), null, ['org/a'], null],
    ['none enabled', answer({ status: 200, body: { data: [] } }), null, [], 'No private models are enabled for this organization.'],
    ['the catalog down, no policy list', answer({ detail: 'down' }, 503), null, [], 'The private model catalog could not be loaded for this organization.'],
    ['the catalog down: the policy list', answer({ detail: 'down' }, 503), { model_id: 'org/default', fallback_models: ['org/b'] }, ['org/default', 'org/b'], null],
  ])('the private list: %s', async (_, privateAnswer, policy, ids, note) => {
    const { sources } = realSources({ privateAnswer, policy });
    const list = await loadModelList('tavro-private', true, '/repo', sources);
    expect(list.models.map((m) => m.id)).toEqual(ids);
    expect(list.note).toBe(note);
  });

  it('shares one catalog request per CLI and folder while it runs', async () => {
    const releases: ((value: unknown) => void)[] = [];
    const calls: string[] = [];
    const { sources } = realSources({
      call: (method, params) => {
        calls.push(`${method} ${String(params.agentType)} ${String(params.cwd)}`);
        return new Promise((resolve) => releases.push(resolve));
      },
    });
    const first = sources.cliModels('codex', '/repo');
    const second = sources.cliModels('codex', '/repo');
    void sources.cliModels('codex', '/other');
    expect(calls).toEqual(['provider_get_model_catalog codex /repo', 'provider_get_model_catalog codex /other']);
    releases[0]!({ models: [{ id: 'gpt-5', name: 'GPT-5' }] });
    expect(await first).toEqual(await second);
    void sources.cliModels('codex', '/repo');
    expect(calls).toHaveLength(3);
  });

  it('lists the runtime modes under the Agent Settings default, the settings sent along', async () => {
    const { sources, calls } = realSources({
      call: async (method, params) => {
        calls.push({ method, params });
        return {
          defaultModeId: 'never',
          modes: [
            { modeId: 'untrusted', name: 'Untrusted', description: 'Asks before anything untrusted' },
            { modeId: 'never', name: 'Never', description: 'Never asks' },
            { name: 'no id' },
          ],
        };
      },
    });
    const list = await loadPermissionList('codex', false, sources);
    expect(calls[0]).toEqual({
      method: 'provider_get_permission_catalog',
      params: { agentType: 'codex', approvalPolicy: 'never', sandboxMode: 'workspace-write', networkEnabled: false },
    });
    expect(list).toEqual({
      options: [
        { value: '', label: 'Agent Settings · Never', description: 'Uses Agent Settings, currently Never: Never asks' },
        { value: 'untrusted', label: 'Untrusted', description: 'Asks before anything untrusted' },
        { value: 'never', label: 'Never', description: 'Never asks' },
      ],
      note: null,
    });
  });

  it.each([
    ['a refusal', async () => Promise.reject(new Error('provider_get_permission_catalog: agent lmstudio runs no tools and has no approval modes'))],
    ['an answer without modes', async () => ({ defaultModeId: 'x' })],
  ])('gives only the failure option for %s', async (_, call) => {
    const { sources } = realSources({ call });
    expect(await loadPermissionList('lmstudio', false, sources)).toEqual({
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
