// The model every hire of a published template runs, and its backups: read and changed through the
// organization API, checked against the private model catalog. The texts the panel shows are here.
import { envelopeData, kAgentBase, kOrgBase, type EmployeesClient } from './client';
import { prefixedError } from './errorText';
import { isObject } from './records';

export interface HiresModel {
  revision: string | number | null;
  modelId: string;
  modelName: string | null;
  fallbackModels: string[];
  revisionAdded: boolean;
}

export interface PrivateModel {
  modelId: string;
  label: string;
  recommended: boolean;
}

export interface PrivateCatalog {
  models: PrivateModel[];
  defaultModelId: string | null;
  supportsCustomModelId: boolean;
  notice: string | null;
}

export interface HiresTemplate {
  organizationId: string;
  slug: string;
  displayName: string;
}

export interface HiresChange {
  modelId: string;
  fallbackModels: string[];
  rollout: boolean;
  releaseNote: string;
}

export const kNoteLimit = 2_000;

type Json = Record<string, unknown>;
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);
const trimmed = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

export function parseHiresModel(data: unknown): HiresModel {
  const body = isObject(data) ? data : {};
  return {
    revision: typeof body.revision === 'string' || typeof body.revision === 'number' ? body.revision : null,
    modelId: trimmed(body.model_id) ?? '',
    modelName: trimmed(body.model_name),
    fallbackModels: texts(body.fallback_models),
    revisionAdded: body.revision_added === true,
  };
}

export function parsePrivateCatalog(data: unknown): PrivateCatalog {
  const body = isObject(data) ? data : {};
  const models = (Array.isArray(body.models) ? body.models : [])
    .filter(isObject)
    .flatMap((row) => {
      const modelId = trimmed(row.model_id);
      return modelId === null ? [] : [{ modelId, label: trimmed(row.label) ?? modelId, recommended: row.recommended === true }];
    });
  return {
    models,
    defaultModelId: trimmed(body.default_model_id),
    supportsCustomModelId: body.supports_custom_model_id !== false,
    notice: trimmed(body.notice),
  };
}

// A catalog option's text: "{label} (recommended)" when recommended.
export const optionLabel = (model: PrivateModel) => (model.recommended ? `${model.label} (recommended)` : model.label);
const plainName = (name: string) => name.replace(/ \(recommended\)$/, '');

// The main model by the record's name (else its id); a backup by its catalog label (else its id).
export function mainName(model: Pick<HiresModel, 'modelId' | 'modelName'>): string {
  return plainName(model.modelName ?? model.modelId);
}
export function backupName(id: string, catalog: PrivateModel[]): string {
  return plainName(catalog.find((model) => model.modelId === id)?.label ?? id);
}

export function summaryLine(model: HiresModel, catalog: PrivateModel[]): string {
  const main = mainName(model);
  const backups = model.fallbackModels.map((id) => backupName(id, catalog));
  if (backups.length === 0) return `Hires run ${main}, with no backup model`;
  if (backups.length === 1) return `Hires run ${main}, then ${backups[0]} if it's unavailable`;
  return `Hires run ${main}, then ${backups.join(', then ')} if the ones before are unavailable`;
}

function backupsPhrase(backups: string[]): string {
  if (backups.length === 0) return 'with no backup model';
  if (backups.length === 1) return `with ${backups[0]} as backup`;
  return `with ${backups.join(', then ')} as backups`;
}

// The line after a save: a new revision for hires now or on the next update pass, or nothing changed.
export function resultLine(saved: HiresModel, rollout: boolean, catalog: PrivateModel[]): string {
  const main = mainName(saved);
  const backups = backupsPhrase(saved.fallbackModels.map((id) => backupName(id, catalog)));
  if (!saved.revisionAdded) return `Hires already run ${main}, ${backups}. Nothing changed.`;
  if (rollout) return `Hires now run ${main}, ${backups}, from their next task, as their Employers' update settings allow.`;
  return `New hires run ${main}, ${backups}. Existing hires are offered it on Tavro's next update pass, as their Employers' update settings allow.`;
}

export function changeBody(change: HiresChange): Json {
  const note = change.releaseNote.trim();
  return {
    model_id: change.modelId.trim(),
    fallback_models: change.fallbackModels.map((id) => id.trim()).filter((id) => id !== ''),
    rollout: change.rollout,
    ...(note === '' ? {} : { release_note: note }),
  };
}

interface TemplateError {
  code: string | null;
  message: string | null;
  details: Json;
}

const kCode = /^[a-z0-9_]+$/;

// A template error's {error, message, details}, bare or under "error".
export function readTemplateError(body: unknown): TemplateError {
  const outer = isObject(body) ? body : {};
  const inner = isObject(outer.error) ? outer.error : outer;
  const raw = typeof inner.error === 'string' ? inner.error : typeof inner.code === 'string' ? inner.code : null;
  return {
    code: raw !== null && kCode.test(raw) ? raw : null,
    message: trimmed(inner.message),
    details: isObject(inner.details) ? inner.details : {},
  };
}

// The message when the code is valid and the message not blank, else the fallback with the status.
export function templateErrorText(body: unknown, status: number | undefined, fallback: string): string {
  const error = readTemplateError(body);
  if (error.code !== null && error.message !== null) return error.message;
  return status === undefined || status === 0 ? fallback : `${fallback} (HTTP ${status})`;
}

const kOwnerCodes = new Set(['managed_agent_template_model_owner_required', 'managed_agent_profile_owner_required']);

export function isOwnerRefusal(body: unknown, status: number | undefined): boolean {
  const { code } = readTemplateError(body);
  return (status === 403 && code === null) || (code !== null && kOwnerCodes.has(code));
}

export function saveErrorText(body: unknown, status: number | undefined, names: { organization: string; template: string }): string {
  const { organization, template } = names;
  if (isOwnerRefusal(body, status)) return `Only the owner of ${organization} can change the model hires run.`;
  const error = readTemplateError(body);
  switch (error.code) {
    case 'managed_agent_template_model_template_not_owned':
      return `${organization} doesn't publish ${template}, so it can't change the model its hires run.`;
    case 'managed_agent_template_suspended':
      return `Tavro took ${template} down, so the model its hires run can't be changed.`;
    case 'managed_agent_template_model_not_approved': {
      const approved = (Array.isArray(error.details.approved_models) ? error.details.approved_models : [])
        .filter(isObject)
        .map((model) => trimmed(model.model_name) ?? trimmed(model.model_id))
        .filter((name): name is string => name !== null)
        .map(plainName);
      return approved.length > 0
        ? `Hires can run only approved Tavro Private Models. Pick one of: ${approved.join(', ')}.`
        : 'Hires can run only approved Tavro Private Models. Pick one from the list.';
    }
    case 'managed_agent_template_model_duplicate':
      return "Each model can appear once: a backup can't repeat the main model or another backup.";
    case 'managed_agent_template_model_pinned':
      return `${template} runs one Tavro Models model alone, so the model its hires run changes only with a new release.`;
    default:
      // A reply without a usable code names its status; no reply at all says only that it failed.
      if (error.code !== null && error.message !== null) return error.message;
      return status === undefined || status === 0 ? 'Something went wrong.' : templateErrorText(body, status, 'The model for hires could not be changed');
  }
}

// An Error that carries the reply's body and status, so the panel can pick its text by code.
export class HiresError extends Error {
  constructor(
    message: string,
    readonly body: unknown,
    readonly status: number | undefined,
  ) {
    super(message);
  }
}

export function createModelForHires({ client }: { client: EmployeesClient }) {
  const path = '/organizations/{organization}/templates/{slug}/model';
  return {
    async load(template: HiresTemplate): Promise<HiresModel> {
      const result = await client.request({ method: 'GET', base: kOrgBase, path, pathParams: { organization: template.organizationId, slug: template.slug } });
      if (result.error !== undefined) {
        throw new HiresError(templateErrorText(result.error, result.response?.status, 'The model for hires could not be loaded'), result.error, result.response?.status);
      }
      return parseHiresModel(envelopeData(result.data) ?? result.data);
    },
    async save(template: HiresTemplate, change: HiresChange): Promise<HiresModel> {
      const result = await client.request({
        method: 'PUT',
        base: kOrgBase,
        path,
        pathParams: { organization: template.organizationId, slug: template.slug },
        body: changeBody(change),
      });
      if (result.error !== undefined) {
        throw new HiresError(templateErrorText(result.error, result.response?.status, 'The model for hires could not be changed'), result.error, result.response?.status);
      }
      return parseHiresModel(envelopeData(result.data) ?? result.data);
    },
    async listPrivateModels(): Promise<PrivateCatalog> {
      const result = await client.request({ method: 'GET', base: kAgentBase, path: '/private-models' });
      if (result.error !== undefined) throw prefixedError('Failed to list private models', result.error, result.response);
      return parsePrivateCatalog(envelopeData(result.data) ?? result.data);
    },
  };
}

export type ModelForHiresService = ReturnType<typeof createModelForHires>;

// The editor's check of the typed model id against the catalog, or null when there is nothing to say.
export function modelIdCheck(modelId: string, catalog: { loading: boolean; error: string | null; models: PrivateModel[] }): string | null {
  const id = modelId.trim();
  if (catalog.loading) return 'Checking the live model catalog...';
  if (catalog.error !== null) return `The model catalog could not be loaded: ${catalog.error}`;
  if (id === '') return null;
  const match = catalog.models.find((model) => model.modelId === id);
  if (match !== undefined) return `In catalog: ${plainName(match.label)} (${match.modelId})`;
  return `${id} is not in the private model catalog. Hires can run only approved models.`;
}
