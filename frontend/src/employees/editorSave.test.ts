import { describe, expect, it } from 'vitest';
import { approvalClass, editSavePlan, runEditSave, type EditableEmployee } from './editorSave';
import { createEmployeeService } from './employeeService';
import { kRealClock } from './managedAction';
import { json, scriptedVendor } from './testVendor';
import { defaultSelection, type ModelSelection } from './modelConnection';
import { kDefaultLimits, kDefaultMemoryPolicy } from './editorDraft';

const skill = { kind: 'skill' as const, path: 'SKILL.md', content: '# Research' };
const soul = (content: string) => ({ kind: 'soul' as const, path: 'SOUL.md', content });

const stored: EditableEmployee = {
  name: 'Researcher',
  mode: 'always_on',
  cronSchedule: null,
  cronTimezone: null,
  modelPolicy: 'balanced',
  model: defaultSelection('tavro-fast'),
  toolPresets: ['live_data', 'web'],
  toolRefs: [],
  memoryPolicy: kDefaultMemoryPolicy,
  capabilityPolicy: { browser: { enabled: false } },
  approvalPolicy: 'read_only',
  limits: kDefaultLimits,
  bundle: { instructions: [skill, soul('Calm.')], assets: [] },
};
const codex: ModelSelection = { ...defaultSelection('gpt-5.3-codex'), provider: 'codex', credentialKind: 'chatgpt_subscription', credentialRef: null };

describe('saving an edited employee', () => {
  it('sends only a files patch when only SOUL.md changed', () => {
    const draft = { ...stored, toolPresets: ['web', 'live_data'], bundle: { instructions: [skill, soul('Bold.')], assets: [] } };
    expect(editSavePlan(stored, draft)).toEqual({
      approval: 'approval_free',
      steps: [{ call: 'patchFiles', body: { upsert_instructions: [soul('Bold.')] } }],
    });
  });

  it('sends the name in an update, then the files patch', () => {
    const draft = { ...stored, name: '  Analyst ', bundle: { instructions: [skill, soul('Bold.')], assets: [] } };
    expect(editSavePlan(stored, draft).steps).toEqual([
      { call: 'update', body: { name: 'Analyst' } },
      { call: 'patchFiles', body: { upsert_instructions: [soul('Bold.')] } },
    ]);
  });

  it('carries an approval-free model change and the whole bundle in one update, without a files patch', () => {
    const bundle = { instructions: [skill, soul('Bold.')], assets: [] };
    const draft = { ...stored, model: { ...stored.model, modelId: null, fallbackModels: ['tavro-slow'] }, bundle };
    expect(editSavePlan(stored, draft).steps).toEqual([
      {
        call: 'update',
        body: { workload_patch: { bundle, clear_model_id: true, clear_model_config: true, fallback_models: ['tavro-slow'], clear_llm_connection: true } },
      },
    ]);
  });

  it('saves a switch to Codex without the model, for the credential setup to carry', () => {
    const draft = { ...stored, approvalPolicy: 'allow_mutations', model: codex };
    expect(editSavePlan(stored, draft)).toEqual({ approval: 'proposal_configure', steps: [{ call: 'update', body: { approval_policy: 'allow_mutations' } }] });
  });

  it('clears emptied members and compares the schedule trimmed with the UTC default', () => {
    const cron = { ...stored, mode: 'cron' as const, cronSchedule: '0 9 * * *', cronTimezone: null, toolRefs: [{ publisher: 'acme' }] };
    const draft = { ...cron, cronSchedule: ' 0 9 * * * ', cronTimezone: ' UTC ', toolRefs: [], memoryPolicy: null, limits: { ...kDefaultLimits, maxIterations: 5 } };
    expect(editSavePlan(cron, draft).steps).toEqual([
      { call: 'update', body: { clear_tool_refs: true, clear_memory_policy: true, workload_limits: expect.objectContaining({ max_iterations: 5, max_tool_calls_per_run: 200 }) } },
    ]);
    expect(editSavePlan(cron, cron).steps).toEqual([]);
  });

  it.each<[string, ModelSelection, ModelSelection, { rotate?: boolean; providerKeyChanged?: boolean }, string]>([
    ['Tavro to private models', defaultSelection(null), { ...defaultSelection(null), provider: 'tavro_private_models' }, {}, 'approval_free'],
    ['Tavro to Codex', defaultSelection(null), codex, {}, 'proposal_configure'],
    ['Codex kept as it was', codex, { ...codex, modelId: 'gpt-6' }, {}, 'approval_free'],
    ['Codex with another method', codex, { ...codex, credentialKind: 'api_key' }, {}, 'proposal_configure'],
    ['provider keys to Codex on the same reference', { ...codex, provider: 'provider_keys' }, codex, {}, 'proposal_configure'],
    ['Codex rotated', codex, codex, { rotate: true }, 'proposal_configure'],
    ['Codex to Tavro', codex, defaultSelection(null), {}, 'proposal_remove'],
    ['a provider key changed', { ...codex, provider: 'provider_keys' }, { ...codex, provider: 'provider_keys' }, { providerKeyChanged: true }, 'proposal_configure'],
  ])('classes %s', (_name, before, after, options, expected) => {
    expect(approvalClass(before, after, options)).toBe(expected);
  });
});

describe('sending an edit', () => {
  const deployment = { id: 'dep-1', skill_slug: 'researcher', name: 'Analyst', mode: 'always_on', status: 'running', created_at: '', updated_at: '' };
  const applied = (request: Request) =>
    json({ data: { deployment, reconciliation: { request_id: request.headers.get('Idempotency-Key'), state: 'applied', reason: null, reason_detail: null, deferral: null } } });
  const draft = { ...stored, name: 'Analyst', bundle: { instructions: [skill, soul('Bold.')], assets: [] } };

  it('sends the update, then the files patch, each a managed mutation with its own key', async () => {
    const vendor = scriptedVendor([
      { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [applied] },
      { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed/files', answers: [applied] },
    ]);
    let key = 0;
    const service = createEmployeeService({ client: vendor.client, clock: kRealClock, newKey: () => `key-${++key}` });
    const saved = await runEditSave(service, 'dep-1', editSavePlan(stored, draft));
    expect(saved?.name).toBe('Analyst');
    expect(vendor.sent.map((request) => [new URL(request.url).pathname.split('/').pop(), request.headers.get('Idempotency-Key')])).toEqual([
      ['managed', 'key-1'],
      ['files', 'key-2'],
    ]);
    expect(await vendor.sent[0]!.clone().json()).toEqual({ name: 'Analyst' });
    expect(await vendor.sent[1]!.clone().json()).toEqual({ upsert_instructions: [soul('Bold.')] });
  });

  it('sends no files patch after a refused update', async () => {
    const vendor = scriptedVendor([{ method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ message: 'name taken' }, 422)] }]);
    const service = createEmployeeService({ client: vendor.client, clock: kRealClock, newKey: () => 'key-1' });
    await expect(runEditSave(service, 'dep-1', editSavePlan(stored, draft))).rejects.toThrow('Failed to update Employee');
    expect(vendor.sent).toHaveLength(1);
  });
});
