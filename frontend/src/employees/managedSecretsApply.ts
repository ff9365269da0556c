// "Apply approved mapping": an approved workload-secrets request is bound to the employee, either as
// environment credentials of its active revision or through the reference-environment proposal it
// was started for. Only vault references cross the page, and every step is checked by a read-back.
import { envelopeData, kCloudBase, kOrgBase, type EmployeesClient } from './client';
import { errorText } from './errorText';
import { kRealClock, waitForRuntimeAction, type ActionClock } from './managedAction';
import { applyMapping, isVaultReference, type MappingEntry } from './modelCredentialSetup';
import { isObject } from './records';

export interface ApplyEmployee {
  id: string;
  name: string;
  organizationId: string;
  activeRevisionId: string | null;
  agentIdentityId: string | null;
  resultId: string | null;
  credentials: unknown[];
}

// The approved request as the vault command returns it.
export interface ApprovedRequest {
  requestId: string;
  deploymentId: string;
  organizationId: string;
  revisionId: string | null;
  agentIdentityId: string | null;
  status: string;
  resultId: string | null;
  expiresAt: string | null;
  grantExpiresAt: string | null;
  requestedNames: string[];
  mapping: unknown[];
}

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function approvedRequestOf(record: Record<string, unknown>): ApprovedRequest {
  const fields = Array.isArray(record.requested_fields) ? record.requested_fields : [];
  return {
    requestId: text(record.request_id) ?? '',
    deploymentId: text(record.deployment_id) ?? '',
    organizationId: text(record.destination_organization_id) ?? '',
    revisionId: text(record.deployment_revision_id),
    agentIdentityId: text(record.agent_identity_id),
    status: text(record.status) ?? 'pending',
    resultId: text(record.result_id),
    expiresAt: text(record.expires_at),
    grantExpiresAt: text(record.grant_expires_at),
    requestedNames: fields.map((field) => (isObject(field) ? text(field.environment_name) : text(field))).filter((name): name is string => name !== null),
    mapping: Array.isArray(record.effective_mapping) ? record.effective_mapping : [],
  };
}

export interface ApplyDeps {
  client: EmployeesClient;
  getDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  readEmployee: (id: string) => Promise<ApplyEmployee>;
  update: (id: string, body: Record<string, unknown>) => Promise<unknown>;
  clock?: ActionClock;
  now?: () => number;
}

interface Credential {
  name: string;
  binding: string;
  kind: string;
  ref_uri: string;
  binding_target?: string;
}

const kEnvName = /^[_A-Z][_A-Z0-9]*$/;

// The credentials the base manifest carries after the apply: the stored ones that are not vault
// references, then one reference-environment credential per mapping entry, replacing same names.
export function manifestCredentials(stored: unknown[], mapping: unknown[]): Credential[] {
  const kept = stored.filter(isObject).filter((item) => !isVaultReference(String(item.ref_uri ?? ''))) as unknown as Credential[];
  const added = mapping.filter(isObject).map((entry): Credential => {
    const name = String(entry.environment_name ?? '').toUpperCase();
    if (!kEnvName.test(name)) throw new Error(`"${name}" is not a valid environment variable name.`);
    const ref = String(entry.ref_uri ?? '');
    if (!isVaultReference(ref)) throw new Error(`The ${name} selection is not a valid Tavro Passwords reference.`);
    return { name, binding: 'reference_env', kind: 'api_key', ref_uri: ref };
  });
  const names = new Set(added.map((credential) => credential.name));
  return [...kept.filter((credential) => !names.has(String(credential.name))), ...added];
}

const credentialKey = (item: unknown) => {
  const value = isObject(item) ? item : {};
  return JSON.stringify([value.name ?? '', value.binding ?? '', value.kind ?? '', value.ref_uri ?? '', value.binding_target ?? '']);
};
const sameCredentialSet = (left: unknown[], right: unknown[]) => {
  const a = left.map(credentialKey).sort();
  const b = right.map(credentialKey).sort();
  return a.length === b.length && a.every((key, index) => key === b[index]);
};

async function applyBaseManifest(deps: ApplyDeps, employee: ApplyEmployee, request: ApprovedRequest): Promise<number> {
  if (request.deploymentId !== employee.id || request.revisionId !== employee.activeRevisionId || request.organizationId !== employee.organizationId) {
    throw new Error("The approved Passwords result does not match the Employee's active revision.");
  }
  if (request.mapping.length === 0 || request.resultId === null) throw new Error('The approved Passwords result has no credential mapping.');
  if (employee.agentIdentityId !== null && request.agentIdentityId !== employee.agentIdentityId) {
    throw new Error('The approved Passwords result names a different Employee identity than the deployment. Create a new approval request.');
  }
  const credentials = manifestCredentials(employee.credentials, request.mapping);
  const identity = employee.agentIdentityId ?? request.agentIdentityId;
  await deps.update(employee.id, {
    credentials,
    agent_identity_id: identity,
    secret_resolution_result_id: request.resultId,
    expected_active_revision_id: employee.activeRevisionId,
  });
  let read: ApplyEmployee;
  try {
    read = await deps.readEmployee(employee.id);
  } catch (error) {
    throw new Error(`The binding was saved but could not be verified: ${error instanceof Error ? error.message : String(error)} Reload the Employee to confirm its references before relying on it.`);
  }
  const missing: string[] = [];
  if (identity !== null && read.agentIdentityId !== identity) missing.push('the Employee identity');
  if (!sameCredentialSet(read.credentials, credentials)) missing.push('the credential references');
  if (read.resultId !== request.resultId) missing.push('the approved Passwords result');
  if (read.activeRevisionId === null || read.activeRevisionId === employee.activeRevisionId) missing.push('a new active revision');
  if (missing.length > 0) throw new Error(`The deployment update returned success, but the read-back does not show ${missing.join(', ')}. Treat the Employee as not bound and retry.`);
  return request.mapping.length;
}

async function applyReferenceEnvironment(deps: ApplyDeps, employee: ApplyEmployee, request: ApprovedRequest, proposalId: string): Promise<number> {
  const read = await deps.client.request({ method: 'GET', base: kCloudBase, path: '/deployments/{id}/environment/proposals', pathParams: { id: employee.id } });
  const proposal = envelopeData(read.data);
  if (read.error !== undefined || !isObject(proposal)) throw new Error('The credential proposal could not be loaded.');
  if (
    proposal.id !== proposalId ||
    proposal.deployment_id !== employee.id ||
    proposal.approval_request_id !== request.requestId ||
    (text(proposal.expected_active_revision_id) ?? null) !== request.revisionId ||
    (text(proposal.organization_id) ?? request.organizationId) !== request.organizationId
  ) {
    throw new Error('The approved setup does not match this credential proposal.');
  }
  if (proposal.state === 'superseded') throw new Error('This proposal was superseded. Read the current proposal and start a new approval.');
  if (proposal.state === 'applied') {
    const applied = text(proposal.applied_revision_id);
    if (applied === null || proposal.secret_resolution_result_id !== request.resultId) throw new Error('The applied proposal does not match this Passwords result.');
    const now = await deps.readEmployee(employee.id);
    if (now.activeRevisionId !== applied || now.resultId !== request.resultId || (request.agentIdentityId !== null && now.agentIdentityId !== request.agentIdentityId)) {
      throw new Error('This proposal was already applied, but the Employee has changed. Refresh it before proposing another change.');
    }
    if (isObject(proposal.runtime_action) && proposal.runtime_action.state !== 'applied') {
      throw new Error("This proposal was already applied, but its runtime rollout is pending. Check the Employee's deployment status; do not create another proposal to retry the same apply.");
    }
    return request.mapping.length;
  }
  if (request.revisionId !== employee.activeRevisionId) throw new Error('The Employee revision changed. Create a new credential proposal and approval.');
  const expiry = request.status === 'approved' ? request.expiresAt : request.grantExpiresAt;
  if (expiry !== null && Date.parse(expiry) <= (deps.now ?? Date.now)()) throw new Error('The Passwords approval expired. Start a new approval.');
  const mapping: MappingEntry[] = applyMapping(request.mapping);
  const requested = Array.isArray(proposal.requested_names) ? proposal.requested_names.map(String) : [];
  const sorted = (names: string[]) => [...names].sort().join('\n');
  const distinct = (names: string[]) => new Set(names).size === names.length;
  const mapped = mapping.map((entry) => entry.environment_name);
  if (
    request.resultId === null ||
    !distinct(requested) ||
    !distinct(mapped) ||
    sorted(requested) !== sorted(request.requestedNames) ||
    sorted(requested) !== sorted(mapped)
  ) {
    throw new Error("The approved mapping does not cover the proposal's exact fields.");
  }
  const applied = await deps.client.request({
    method: 'POST',
    base: kCloudBase,
    path: '/deployments/{id}/environment/proposals/{proposal_id}/apply',
    pathParams: { id: employee.id, proposal_id: proposalId },
    headers: { 'Idempotency-Key': proposalId },
    body: {
      secret_resolution_result_id: request.resultId,
      effective_mapping: mapping.map((entry) => ({ environment_name: entry.environment_name, ref_uri: entry.ref_uri, vault_id: entry.vault_id, item_id: entry.item_id, field: entry.field })),
    },
  });
  const reply = envelopeData(applied.data);
  if (applied.error !== undefined || !isObject(reply)) {
    throw new Error(errorText(applied.error, applied.response, 'The credential proposal could not be applied. Retry the same proposal and setup after checking its status.'));
  }
  const echoed = ['id', 'deployment_id', 'proposal_fingerprint', 'requirements_fingerprint', 'approval_request_id', 'expected_active_revision_id'] as const;
  const appliedRevision = text(reply.applied_revision_id);
  if (
    reply.state !== 'applied' ||
    echoed.some((member) => reply[member] !== proposal[member]) ||
    reply.secret_resolution_result_id !== request.resultId ||
    appliedRevision === null
  ) {
    throw new Error('The apply response does not match the reviewed credential proposal. Refresh its status before retrying.');
  }
  const back = await deps.readEmployee(employee.id);
  const refs = new Map(back.credentials.filter(isObject).map((item) => [String(item.name ?? ''), String(item.ref_uri ?? '')]));
  const removed = new Set(Array.isArray(proposal.removed_names) ? proposal.removed_names.map(String) : []);
  const referencesShown = mapping.every((entry) => (removed.has(entry.environment_name) ? !refs.has(entry.environment_name) : refs.get(entry.environment_name) === entry.ref_uri));
  if (
    back.activeRevisionId !== appliedRevision ||
    back.resultId !== request.resultId ||
    (request.agentIdentityId !== null && back.agentIdentityId !== request.agentIdentityId) ||
    !referencesShown
  ) {
    throw new Error('The applied credential proposal could not be verified. Refresh the Employee before relying on the new credentials.');
  }
  if (isObject(reply.runtime_action)) {
    try {
      await waitForRuntimeAction(deps.client, deps.clock ?? kRealClock, employee.id, reply.runtime_action);
    } catch {
      throw new Error('The credential proposal is applied, but its runtime rollout is pending. Check the Employee before relying on the new credentials; retrying this setup does not apply twice.');
    }
  }
  return mapping.length;
}

// The whole apply; the answer is the line the request card shows.
export async function applyApprovedMapping(deps: ApplyDeps, employeeId: string, requestId: string): Promise<{ applied: boolean; text: string }> {
  try {
    const request = approvedRequestOf(await deps.getDelegation(requestId));
    if (request.status !== 'approved' && request.status !== 'applied') throw new Error('The Passwords approval policy is not approved yet.');
    const employee = await deps.readEmployee(employeeId);
    const read = await deps.client.request({
      method: 'GET',
      base: kOrgBase,
      path: '/organizations/{org}/managed-agent-secrets/setups/{setup}',
      pathParams: { org: employee.organizationId, setup: request.requestId },
    });
    const setup = envelopeData(read.data);
    if (read.error !== undefined || !isObject(setup)) throw new Error('The approved setup binding could not be loaded.');
    if (setup.setup_id !== request.requestId || setup.deployment_id !== employee.id) throw new Error('The approved setup binding belongs to another Employee.');
    const target = isObject(setup.target) ? setup.target : {};
    let count: number;
    if (target.kind === 'base_manifest') count = await applyBaseManifest(deps, employee, request);
    else if (target.kind === 'reference_env' && typeof target.proposal_id === 'string') count = await applyReferenceEnvironment(deps, employee, request, target.proposal_id);
    else throw new Error("This approval belongs to a connector, model, or publisher proposal. Apply it through that proposal's credential workflow.");
    return { applied: true, text: `Applied ${count} approved credential mappings to ${employee.name}.` };
  } catch (error) {
    return { applied: false, text: `Could not apply approved credentials: ${error instanceof Error ? error.message : String(error)}` };
  }
}
