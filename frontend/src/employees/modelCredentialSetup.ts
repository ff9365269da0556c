// The model-credential setup: a revision-bound proposal, approved in hosted Tavro Passwords, applied
// and then checked by reading the employee back. No secret crosses the page: only proposal ids,
// result ids and vault references.
import { envelopeData, kCloudBase, kOrgBase, type ApiResult, type EmployeesClient } from './client';
import { errorText } from './errorText';
import { kRealClock, waitForRuntimeAction, type ActionClock } from './managedAction';
import { approvalProblem, modelReadBackGaps, notStartedText, repairText, reviewNotStarted } from './modelCredentialRules';
import type { CodexCredential, ModelSelection } from './modelConnection';
import { isObject } from './records';

export type CredentialOperation = 'configure' | 'remove' | 'add_credential' | 'remove_credential' | 'reorder_credentials';
export type ProviderKeyMethod = { provider_key: { provider: string; base_url?: string; prices?: { input: number; cached: number; output: number } } };
export type AuthMethod = 'chatgpt_subscription' | 'api_key' | ProviderKeyMethod;

export const kProviderKeyProviders = [
  'openai',
  'anthropic',
  'gemini',
  'azure_openai',
  'bedrock_api_key',
  'bedrock_access_key',
  'xai',
  'groq',
  'deepseek',
  'mistral',
  'openrouter',
  'togetherai',
  'fireworks',
  'custom',
];

export interface CredentialProposal {
  id: string;
  state: 'awaiting_review' | 'applied' | 'superseded';
  operation: string;
  modelId: string | null;
  authMethod: AuthMethod | null;
  credentialName: string | null;
  credentialOrder: string[] | null;
  expectedActiveRevisionId: string | null;
  appliedRevisionId: string | null;
  approvalRequestId: string | null;
  resultId: string | null;
  requiresSecretResolutionResult: boolean;
  requestedEnvironmentNames: string[];
}

const textOrNull = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

export function parseProposal(value: unknown): CredentialProposal {
  const item = isObject(value) ? value : {};
  const state = item.state;
  if (state !== 'awaiting_review' && state !== 'applied' && state !== 'superseded') {
    throw new Error(`Tavro Cloud returned an unknown model-credential proposal state: ${String(state)}`);
  }
  const method = item.auth_method;
  return {
    id: typeof item.id === 'string' ? item.id : '',
    state,
    operation: typeof item.operation === 'string' ? item.operation : '',
    modelId: textOrNull(item.model_id),
    authMethod: method === 'chatgpt_subscription' || method === 'api_key' || (isObject(method) && isObject(method.provider_key)) ? (method as AuthMethod) : null,
    credentialName: textOrNull(item.credential_name),
    credentialOrder: Array.isArray(item.credential_order) ? texts(item.credential_order) : null,
    expectedActiveRevisionId: textOrNull(item.expected_active_revision_id),
    appliedRevisionId: textOrNull(item.applied_revision_id),
    approvalRequestId: textOrNull(item.approval_request_id),
    resultId: textOrNull(item.result_id),
    requiresSecretResolutionResult: item.requires_secret_resolution_result === true,
    requestedEnvironmentNames: texts(item.requested_environment_names),
  };
}

// The vault reference rule: "tavro-secrets://{vault}/{item}/{field}", two real UUIDs and a field.
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const kMax = 'ffffffff-ffff-ffff-ffff-ffffffffffff';
const realUuid = (text: string) => {
  const lower = text.toLowerCase();
  return lower === kMax || kUuid.test(lower);
};
export function isVaultReference(ref: string): boolean {
  const match = /^tavro-secrets:\/\/([^/]+)\/([^/]+)\/(.+)$/.exec(ref);
  if (match === null || /\s/.test(ref) || /[@?#]/.test(ref)) return false;
  const [, vault, item, field] = match as unknown as [string, string, string, string];
  return !vault.includes(':') && realUuid(vault) && realUuid(item) && field !== '';
}

export interface MappingEntry {
  environment_name: string;
  vault_id: string;
  item_id: string;
  field: string;
  ref_uri: string;
  field_group: string | null;
}

const kMappingMembers = ['environment_name', 'vault_id', 'item_id', 'field', 'ref_uri'] as const;

// The approval's mapping as the apply sends it; a gap stops the apply before anything is sent.
export function applyMapping(mapping: unknown): MappingEntry[] {
  const entries = Array.isArray(mapping) ? mapping : [];
  return entries.map((raw) => {
    const entry = isObject(raw) ? raw : {};
    const name = typeof entry.environment_name === 'string' && entry.environment_name.trim() !== '' ? entry.environment_name : null;
    for (const member of kMappingMembers) {
      const value = entry[member];
      if (typeof value !== 'string' || value.trim() === '') {
        throw new Error(
          `The Passwords approval mapping${name === null ? '' : ` for ${name}`} is missing its ${member}. Refresh the approval or restart the Passwords setup.`,
        );
      }
    }
    if (!isVaultReference(entry.ref_uri as string)) {
      throw new Error(`The Passwords approval mapping for ${name ?? ''} is missing its ref_uri. Refresh the approval or restart the Passwords setup.`);
    }
    return {
      environment_name: entry.environment_name as string,
      vault_id: entry.vault_id as string,
      item_id: entry.item_id as string,
      field: entry.field as string,
      ref_uri: entry.ref_uri as string,
      field_group: typeof entry.field_group === 'string' ? entry.field_group : null,
    };
  });
}

export interface SetupRequest {
  deploymentId: string;
  employeeName: string | null;
  operation: CredentialOperation;
  authMethod: AuthMethod | null;
  modelId: string | null;
  fallback: { modelId: string; fallbackModels: string[] } | null;
  credentialName: string | null;
  credentialOrder: string[] | null;
  resumeProposal: CredentialProposal | null;
  createdBaseline: boolean;
}

const methodKey = (method: AuthMethod | null) => {
  if (method === null || typeof method === 'string') return method;
  const key = method.provider_key;
  return JSON.stringify([key.provider, key.base_url ?? null, key.prices ?? null]);
};

// Step 3: an awaiting proposal for the same change on the same revision is taken up again.
export function proposalMatches(proposal: CredentialProposal, request: SetupRequest, activeRevisionId: string | null): boolean {
  if (proposal.state !== 'awaiting_review' || proposal.operation !== request.operation || proposal.expectedActiveRevisionId !== activeRevisionId) return false;
  switch (request.operation) {
    case 'configure':
      return proposal.modelId === request.modelId && methodKey(proposal.authMethod) === methodKey(request.authMethod);
    case 'remove':
      return proposal.modelId === request.modelId;
    case 'add_credential':
      return methodKey(proposal.authMethod) === methodKey(request.authMethod);
    case 'remove_credential':
      return proposal.credentialName === request.credentialName;
    case 'reorder_credentials':
      return JSON.stringify(proposal.credentialOrder) === JSON.stringify(request.credentialOrder);
  }
}

export function proposalBody(request: SetupRequest, activeRevisionId: string, oauthConnectionId: string | null, replaceId: string | null): Record<string, unknown> {
  const method = request.operation === 'configure' || request.operation === 'add_credential' ? request.authMethod : null;
  if (method !== null && typeof method === 'object' && !kProviderKeyProviders.includes(method.provider_key.provider)) {
    throw new Error(`Tavro Cloud does not accept provider keys for ${method.provider_key.provider}.`);
  }
  const fallback =
    request.operation === 'configure' && method !== null && typeof method === 'object' && request.fallback !== null
      ? {
          provider: 'tavro_private_models',
          model_id: request.fallback.modelId,
          ...(request.fallback.fallbackModels.length > 0 ? { fallback_models: request.fallback.fallbackModels } : {}),
        }
      : null;
  return {
    expected_active_revision_id: activeRevisionId,
    operation: request.operation,
    auth_method: method,
    oauth_connection_id: method === 'chatgpt_subscription' ? oauthConnectionId : null,
    fallback,
    model_id: request.operation === 'configure' || request.operation === 'remove' ? request.modelId : null,
    credential: request.operation === 'remove_credential' ? request.credentialName : null,
    credential_order: request.operation === 'reorder_credentials' ? request.credentialOrder : null,
    replace_proposal_id: replaceId,
    secret_ref: null,
  };
}

// The employee's current model-credential proposal; a 404 means there is none.
export async function readModelCredentialProposal(client: EmployeesClient, id: string): Promise<CredentialProposal | null> {
  const result = await client.request({ method: 'GET', base: kCloudBase, path: '/deployments/{id}/model-credential/proposals', pathParams: { id }, expectedStatus: 404 });
  if (result.response?.status === 404) return null;
  if (result.error !== undefined) throw new Error(errorText(result.error, result.response, 'The model-credential proposal could not be loaded.'));
  const data = envelopeData(result.data);
  return data === undefined || data === null ? null : parseProposal(data);
}

// What a proposal awaiting review changes, as the editor offers it for resumption.
export function resumeText(proposal: CredentialProposal): string {
  const what =
    proposal.operation === 'remove'
      ? 'A Codex credential removal'
      : proposal.operation === 'add_credential'
        ? 'A new Codex credential'
        : proposal.operation === 'remove_credential'
          ? 'Removing a Codex credential'
          : proposal.operation === 'reorder_credentials'
            ? 'A new Codex failover order'
            : 'A Codex credential setup';
  return `${what} for this Employee is awaiting its Passwords review.`;
}

// ---- The Codex credential list ----

export const credentialLabel = (credential: CodexCredential) => (credential.method === 'chatgpt_subscription' ? 'ChatGPT subscription' : 'API key');

// Why the list cannot change now, or null.
export function credentialListBlock(model: ModelSelection, unsavedChanges: boolean): string | null {
  if (model.modelId === null || model.modelId === '' || model.ownerFallback === null) {
    return 'Choose a Codex model and a Tavro Private Model fallback and save them before adding, removing or reordering credentials.';
  }
  if (model.codexCredentials.some((credential) => credential.name === undefined)) return 'Tavro has not named every credential yet. Reopen the editor in a moment.';
  if (unsavedChanges) return 'Save or undo your other changes before changing the credentials.';
  return null;
}

// "Move up" on row `index`: that name and the one above it change places.
export function movedUp(names: string[], index: number): string[] {
  if (index <= 0 || index >= names.length) return names;
  const order = [...names];
  [order[index - 1], order[index]] = [order[index]!, order[index - 1]!];
  return order;
}

export type SetupStep = 'idle' | 'preparing' | 'signing_in' | 'approval' | 'applying' | 'done' | 'repair';

export interface SetupState {
  step: SetupStep;
  proposal: CredentialProposal | null;
  setupLaunchUrl: string | null;
  approvalStatus: string | null;
  error: string | null;
  busy: boolean;
  deviceCode: string | null;
  verificationUrl: string | null;
  superseded: boolean;
}

export function initialSetupState(resume: CredentialProposal | null): SetupState {
  const base: SetupState = {
    step: 'idle',
    proposal: null,
    setupLaunchUrl: null,
    approvalStatus: null,
    error: null,
    busy: false,
    deviceCode: null,
    verificationUrl: null,
    superseded: false,
  };
  if (resume === null || resume.state === 'superseded') return base;
  if (resume.state === 'applied') return { ...base, step: 'done', proposal: resume };
  return { ...base, step: 'approval', proposal: resume, approvalStatus: resume.approvalRequestId === null ? null : 'pending' };
}

export interface ReadBack {
  model: ModelSelection;
  activeRevisionId: string | null;
}

export interface SetupDeps {
  client: EmployeesClient;
  clock?: ActionClock;
  // The employee read back (GET managed and the deployment list) and its organization.
  readEmployee: (deploymentId: string) => Promise<ReadBack>;
  organizationOf: (deploymentId: string) => Promise<string>;
  getDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  setOwnerFallback: (deploymentId: string, fallback: { modelId: string; fallbackModels: string[] }) => Promise<unknown>;
  openUrl: (url: string) => void;
  redirectOrigin: string;
  onVerified: () => void;
}

export const kSignInPollMs = 5_000;
// A sign-in whose reply names no expiry ends after this long all the same.
export const kSignInLimitMs = 30 * 60_000;

const fail = (fallback: string, result: ApiResult) => new Error(errorText(result.error, result.response, fallback));
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// `organizationOf` for the deployments list: the employee's "organization_id".
export async function findOrganization(list: () => Promise<Array<{ id: string; organizationId: string | null }>>, deploymentId: string): Promise<string> {
  let employees: Array<{ id: string; organizationId: string | null }>;
  try {
    employees = await list();
  } catch {
    throw new Error('Cloud employees could not be loaded.');
  }
  const organization = employees.find((employee) => employee.id === deploymentId)?.organizationId ?? null;
  if (organization === null || organization === '') throw new Error('This Employee no longer appears in the deployments list.');
  return organization;
}

export function createModelCredentialSetup(deps: SetupDeps, request: SetupRequest) {
  const { client } = deps;
  const clock = deps.clock ?? kRealClock;
  const id = request.deploymentId;
  let state = initialSetupState(request.resumeProposal);
  let closed = false;
  let connectionId: string | null = null;
  let previousRevisionId: string | null = null;
  const listeners = new Set<() => void>();
  const set = (patch: Partial<SetupState>) => {
    state = { ...state, ...patch };
    for (const listener of listeners) listener();
  };

  async function readBack(): Promise<ReadBack> {
    try {
      return await deps.readEmployee(id);
    } catch {
      throw new Error('The Employee could not be re-read to verify its model connection.');
    }
  }

  const currentProposal = () => readModelCredentialProposal(client, id);

  async function signIn(): Promise<string | null> {
    const organization = await deps.organizationOf(id);
    const started = await client.request({ method: 'POST', base: kOrgBase, path: '/organizations/{org}/model-sign-ins/chatgpt', pathParams: { org: organization } });
    const data = envelopeData(started.data);
    if (started.error !== undefined || !isObject(data) || typeof data.sign_in_id !== 'string') throw fail('The ChatGPT sign-in could not be started.', started);
    const given = typeof data.expires_at === 'string' ? Date.parse(data.expires_at) : NaN;
    const expires = Number.isFinite(given) ? given : clock.now() + kSignInLimitMs;
    const verificationUrl = typeof data.verification_url === 'string' ? data.verification_url : null;
    set({ step: 'signing_in', deviceCode: typeof data.user_code === 'string' ? data.user_code : null, verificationUrl });
    if (verificationUrl !== null) deps.openUrl(verificationUrl);
    try {
      for (;;) {
        await clock.sleep(kSignInPollMs);
        if (closed) return null;
        const read = await client.request({
          method: 'GET',
          base: kOrgBase,
          path: '/organizations/{org}/model-sign-ins/{sign_in_id}',
          pathParams: { org: organization, sign_in_id: data.sign_in_id },
        });
        const body = envelopeData(read.data);
        if (read.error !== undefined || !isObject(body)) throw fail('The ChatGPT sign-in status could not be read.', read);
        if (body.state === 'connected' && typeof body.connection_id === 'string') return body.connection_id;
        if (body.state === 'expired' || clock.now() >= expires) {
          throw new Error('The ChatGPT sign-in expired before it was finished. Start it again.');
        }
      }
    } finally {
      set({ deviceCode: null });
    }
  }

  async function openApproval(proposal: CredentialProposal) {
    const organization = await deps.organizationOf(id);
    const result = await client.request({
      method: 'POST',
      base: kOrgBase,
      path: '/organizations/{org}/managed-agent-secrets/setups',
      pathParams: { org: organization },
      body: { deployment_id: id, model_credential_proposal_id: proposal.id, redirect_origin: deps.redirectOrigin },
    });
    const data = envelopeData(result.data);
    if (result.error !== undefined || !isObject(data) || typeof data.launch_url !== 'string') {
      throw fail('The Passwords approval for this model credential could not be prepared.', result);
    }
    set({ step: 'approval', approvalStatus: 'pending', setupLaunchUrl: data.launch_url, proposal });
    deps.openUrl(data.launch_url);
  }

  // The apply carries the proposal id as its key: a resend after a lost reply is applied once.
  async function applyProposal(proposal: CredentialProposal, resultId: string | null, mapping: MappingEntry[]) {
    set({ step: 'applying', error: null });
    const send = () =>
      client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/deployments/{id}/model-credential/proposals/{proposal_id}/apply',
        pathParams: { id, proposal_id: proposal.id },
        headers: { 'Idempotency-Key': proposal.id },
        body: { secret_resolution_result_id: resultId, effective_mapping: mapping },
      });
    let reply = await send();
    if (reply.response === undefined || reply.response.status >= 500) reply = await send();
    const data = envelopeData(reply.data);
    if (reply.error !== undefined || !isObject(data)) throw fail('The approved model credential could not be applied.', reply);
    await waitForRuntimeAction(client, clock, id, data.runtime_action);
    const applied = data.state === undefined ? proposal : parseProposal(data);
    await verify(applied, mapping);
  }

  function approvedReferences(mapping: MappingEntry[], credentialOperation: boolean): string[] {
    if (connectionId !== null) return [connectionId];
    if (credentialOperation) return mapping.filter((entry) => entry.environment_name === request.credentialName).map((entry) => entry.ref_uri);
    return mapping.map((entry) => entry.ref_uri);
  }

  function credentialGaps(read: ReadBack, references: string[]): string[] {
    const gaps: string[] = [];
    const model = read.model;
    if (model.provider !== 'codex') gaps.push(`the provider is ${model.provider}, not Codex`);
    const names = model.codexCredentials.map((credential) => credential.name ?? '');
    if (request.operation === 'add_credential') {
      const added = model.codexCredentials.find((credential) => credential.name !== undefined && credential.name === request.credentialName);
      if (added === undefined && request.credentialName !== null) gaps.push(`the added credential ${request.credentialName}`);
      const last = added ?? model.codexCredentials.at(-1);
      if (last !== undefined) {
        if (last.method !== request.authMethod) gaps.push('the approved authentication method');
        const reference = last.method === 'chatgpt_subscription' ? last.oauthConnectionId : last.secretRef;
        if (!references.includes(reference)) gaps.push('the approved credential reference');
      } else if (request.credentialName === null) gaps.push('the added credential');
    } else if (request.operation === 'remove_credential') {
      if (request.credentialName !== null && names.includes(request.credentialName)) gaps.push(`the removal of ${request.credentialName} (it is still listed)`);
      if (model.codexCredentials.length === 0) gaps.push('a remaining credential');
    } else if (JSON.stringify(names) !== JSON.stringify(request.credentialOrder)) {
      gaps.push('the requested failover order');
    }
    return gaps;
  }

  async function verify(proposal: CredentialProposal, mapping: MappingEntry[]) {
    const read = await readBack();
    const credentialOperation = request.operation !== 'configure' && request.operation !== 'remove';
    const references = approvedReferences(mapping, credentialOperation);
    let gaps: string[];
    if (credentialOperation) {
      gaps = credentialGaps(read, references);
      if (proposal.appliedRevisionId === null) {
        if (read.activeRevisionId === previousRevisionId) gaps.push('a new active revision');
      } else if (read.activeRevisionId !== proposal.appliedRevisionId) gaps.push('the applied revision');
    } else {
      const method = request.authMethod;
      const methodText = method === null ? null : typeof method === 'string' ? method : 'api_key';
      const stored = read.model.credentialRef;
      gaps = modelReadBackGaps(read, {
        operation: request.operation as 'configure' | 'remove',
        ...(method === null ? {} : { provider: typeof method === 'string' ? ('codex' as const) : ('provider_keys' as const) }),
        method: request.operation === 'configure' ? methodText : null,
        approvedReferences: references.length > 0 ? references : stored === null ? [] : [stored],
        modelId: request.modelId,
        previousRevisionId,
        appliedRevisionId: proposal.appliedRevisionId,
      });
    }
    if (gaps.length > 0) {
      set({ step: 'repair', proposal, error: repairText(gaps) });
      return;
    }
    if (request.operation === 'configure' && typeof request.authMethod === 'string' && request.fallback !== null) {
      try {
        await deps.setOwnerFallback(id, request.fallback);
      } catch (error) {
        set({
          step: 'repair',
          proposal,
          error: `Codex is approved, but its fallback model could not be saved: ${messageOf(error)}. Open the editor and choose it again.`,
        });
        deps.onVerified();
        return;
      }
    }
    set({ step: 'done', proposal, error: null, approvalStatus: 'applied' });
    deps.onVerified();
  }

  async function start() {
    if (state.busy) return;
    set({ busy: true, step: 'preparing', error: null, superseded: false });
    try {
      const read = await readBack();
      if (read.activeRevisionId === null) {
        throw new Error('This Employee has no active revision yet; wait for its first revision before changing the model connection.');
      }
      previousRevisionId = read.activeRevisionId;
      const current = await currentProposal();
      let proposal: CredentialProposal;
      if (current !== null && proposalMatches(current, request, read.activeRevisionId)) {
        proposal = current;
      } else {
        if ((request.operation === 'configure' || request.operation === 'add_credential') && request.authMethod === 'chatgpt_subscription') {
          connectionId = await signIn();
          if (connectionId === null || closed) return;
        }
        const replaceId = current !== null && current.state === 'awaiting_review' ? current.id : null;
        const body = proposalBody(request, read.activeRevisionId, connectionId, replaceId);
        const created = await client.request({ method: 'POST', base: kCloudBase, path: '/deployments/{id}/model-credential/proposals', pathParams: { id }, body });
        if (created.error !== undefined) throw fail('The model-credential proposal could not be created.', created);
        proposal = parseProposal(envelopeData(created.data));
      }
      set({ proposal });
      if (!proposal.requiresSecretResolutionResult) {
        await applyProposal(proposal, null, []);
        return;
      }
      await openApproval(proposal);
    } catch (error) {
      set({ step: state.proposal === null ? 'idle' : 'approval', error: messageOf(error) });
    } finally {
      set({ busy: false });
    }
  }

  async function refresh() {
    if (state.busy) return;
    const known = state.proposal;
    set({ busy: true, error: null });
    try {
      const proposal = await currentProposal();
      if (proposal === null || known === null || proposal.id !== known.id) {
        set({
          step: 'repair',
          approvalStatus: 'superseded',
          superseded: true,
          error: 'A newer model-credential proposal superseded this one. Start the setup again; the current Employee revision is unchanged.',
        });
        return;
      }
      if (proposal.state === 'superseded') {
        set({
          step: 'repair',
          approvalStatus: 'superseded',
          superseded: true,
          error: 'The Employee changed while this proposal was under review. Start the setup again from the fresh revision.',
        });
        return;
      }
      set({ proposal });
      if (proposal.state === 'applied') {
        if (previousRevisionId === null) previousRevisionId = proposal.expectedActiveRevisionId;
        await verify(proposal, []);
        return;
      }
      if (proposal.approvalRequestId === null) {
        set({ step: 'approval', error: 'No Passwords approval is attached to this proposal yet. Open Tavro Passwords to start the review.' });
        return;
      }
      let approval: Record<string, unknown>;
      try {
        approval = await deps.getDelegation(proposal.approvalRequestId);
      } catch (error) {
        if (reviewNotStarted(error)) {
          set({ step: 'approval', approvalStatus: 'not started', error: notStartedText(state.setupLaunchUrl !== null) });
          return;
        }
        throw error;
      }
      const status = typeof approval.status === 'string' ? approval.status : 'pending';
      set({ step: 'approval', approvalStatus: status });
      const mapping = Array.isArray(approval.effective_mapping) ? approval.effective_mapping.filter(isObject) : [];
      const byName = Object.fromEntries(mapping.map((entry) => [String(entry.environment_name ?? ''), String(entry.ref_uri ?? '')]));
      const problem = approvalProblem({ status, resultId: textOrNull(approval.result_id), mapping: byName }, proposal.requestedEnvironmentNames);
      if (problem !== null) {
        set({ error: problem });
        return;
      }
      if (status !== 'approved' && status !== 'applied') return;
      if (previousRevisionId === null) previousRevisionId = proposal.expectedActiveRevisionId;
      await applyProposal(proposal, textOrNull(approval.result_id), applyMapping(mapping));
    } catch (error) {
      set({ step: state.step === 'applying' ? 'approval' : state.step === 'repair' ? 'repair' : 'approval', error: messageOf(error) });
    } finally {
      set({ busy: false });
    }
  }

  return {
    state: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start,
    refresh,
    // "Start new Passwords setup": a fresh panel, then the start again.
    restart() {
      connectionId = null;
      state = initialSetupState(null);
      return start();
    },
    close() {
      closed = true;
    },
    isClosed: () => closed,
  };
}

export type ModelCredentialSetup = ReturnType<typeof createModelCredentialSetup>;
