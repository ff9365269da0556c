// A connector's reviewed binding change (Slack Socket Mode, and every connector of a hired
// employee): the migration task, the preview, the proposal, its read and its apply. Only vault
// references travel here, never a typed value.
import { envelopeData, kAgentBase, kCloudBase, type ApiResult, type EmployeesClient } from './client';
import type { SlackChannelPolicy } from './credentialRules';
import { kRealClock, waitForRuntimeAction, type ActionClock } from './managedAction';
import { isObject } from './records';

export type BindingProposalState = 'awaiting_review' | 'approved' | 'applying' | 'rolling' | 'ingress_ready' | 'failed' | 'superseded';

const kStates: readonly string[] = ['awaiting_review', 'approved', 'applying', 'rolling', 'ingress_ready', 'failed', 'superseded'];
export const kInFlightProposal = new Set<string>(['awaiting_review', 'approved', 'applying', 'rolling']);
export const kUnknownProposalState = 'Vorn returned an unknown connector proposal state.';

export interface BindingProposal {
  proposalId: string;
  state: BindingProposalState;
  requestedEnvironmentNames: string[];
  approvalRequestId: string | null;
}

export interface BindingPreview {
  expectedActiveRevisionId: string | null;
  proposalFingerprint: string | null;
  requirementsFingerprint: string | null;
  requestedEnvironmentNames: string[];
  secretRefCount: number;
}

export interface BindingMembers {
  deploymentId: string;
  connectorRef: string;
  expectedActiveRevisionId: string;
  migrationTaskId: string | null;
  secretRefs: Record<string, string>;
  channelPolicy: SlackChannelPolicy | null;
}

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
const names = (value: unknown) => (Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string' && entry !== '') : []);

export function parseProposalState(value: unknown): BindingProposalState {
  if (typeof value !== 'string' || !kStates.includes(value)) throw new Error(kUnknownProposalState);
  return value as BindingProposalState;
}

// The proposal may come bare or under "proposal"; null when the reply names none.
export function parseBindingProposal(data: unknown): BindingProposal | null {
  const record = isObject(data) && isObject(data.proposal) ? data.proposal : data;
  if (!isObject(record)) return null;
  const proposalId = text(record.proposal_id) ?? text(record.id);
  if (proposalId === null) return null;
  return {
    proposalId,
    state: parseProposalState(record.state),
    requestedEnvironmentNames: names(record.requested_environment_names),
    approvalRequestId: text(record.approval_request_id),
  };
}

export function parseBindingPreview(data: unknown): BindingPreview | null {
  const record = isObject(data) && isObject(data.preview) ? data.preview : data;
  if (!isObject(record)) return null;
  const keys = ['expected_active_revision_id', 'proposal_fingerprint', 'requirements_fingerprint', 'requested_environment_names', 'secret_ref_count'];
  if (!keys.some((key) => record[key] !== undefined && record[key] !== null)) return null;
  return {
    expectedActiveRevisionId: text(record.expected_active_revision_id),
    proposalFingerprint: text(record.proposal_fingerprint),
    requirementsFingerprint: text(record.requirements_fingerprint),
    requestedEnvironmentNames: names(record.requested_environment_names),
    secretRefCount: typeof record.secret_ref_count === 'number' && Number.isFinite(record.secret_ref_count) ? record.secret_ref_count : 0,
  };
}

const runtimeActionOf = (data: unknown) => (isObject(data) ? (data.runtime_action ?? (isObject(data.proposal) ? data.proposal.runtime_action : undefined)) : undefined);
const lost = (result: ApiResult) => result.response === undefined || result.response.status >= 500;

export function createBindingOps(deps: { client: EmployeesClient; clock?: ActionClock }) {
  const { client } = deps;
  const clock = deps.clock ?? kRealClock;
  const at = (deploymentId: string, connectorRef: string, extra: Record<string, string> = {}) => ({ id: deploymentId, ref: connectorRef, ...extra });
  const body = (members: BindingMembers) => ({
    expected_active_revision_id: members.expectedActiveRevisionId,
    migration_task_id: members.migrationTaskId,
    secret_refs: members.secretRefs,
    channel_policy: members.channelPolicy,
  });
  return {
    async getActiveConnectorBindingMigration({ deploymentId, connectorRef }: { deploymentId: string; connectorRef: string }): Promise<{ migrationTaskId: string } | null> {
      const result = await client.request({
        method: 'GET',
        base: kCloudBase,
        path: '/deployments/{id}/connectors/{ref}/migration',
        pathParams: at(deploymentId, connectorRef),
        expectedStatus: 404,
      });
      if (result.response?.status === 404) return null;
      const data = envelopeData(result.data);
      const id = isObject(data) ? text(data.id) : null;
      if (result.error !== undefined || id === null) throw new Error('The connector migration status could not be read.');
      return { migrationTaskId: id };
    },
    async previewConnectorBindingProposal(members: BindingMembers): Promise<BindingPreview | null> {
      const result = await client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/deployments/{id}/connectors/{ref}/proposals/preview',
        pathParams: at(members.deploymentId, members.connectorRef),
        body: body(members),
      });
      if (result.error !== undefined) throw new Error('The connector binding proposal preview could not be prepared.');
      return parseBindingPreview(envelopeData(result.data));
    },
    async createConnectorBindingProposal(members: BindingMembers & { replaceProposalId: string | null }): Promise<BindingProposal | null> {
      const result = await client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/deployments/{id}/connectors/{ref}/proposals',
        pathParams: at(members.deploymentId, members.connectorRef),
        body: { ...body(members), replace_proposal_id: members.replaceProposalId },
      });
      if (result.error !== undefined) throw new Error('The connector binding proposal could not be prepared.');
      const data = envelopeData(result.data);
      const proposal = parseBindingProposal(data);
      if (proposal !== null) await waitForRuntimeAction(client, clock, members.deploymentId, runtimeActionOf(data));
      return proposal;
    },
    // A look-up expects the 404 of "no proposal", so that answer is no failure worth reporting.
    async getConnectorBindingProposal({ deploymentId, connectorRef, lookingUp }: { deploymentId: string; connectorRef: string; lookingUp: boolean }): Promise<BindingProposal | null> {
      const result = await client.request({
        method: 'GET',
        base: kCloudBase,
        path: '/deployments/{id}/connectors/{ref}/proposals',
        pathParams: at(deploymentId, connectorRef),
        ...(lookingUp ? { expectedStatus: 404 } : {}),
      });
      if (result.response?.status === 404) return null;
      if (result.error !== undefined) throw new Error('The connector binding proposal could not be refreshed.');
      const data = envelopeData(result.data);
      const proposal = parseBindingProposal(data);
      if (proposal !== null) await waitForRuntimeAction(client, clock, deploymentId, runtimeActionOf(data));
      return proposal;
    },
    // The proposal id is the key: a resend after a lost reply is applied once.
    async applyConnectorBindingProposal(request: { deploymentId: string; connectorRef: string; proposalId: string; secretResolutionResultId: string }): Promise<BindingProposalState> {
      const send = () =>
        client.request({
          method: 'POST',
          base: kCloudBase,
          path: '/deployments/{id}/connectors/{ref}/proposals/{proposal_id}/apply',
          pathParams: at(request.deploymentId, request.connectorRef, { proposal_id: request.proposalId }),
          headers: { 'Idempotency-Key': request.proposalId },
          body: { secret_resolution_result_id: request.secretResolutionResultId },
        });
      let reply = await send();
      if (lost(reply)) reply = await send();
      const data = envelopeData(reply.data);
      if (reply.error !== undefined || !isObject(data)) throw new Error('The approved connector binding proposal could not be applied.');
      const state = data.state === undefined || data.state === null ? 'rolling' : parseProposalState(data.state);
      await waitForRuntimeAction(client, clock, request.deploymentId, data.runtime_action);
      return state;
    },
    // A hired employee's details come from its health: the active revision only.
    async readHiredEmployee(deploymentId: string): Promise<{ activeRevisionId: string | null }> {
      const result = await client.request({ method: 'GET', base: kAgentBase, path: '/deployments/{id}/health', pathParams: { id: deploymentId } });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) throw new Error('Employee details could not be loaded.');
      return { activeRevisionId: isObject(data.deployment) ? text(data.deployment.active_revision_id) : null };
    },
  };
}

export type BindingOps = ReturnType<typeof createBindingOps>;
