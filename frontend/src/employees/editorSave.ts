// Saving an edited employee: which members changed, whether the model change needs a reviewed
// credential, and the managed mutations that carry it, in the order they are sent.
import { filesPatch, type Bundle } from './editorDraft';
import { buildLlmConnection, type ModelSelection } from './modelConnection';
import type { Employee } from './records';
import type { FollowOptions } from './managedAction';

export type ApprovalClass = 'approval_free' | 'proposal_configure' | 'proposal_remove';

const credentialed = (provider: string) => provider === 'codex' || provider === 'provider_keys';

// A credentialed provider only stays approval-free while its credential is the same one.
export function approvalClass(stored: ModelSelection, next: ModelSelection, options: { rotate?: boolean; providerKeyChanged?: boolean } = {}): ApprovalClass {
  if (credentialed(next.provider)) {
    const same = next.provider === stored.provider && next.credentialRef === stored.credentialRef && next.credentialKind === stored.credentialKind;
    if (!same) return 'proposal_configure';
  } else if (credentialed(stored.provider)) {
    return 'proposal_remove';
  }
  return options.rotate === true || options.providerKeyChanged === true ? 'proposal_configure' : 'approval_free';
}

export interface EditorLimits {
  maxIterations: number;
  maxToolCallsPerRun: number;
  maxTimeoutSeconds: number;
  maxToolOutputChars: number;
  contextBudgetTokens: number;
}

// The parts of an employee the editor can change.
export interface EditableEmployee {
  name: string;
  mode: 'always_on' | 'cron' | 'job';
  cronSchedule: string | null;
  cronTimezone: string | null;
  modelPolicy: string;
  model: ModelSelection;
  toolPresets: string[];
  toolRefs: unknown[];
  memoryPolicy: unknown;
  capabilityPolicy: unknown;
  approvalPolicy: string;
  limits: EditorLimits;
  bundle: Bundle;
}

export type SaveStep = { call: 'update'; body: Record<string, unknown> } | { call: 'patchFiles'; body: Record<string, unknown> };

export interface SavePlan {
  approval: ApprovalClass;
  steps: SaveStep[];
}

const sameSelection = (a: ModelSelection, b: ModelSelection) => JSON.stringify(a) === JSON.stringify(b);
const sameSet = (a: string[], b: string[]) => a.length === b.length && new Set([...a, ...b]).size === new Set(a).size && new Set(a).size === new Set(b).size;

function limitsRecord(limits: EditorLimits) {
  return {
    max_iterations: limits.maxIterations,
    max_tool_calls_per_run: limits.maxToolCallsPerRun,
    max_timeout_seconds: limits.maxTimeoutSeconds,
    max_tool_output_chars: limits.maxToolOutputChars,
    context_budget_tokens: limits.contextBudgetTokens,
  };
}

// The model members of a workload patch: each value, or its clearing flag when there is none.
function modelPatch(model: ModelSelection): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  const connection = buildLlmConnection(model);
  const put = (key: string, value: unknown, empty: boolean) => {
    if (empty) patch[`clear_${key}`] = true;
    else patch[key] = value;
  };
  put('model_id', model.modelId, model.modelId === null || model.modelId === '');
  put('model_config', model.modelConfig, model.modelConfig === null);
  put('fallback_models', model.fallbackModels, model.fallbackModels.length === 0);
  put('llm_connection', connection, connection === null);
  return patch;
}

// Step 1 of saving an edit: an `update` with the changed members (the whole bundle with a model
// change), then a files patch when the files differ and the model did not go with them.
export function editSavePlan(stored: EditableEmployee, draft: EditableEmployee, options: { rotate?: boolean; providerKeyChanged?: boolean } = {}): SavePlan {
  const approval = approvalClass(stored.model, draft.model, options);
  const body: Record<string, unknown> = {};
  const name = draft.name.trim();
  if (name !== stored.name) body.name = name;
  if (draft.mode === 'cron') {
    const schedule = (draft.cronSchedule ?? '').trim();
    const timezone = (draft.cronTimezone ?? '').trim() || 'UTC';
    if (schedule !== (stored.cronSchedule ?? '')) body.cron_schedule = schedule;
    if (timezone !== (stored.cronTimezone ?? 'UTC')) body.cron_timezone = timezone;
  }
  if (draft.modelPolicy !== stored.modelPolicy) body.model_policy = draft.modelPolicy;
  if (!sameSet(draft.toolPresets, stored.toolPresets)) body.tool_presets = draft.toolPresets;
  if (JSON.stringify(draft.toolRefs) !== JSON.stringify(stored.toolRefs)) {
    if (draft.toolRefs.length === 0) body.clear_tool_refs = true;
    else body.tool_refs = draft.toolRefs;
  }
  if (JSON.stringify(draft.memoryPolicy) !== JSON.stringify(stored.memoryPolicy)) {
    if (draft.memoryPolicy === null) body.clear_memory_policy = true;
    else body.memory_policy = draft.memoryPolicy;
  }
  if (JSON.stringify(draft.capabilityPolicy) !== JSON.stringify(stored.capabilityPolicy)) {
    if (draft.capabilityPolicy === null) body.clear_capability_policy = true;
    else body.capability_policy = draft.capabilityPolicy;
  }
  if (draft.approvalPolicy !== stored.approvalPolicy) body.approval_policy = draft.approvalPolicy;
  if (JSON.stringify(limitsRecord(draft.limits)) !== JSON.stringify(limitsRecord(stored.limits))) body.workload_limits = limitsRecord(draft.limits);
  // A model change that needs a reviewed credential goes through the setup, not this save.
  const modelChanged = approval === 'approval_free' && !sameSelection(draft.model, stored.model);
  const files = filesPatch(stored.bundle, draft.bundle);
  if (modelChanged) body.workload_patch = { ...(files === null ? {} : { bundle: draft.bundle }), ...modelPatch(draft.model) };
  const steps: SaveStep[] = [];
  if (Object.keys(body).length > 0) steps.push({ call: 'update', body });
  if (files !== null && !modelChanged) steps.push({ call: 'patchFiles', body: files });
  return { approval, steps };
}

// Sends the plan's steps one after another; a refused step stops the rest. Answers the employee as
// the last step left it, or null when nothing needed saving.
export async function runEditSave(
  service: {
    update: (id: string, patch: Record<string, unknown>, follow?: FollowOptions) => Promise<Employee>;
    patchFiles: (id: string, patch: Record<string, unknown>, follow?: FollowOptions) => Promise<Employee>;
  },
  employeeId: string,
  plan: SavePlan,
  follow: FollowOptions = {},
): Promise<Employee | null> {
  let saved: Employee | null = null;
  for (const step of plan.steps) saved = step.call === 'update' ? await service.update(employeeId, step.body, follow) : await service.patchFiles(employeeId, step.body, follow);
  return saved;
}
