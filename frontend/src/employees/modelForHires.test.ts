import { describe, expect, it } from 'vitest';
import { changeBody, createModelForHires, modelIdCheck, parseHiresModel, resultLine, saveErrorText, summaryLine, templateErrorText, type PrivateModel } from './modelForHires';
import { json, scriptedVendor } from './testVendor';

const catalog: PrivateModel[] = [
  { modelId: 'opus-4-8', label: 'Opus 4.8', recommended: true },
  { modelId: 'sonnet-5', label: 'Sonnet 5 (recommended)', recommended: false },
  { modelId: 'haiku-5', label: 'Haiku 5', recommended: false },
];
const model = (fallbacks: string[], extra: Record<string, unknown> = {}) => parseHiresModel({ revision: 3, model_id: 'opus-4-8', model_name: 'Opus 4.8 (recommended)', fallback_models: fallbacks, ...extra });

describe('model for hires lines', () => {
  it.each([
    ['no backup', [], 'Hires run Opus 4.8, with no backup model'],
    ['one backup', ['sonnet-5'], "Hires run Opus 4.8, then Sonnet 5 if it's unavailable"],
    ['several, one outside the catalog', ['sonnet-5', 'custom-1', 'haiku-5'], 'Hires run Opus 4.8, then Sonnet 5, then custom-1, then Haiku 5 if the ones before are unavailable'],
  ])('summary with %s', (_name, fallbacks, line) => {
    expect(summaryLine(model(fallbacks), catalog)).toBe(line);
  });

  it('names the main model by its id when the record has no name', () => {
    expect(summaryLine(model([], { model_name: '  ' }), catalog)).toBe('Hires run opus-4-8, with no backup model');
  });

  it.each([
    ['a rollout with no backup', [], true, true, "Hires now run Opus 4.8, with no backup model, from their next task, as their Employers' update settings allow."],
    ['a rollout with one backup', ['haiku-5'], true, true, "Hires now run Opus 4.8, with Haiku 5 as backup, from their next task, as their Employers' update settings allow."],
    [
      'no rollout with two backups',
      ['haiku-5', 'sonnet-5'],
      true,
      false,
      "New hires run Opus 4.8, with Haiku 5, then Sonnet 5 as backups. Existing hires are offered it on Tavro's next update pass, as their Employers' update settings allow.",
    ],
    ['the same model again', ['haiku-5'], false, true, 'Hires already run Opus 4.8, with Haiku 5 as backup. Nothing changed.'],
  ])('result of %s', (_name, fallbacks, added, rollout, line) => {
    expect(resultLine(model(fallbacks, { revision_added: added }), rollout, catalog)).toBe(line);
  });

  it('sends the change trimmed, empty backups dropped, a blank note left out', () => {
    expect(changeBody({ modelId: ' opus-4-8 ', fallbackModels: [' haiku-5', ' ', ''], rollout: false, releaseNote: '  ' })).toEqual({ model_id: 'opus-4-8', fallback_models: ['haiku-5'], rollout: false });
    expect(changeBody({ modelId: 'a', fallbackModels: [], rollout: true, releaseNote: ' Faster now ' })).toMatchObject({ release_note: 'Faster now' });
  });

  it.each([
    ['loading', 'x', { loading: true, error: null }, 'Checking the live model catalog...'],
    ['a failed catalog', 'x', { loading: false, error: 'offline' }, 'The model catalog could not be loaded: offline'],
    ['a match', ' sonnet-5 ', { loading: false, error: null }, 'In catalog: Sonnet 5 (sonnet-5)'],
    ['an unknown id', 'gpt-9', { loading: false, error: null }, 'gpt-9 is not in the private model catalog. Hires can run only approved models.'],
    ['nothing typed', '', { loading: false, error: null }, null],
  ])('the model id check for %s', (_name, id, state, hint) => {
    expect(modelIdCheck(id, { ...state, models: catalog })).toBe(hint);
  });
});

const names = { organization: 'Acme', template: 'Ada' };

describe('model for hires errors', () => {
  it.each([
    ['the owner code', { error: 'managed_agent_template_model_owner_required', message: 'x' }, 403, 'Only the owner of Acme can change the model hires run.'],
    ['the profile owner code', { error: 'managed_agent_profile_owner_required' }, 400, 'Only the owner of Acme can change the model hires run.'],
    ['a 403 without a code', { message: 'Forbidden' }, 403, 'Only the owner of Acme can change the model hires run.'],
    ['a 403 with an invalid code', { error: 'Not-A-Code' }, 403, 'Only the owner of Acme can change the model hires run.'],
    ['not owned', { error: 'managed_agent_template_model_template_not_owned' }, 409, "Acme doesn't publish Ada, so it can't change the model its hires run."],
    ['suspended', { error: { error: 'managed_agent_template_suspended', message: 'down' } }, 409, "Tavro took Ada down, so the model its hires run can't be changed."],
    [
      'not approved, with the approved list',
      { error: 'managed_agent_template_model_not_approved', details: { approved_models: [{ model_id: 'opus-4-8', model_name: 'Opus 4.8 (recommended)' }, { model_id: 'haiku-5' }, 'junk'] } },
      422,
      'Hires can run only approved Tavro Private Models. Pick one of: Opus 4.8, haiku-5.',
    ],
    ['not approved, no list', { error: 'managed_agent_template_model_not_approved', details: { approved_models: [] } }, 422, 'Hires can run only approved Tavro Private Models. Pick one from the list.'],
    ['a duplicate', { error: 'managed_agent_template_model_duplicate' }, 422, "Each model can appear once: a backup can't repeat the main model or another backup."],
    ['pinned', { error: 'managed_agent_template_model_pinned' }, 409, 'Ada runs one Tavro Models model alone, so the model its hires run changes only with a new release.'],
    ['another code with its message', { error: 'rate_limited', message: 'Try again in a minute.' }, 429, 'Try again in a minute.'],
    ['a message without a code', { message: 'proxy says no' }, 502, 'The model for hires could not be changed (HTTP 502)'],
    ['no reply at all', undefined, undefined, 'Something went wrong.'],
  ])('%s', (_name, body, status, text) => {
    expect(saveErrorText(body, status, names)).toBe(text);
  });

  it('loads through the template rule and reads the private catalog', async () => {
    const vendor = scriptedVendor([
      {
        method: 'GET',
        path: '/organizations/org-1/templates/ada%2Fpro/model',
        answers: [json({ error: 'template_missing', message: '   ' }, 404), json({ error: 'template_missing', message: 'No such template.' }, 404), json({ data: { model_id: 'opus-4-8', fallback_models: ['haiku-5'] } })],
      },
      {
        method: 'GET',
        path: '/publishers/tavro-agent/private-models',
        answers: [json({ data: { models: [{ model_id: 'opus-4-8', label: 'Opus', recommended: true }, { label: 'no id' }], default_model_id: ' ' } }), json({ message: 'offline' }, 503)],
      },
    ]);
    const service = createModelForHires({ client: vendor.client });
    const template = { organizationId: 'org-1', slug: 'ada/pro', displayName: 'Ada' };
    await expect(service.load(template)).rejects.toThrow('The model for hires could not be loaded (HTTP 404)');
    await expect(service.load(template)).rejects.toThrow('No such template.');
    expect(await service.load(template)).toMatchObject({ modelId: 'opus-4-8', fallbackModels: ['haiku-5'], revisionAdded: false });
    expect(await service.listPrivateModels()).toEqual({ models: [{ modelId: 'opus-4-8', label: 'Opus', recommended: true }], defaultModelId: null, supportsCustomModelId: true, notice: null });
    await expect(service.listPrivateModels()).rejects.toThrow('Failed to list private models: offline');
    expect(templateErrorText(undefined, undefined, 'The model for hires could not be loaded')).toBe('The model for hires could not be loaded');
  });
});
