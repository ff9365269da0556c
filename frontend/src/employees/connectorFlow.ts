// The connectors setup as a state machine over one setup state: each step takes the operations,
// the state, the connector and the employee and answers the next state; the screen only renders
// it. A managed employee's outbound attachment binds directly; Slack Socket Mode and every
// connector of a hired employee go through a reviewed binding proposal. Typed values leave the
// state at the store, before anything else is sent.
import { envelopeData, kCloudBase, kOrgBase, type EmployeesClient } from './client';
import {
  createBindingOps,
  kInFlightProposal,
  type BindingOps,
  type BindingPreview,
  type BindingProposal,
  type BindingProposalState,
} from './connectorBinding';
import {
  attachRefusal,
  readBackFailure,
  storeStep,
  verifyStep,
  type ConnectorDeployment,
  type ConnectorSetupService,
} from './connectorSetup';
import { slackPolicyValid, type SlackChannelPolicy } from './credentialRules';
import { errorText } from './errorText';
import { kRealClock, managedMutation, type ActionClock } from './managedAction';
import { kVaultRefPrefix } from './modelConnection';
import { isObject } from './records';

export interface Connector {
  connectorRef: string;
  displayName: string;
  description: string;
  connected: boolean;
  availableOnThisEmployee: boolean;
  setupUrl: string | null;
  credentials: Array<{ name: string; label: string; required: boolean; secret: boolean; formatHint: string }>;
}

export const kLiveVerify = new Set(['slack', 'telegram']);

export function parseConnectors(data: unknown): Connector[] {
  const body = isObject(data) ? data : {};
  const list = Array.isArray(body.connectors) ? body.connectors : Array.isArray(data) ? data : [];
  return list.filter(isObject).map((item) => ({
    connectorRef: String(item.connector_ref ?? ''),
    displayName: String(item.display_name ?? item.connector_ref ?? ''),
    description: String(item.description ?? ''),
    connected: item.connected === true,
    availableOnThisEmployee: item.available_on_this_employee === true,
    setupUrl: typeof item.setup_url === 'string' && item.setup_url !== '' ? item.setup_url : null,
    credentials: (Array.isArray(item.credentials) ? item.credentials.filter(isObject) : []).map((field) => ({
      name: String(field.name ?? ''),
      label: String(field.label ?? field.name ?? ''),
      required: field.required === true,
      secret: field.secret !== false,
      formatHint: String(field.format_hint ?? ''),
    })),
  }));
}

export interface ConnectorEmployee {
  deploymentId: string;
  name: string;
  organizationId: string;
  activeRevisionId: string | null;
  toolRefs: unknown[];
  credentials: unknown[];
  hired: boolean;
}

export interface ConnectorState {
  step: 'choose' | 'credentials' | 'attach' | 'approval' | 'done';
  selectedRef: string | null;
  values: Record<string, string>;
  verifiedIdentity: string | null;
  approvalRequestId: string | null;
  setupLaunchUrl: string | null;
  setupExpiresAt: string | null;
  approvalStatus: string | null;
  requestedEnvironmentNames: string[];
  preparedToolRefs: unknown[];
  channelPolicy: SlackChannelPolicy | null;
  connectorBindingProposalId: string | null;
  connectorBindingProposalState: BindingProposalState | null;
  connectorBindingPreview: BindingPreview | null;
  error: string | null;
  busy: boolean;
}

export const initialConnectorState = (): ConnectorState => ({
  step: 'choose',
  selectedRef: null,
  values: {},
  verifiedIdentity: null,
  approvalRequestId: null,
  setupLaunchUrl: null,
  setupExpiresAt: null,
  approvalStatus: null,
  requestedEnvironmentNames: [],
  preparedToolRefs: [],
  channelPolicy: null,
  connectorBindingProposalId: null,
  connectorBindingProposalState: null,
  connectorBindingPreview: null,
  error: null,
  busy: false,
});

export interface ApprovalRead {
  status: string;
  resultId: string | null;
  agentIdentityId: string | null;
  deploymentRevisionId: string | null;
  effectiveMapping: Record<string, string>;
  expiresAt: string | null;
}

export interface ConnectorOps
  extends Pick<ConnectorSetupService, 'verifyCredentials' | 'storeCredential'>,
    Pick<
      BindingOps,
      | 'getActiveConnectorBindingMigration'
      | 'previewConnectorBindingProposal'
      | 'createConnectorBindingProposal'
      | 'getConnectorBindingProposal'
      | 'applyConnectorBindingProposal'
    > {
  bindConnectorSecrets: (request: { deploymentId: string; connectorRef: string; secretRefs: Record<string, string>; channelPolicy: SlackChannelPolicy | null }) => Promise<Record<string, string>>;
  prepareConnectorRequirements: (request: { deploymentId: string; toolRefs: unknown[]; expectedActiveRevisionId: string }) => Promise<string>;
  attachConnector: (request: {
    deploymentId: string;
    toolRefs: unknown[];
    credentials: unknown[];
    agentIdentityId: string;
    secretResolutionResultId: string;
    expectedActiveRevisionId: string;
  }) => Promise<void>;
  readConnectorDeployment: (deploymentId: string) => Promise<ConnectorDeployment>;
  initiateEmployeeSecretsSetup: (request: { deploymentId: string; organizationId: string; connectorBindingProposalId?: string }) => Promise<{ requestId: string | null; launchUrl: string | null; expiresAt: string | null }>;
  refreshEmployeeDelegation: (requestId: string) => Promise<ApprovalRead>;
}

export const kEndedApprovals = new Set(['declined', 'expired', 'cancelled', 'superseded', 'conflicted']);
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The capability a messaging connector is granted with.
const kCapability = 'messaging';

export function withConnectorRef(refs: unknown[], connectorRef: string): unknown[] {
  const index = refs.findIndex((ref) => isObject(ref) && ref.kind === 'connector' && ref.connector_ref === connectorRef);
  if (index < 0) return [...refs, { kind: 'connector', connector_ref: connectorRef, capability: kCapability }];
  const found = refs[index] as Record<string, unknown>;
  if (found.capability === kCapability) return refs;
  const next = [...refs];
  next[index] = { ...found, capability: kCapability };
  return next;
}

// Attached: a hired employee's connector is connected; a managed one carries its connector ref.
export const isAttached = (employee: ConnectorEmployee, connector: Pick<Connector, 'connectorRef' | 'connected'>) =>
  employee.hired
    ? connector.connected
    : employee.toolRefs.some((ref) => isObject(ref) && ref.kind === 'connector' && ref.connector_ref === connector.connectorRef);

// What a binding proposal is called on the screen.
export const proposalLabel = (connector: Pick<Connector, 'displayName'>, employee: Pick<ConnectorEmployee, 'hired'>) =>
  employee.hired ? connector.displayName : 'Slack Socket Mode';

const wantsSocketMode = (state: ConnectorState, connector: Pick<Connector, 'connectorRef'>) =>
  connector.connectorRef === 'slack' && state.channelPolicy?.ingress_mode === 'socket_mode';

// A Slack proposal survives Select and Back unless it was superseded; its id only while in flight.
function keptSlackProposal(from: ConnectorState | undefined): Partial<ConnectorState> {
  const proposalState = from?.connectorBindingProposalState ?? null;
  if (from === undefined || from.selectedRef !== 'slack' || proposalState === null || proposalState === 'superseded') return {};
  return {
    connectorBindingProposalState: proposalState,
    connectorBindingProposalId: kInFlightProposal.has(proposalState) ? from.connectorBindingProposalId : null,
  };
}

export function selectConnector(connector: Pick<Connector, 'connectorRef'>, from?: ConnectorState): ConnectorState {
  const next: ConnectorState = { ...initialConnectorState(), step: 'credentials', selectedRef: connector.connectorRef };
  return connector.connectorRef === 'slack' ? { ...next, ...keptSlackProposal(from) } : next;
}

// The state a proposal found on load gives.
export function stateFromProposal(connector: Pick<Connector, 'connectorRef'>, proposal: BindingProposal): ConnectorState {
  const initial = initialConnectorState();
  const base = { ...initial, selectedRef: connector.connectorRef };
  if (proposal.state === 'superseded') return initial;
  if (proposal.state === 'ingress_ready' || proposal.state === 'failed') return { ...base, connectorBindingProposalState: proposal.state };
  const withProposal = { ...base, connectorBindingProposalId: proposal.proposalId, connectorBindingProposalState: proposal.state };
  if (proposal.approvalRequestId === null) return withProposal;
  return {
    ...withProposal,
    step: 'approval',
    approvalRequestId: proposal.approvalRequestId,
    approvalStatus: proposal.state,
    requestedEnvironmentNames: proposal.requestedEnvironmentNames,
  };
}

// On load: every listed connector of a hired employee, or Slack of a managed one that has it
// attached; the first proposal found, in list order, sets the state.
export async function lookUpProposal(
  ops: Pick<ConnectorOps, 'getConnectorBindingProposal'>,
  connectors: Connector[],
  employee: ConnectorEmployee,
): Promise<ConnectorState | null> {
  const candidates = employee.hired ? connectors : connectors.filter((item) => item.connectorRef === 'slack' && isAttached(employee, item));
  for (const candidate of candidates) {
    const proposal = await ops.getConnectorBindingProposal({ deploymentId: employee.deploymentId, connectorRef: candidate.connectorRef, lookingUp: true });
    if (proposal !== null) return stateFromProposal(candidate, proposal);
  }
  return null;
}

// Whether "Verify and continue" may run: every required field filled; for Slack a valid policy when
// it is not attached yet or Socket Mode is chosen, and then the app token too.
export function canVerify(state: ConnectorState, connector: Connector, employee: ConnectorEmployee): boolean {
  if (connector.credentials.some((field) => field.required && (state.values[field.name] ?? '').trim() === '')) return false;
  if (connector.connectorRef !== 'slack') return true;
  const socket = wantsSocketMode(state, connector);
  if ((!isAttached(employee, connector) || socket) && (state.channelPolicy === null || !slackPolicyValid(state.channelPolicy))) return false;
  return !socket || (state.values.SLACK_APP_TOKEN ?? '').trim() !== '';
}

export async function verify(ops: ConnectorOps, state: ConnectorState, connector: Connector): Promise<ConnectorState> {
  const next = await verifyStep(
    { step: 'credentials', values: state.values, verifiedIdentity: state.verifiedIdentity, error: null },
    { connectorRef: connector.connectorRef, liveVerify: kLiveVerify.has(connector.connectorRef) },
    ops,
  );
  return { ...state, ...next, busy: false };
}

// The reviewed binding change: preview, the proposal (replacing the one in flight), and the secrets
// setup for it. A failed setup keeps the proposal so that the next try replaces it.
async function requestBindingProposal(
  ops: ConnectorOps,
  state: ConnectorState,
  employee: ConnectorEmployee,
  request: { connectorRef: string; label: string; revision: string; migrationTaskId: string | null; secretRefs: Record<string, string>; preparedToolRefs: unknown[] },
): Promise<ConnectorState> {
  const members = {
    deploymentId: employee.deploymentId,
    connectorRef: request.connectorRef,
    expectedActiveRevisionId: request.revision,
    migrationTaskId: request.migrationTaskId,
    secretRefs: request.secretRefs,
    channelPolicy: state.channelPolicy,
  };
  const preview = await ops.previewConnectorBindingProposal(members);
  if (preview === null) throw new Error('Vorn did not return the normalized connector binding preview.');
  const proposal = await ops.createConnectorBindingProposal({ ...members, replaceProposalId: state.connectorBindingProposalId });
  if (proposal === null) throw new Error(`The ${request.label} binding proposal could not be prepared.`);
  const proposed: ConnectorState = {
    ...state,
    connectorBindingProposalId: proposal.proposalId,
    connectorBindingProposalState: proposal.state,
    connectorBindingPreview: preview,
    preparedToolRefs: request.preparedToolRefs,
  };
  let setup: { requestId: string | null; launchUrl: string | null; expiresAt: string | null } | null = null;
  try {
    setup = await ops.initiateEmployeeSecretsSetup({ deploymentId: employee.deploymentId, organizationId: employee.organizationId, connectorBindingProposalId: proposal.proposalId });
  } catch {
    setup = null;
  }
  if (setup === null || setup.requestId === null || setup.launchUrl === null || setup.expiresAt === null) {
    return { ...proposed, error: 'The employee secret access could not be authorized.', busy: false };
  }
  return {
    ...proposed,
    step: 'approval',
    approvalRequestId: setup.requestId,
    setupLaunchUrl: setup.launchUrl,
    setupExpiresAt: setup.expiresAt,
    approvalStatus: 'pending',
    requestedEnvironmentNames: Object.keys(request.secretRefs).sort(),
    error: null,
    busy: false,
  };
}

// "Request approval": refusals, the store (typed values leave the state here), the prepared refs,
// then a direct binding with its secrets setup, or a binding proposal.
export async function attach(ops: ConnectorOps, state: ConnectorState, connector: Connector, employee: ConnectorEmployee): Promise<ConnectorState> {
  const fail = (error: string, from: ConnectorState = state) => ({ ...from, error, busy: false });
  if (employee.activeRevisionId === null || employee.activeRevisionId === '') return fail('The employee has no active revision for Passwords approval.');
  const prepared = employee.hired ? [] : withConnectorRef(employee.toolRefs, connector.connectorRef);
  if (!employee.hired) {
    const refusal = attachRefusal({
      connectorRef: connector.connectorRef,
      slackAttached: isAttached(employee, { connectorRef: 'slack', connected: false }),
      policy: state.channelPolicy,
      values: state.values,
      activeRevisionId: employee.activeRevisionId,
    });
    if (refusal !== null) return fail(refusal);
  }
  let references: Record<string, string>;
  let cleared: ConnectorState;
  try {
    const stored = await storeStep(
      { step: 'attach', values: state.values, verifiedIdentity: state.verifiedIdentity, error: null },
      { deploymentId: employee.deploymentId, employeeName: employee.name, connectorRef: connector.connectorRef, connectorName: connector.displayName },
      ops,
    );
    references = stored.references;
    cleared = { ...state, values: {} };
  } catch (error) {
    return fail(messageOf(error));
  }
  try {
    const target = { deploymentId: employee.deploymentId, connectorRef: connector.connectorRef };
    if (employee.hired) {
      await ops.bindConnectorSecrets({ ...target, secretRefs: references, channelPolicy: null });
      return await requestBindingProposal(ops, cleared, employee, {
        connectorRef: connector.connectorRef,
        label: proposalLabel(connector, employee),
        revision: employee.activeRevisionId,
        migrationTaskId: null,
        secretRefs: references,
        preparedToolRefs: [],
      });
    }
    let revision = employee.activeRevisionId;
    if (JSON.stringify(prepared) !== JSON.stringify(employee.toolRefs)) {
      try {
        revision = await ops.prepareConnectorRequirements({ deploymentId: employee.deploymentId, toolRefs: prepared, expectedActiveRevisionId: revision });
      } catch {
        throw new Error('The connector requirements could not be added to the Employee revision.');
      }
    }
    if (wantsSocketMode(state, connector)) {
      const migration = await ops.getActiveConnectorBindingMigration(target);
      return await requestBindingProposal(ops, cleared, employee, {
        connectorRef: connector.connectorRef,
        label: proposalLabel(connector, employee),
        revision,
        migrationTaskId: migration?.migrationTaskId ?? null,
        secretRefs: references,
        preparedToolRefs: prepared,
      });
    }
    const bound = await ops.bindConnectorSecrets({ ...target, secretRefs: references, channelPolicy: state.channelPolicy });
    if (Object.values(references).some((ref) => !Object.values(bound).includes(ref))) throw new Error('The connector binding did not retain every stored credential reference.');
    const setup = await ops.initiateEmployeeSecretsSetup({ deploymentId: employee.deploymentId, organizationId: employee.organizationId });
    if (setup.requestId === null || setup.launchUrl === null || setup.expiresAt === null) throw new Error('The employee secret access could not be authorized.');
    return {
      ...cleared,
      step: 'approval',
      approvalRequestId: setup.requestId,
      setupLaunchUrl: setup.launchUrl,
      setupExpiresAt: setup.expiresAt,
      approvalStatus: 'pending',
      requestedEnvironmentNames: Object.keys(references).sort(),
      preparedToolRefs: prepared,
      error: null,
      busy: false,
    };
  } catch (error) {
    return fail(messageOf(error), cleared);
  }
}

export async function refreshAndApply(ops: ConnectorOps, state: ConnectorState, employee: ConnectorEmployee, connector?: Pick<Connector, 'displayName'>): Promise<ConnectorState> {
  const fail = (error: string, from: ConnectorState = state) => ({ ...from, error, busy: false });
  if (state.approvalRequestId === null) return fail('The Passwords approval request is missing.');
  const connectorRef = state.selectedRef ?? '';
  const proposalId = state.connectorBindingProposalId;
  let current = state;
  if (proposalId !== null) {
    const label = proposalLabel(connector ?? { displayName: connectorRef }, employee);
    let proposal: BindingProposal | null;
    try {
      proposal = await ops.getConnectorBindingProposal({ deploymentId: employee.deploymentId, connectorRef, lookingUp: false });
    } catch (error) {
      return fail(messageOf(error));
    }
    if (proposal === null) return fail('The connector binding proposal could not be refreshed.');
    if (proposal.proposalId !== proposalId) {
      return fail(`A different ${label} binding proposal is active. Start a new setup to replace it.`, { ...state, approvalStatus: 'superseded' });
    }
    current = { ...state, connectorBindingProposalState: proposal.state };
    if (proposal.state === 'failed') return fail('This connector binding proposal could not be applied. Start a new setup.', current);
    if (proposal.state === 'superseded') return fail('This connector binding proposal was replaced. Start a new setup.', current);
    if (proposal.state === 'ingress_ready') return { ...current, step: 'done', error: null, busy: false };
  }
  let approval: ApprovalRead;
  try {
    approval = await ops.refreshEmployeeDelegation(state.approvalRequestId);
  } catch {
    return fail('The Passwords approval could not be refreshed.', current);
  }
  if (approval.status !== 'approved' && approval.status !== 'applied') {
    return { ...current, approvalStatus: approval.status, setupExpiresAt: approval.expiresAt ?? state.setupExpiresAt, error: null, busy: false };
  }
  const { resultId, agentIdentityId, deploymentRevisionId } = approval;
  if (resultId === null || agentIdentityId === null || deploymentRevisionId === null || Object.keys(approval.effectiveMapping).length === 0) {
    return fail('The approved Passwords result is incomplete.', current);
  }
  if (state.requestedEnvironmentNames.some((name) => !(name in approval.effectiveMapping))) return fail('The approved credential mapping does not cover the connector request.', current);
  if (proposalId !== null) {
    try {
      const applied = await ops.applyConnectorBindingProposal({ deploymentId: employee.deploymentId, connectorRef, proposalId, secretResolutionResultId: resultId });
      return {
        ...current,
        step: applied === 'ingress_ready' ? 'done' : 'approval',
        approvalStatus: applied,
        connectorBindingProposalState: applied,
        error: null,
        busy: false,
      };
    } catch (error) {
      return fail(messageOf(error), current);
    }
  }
  const mapped = Object.fromEntries(state.requestedEnvironmentNames.map((name) => [name, approval.effectiveMapping[name]!]));
  try {
    let bound: Record<string, string>;
    try {
      bound = await ops.bindConnectorSecrets({ deploymentId: employee.deploymentId, connectorRef, secretRefs: mapped, channelPolicy: state.channelPolicy });
    } catch {
      throw new Error('The credential references could not be bound.');
    }
    const approved = new Set(Object.values(mapped));
    if (Object.values(bound).some((ref) => !approved.has(ref))) throw new Error('The employee credentials changed during authorization. Retry the attachment.');
    const names = Object.keys(mapped).sort();
    const kept = employee.credentials.filter((credential) => {
      const record = isObject(credential) ? credential : {};
      return !String(record.ref_uri ?? '').startsWith(kVaultRefPrefix) && !names.includes(String(record.name ?? ''));
    });
    const credentials = [...kept, ...names.map((name) => ({ name, ref_uri: mapped[name], binding: 'reference_env', binding_target: name, kind: 'api_key' }))];
    await ops.attachConnector({
      deploymentId: employee.deploymentId,
      toolRefs: state.preparedToolRefs,
      credentials,
      agentIdentityId,
      secretResolutionResultId: resultId,
      expectedActiveRevisionId: deploymentRevisionId,
    });
    let read: ConnectorDeployment;
    try {
      read = await ops.readConnectorDeployment(employee.deploymentId);
    } catch {
      throw new Error('The connector update was saved but could not be verified.');
    }
    const failure = readBackFailure(read, { agentIdentityId, resultId, revisionId: deploymentRevisionId, toolRefs: state.preparedToolRefs, credentials });
    if (failure !== null) throw new Error(failure);
    return { ...state, step: 'done', approvalStatus: 'applied', error: null, busy: false };
  } catch (error) {
    return fail(messageOf(error));
  }
}

// "Back": from the attach to the credentials (the identity forgotten), else to the start, a Slack
// proposal kept as Select keeps it.
export function back(state: ConnectorState): ConnectorState {
  if (state.step === 'attach') return { ...state, step: 'credentials', verifiedIdentity: null, error: null };
  const kept = keptSlackProposal(state);
  return Object.keys(kept).length === 0 ? initialConnectorState() : { ...initialConnectorState(), selectedRef: 'slack', ...kept };
}

// The operations over the cloud publisher, the managed mutations and the vault commands.
export function createConnectorOps(deps: {
  client: EmployeesClient;
  service: Pick<ConnectorSetupService, 'verifyCredentials' | 'storeCredential'>;
  getDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  redirectOrigin: string;
  clock?: ActionClock;
  newKey?: () => string;
}): ConnectorOps {
  const { client } = deps;
  const clock = deps.clock ?? kRealClock;
  const newKey = deps.newKey ?? (() => crypto.randomUUID());
  const binding = createBindingOps({ client, clock });
  const mutate = (id: string, body: Record<string, unknown>, prefix: string) =>
    managedMutation(client, clock, newKey, id, { method: 'PATCH', base: '/publishers/tavro-agent', path: '/deployments/{id}/managed', pathParams: { id }, body }, prefix);
  return {
    verifyCredentials: (ref, values) => deps.service.verifyCredentials(ref, values),
    storeCredential: (request) => deps.service.storeCredential(request),
    getActiveConnectorBindingMigration: binding.getActiveConnectorBindingMigration,
    previewConnectorBindingProposal: binding.previewConnectorBindingProposal,
    createConnectorBindingProposal: binding.createConnectorBindingProposal,
    getConnectorBindingProposal: binding.getConnectorBindingProposal,
    applyConnectorBindingProposal: binding.applyConnectorBindingProposal,
    async bindConnectorSecrets({ deploymentId, connectorRef, secretRefs, channelPolicy }) {
      const result = await client.request({
        method: 'PUT',
        base: kCloudBase,
        path: '/deployments/{id}/connectors/{ref}',
        pathParams: { id: deploymentId, ref: connectorRef },
        body: { secret_refs: secretRefs, ...(channelPolicy === null ? {} : { channel_policy: channelPolicy }) },
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data) || !isObject(data.secret_refs)) throw new Error('The connector credential references could not be bound.');
      return Object.fromEntries(Object.entries(data.secret_refs).map(([name, ref]) => [name, String(ref)]));
    },
    async prepareConnectorRequirements({ deploymentId, toolRefs, expectedActiveRevisionId }) {
      const deployment = await mutate(deploymentId, { tool_refs: toolRefs, expected_active_revision_id: expectedActiveRevisionId }, 'Failed to update Employee');
      if (typeof deployment.active_revision_id !== 'string' || deployment.active_revision_id === '') throw new Error('Vorn did not return the active Employee revision.');
      return deployment.active_revision_id;
    },
    async attachConnector(request) {
      await mutate(
        request.deploymentId,
        {
          tool_refs: request.toolRefs,
          credentials: request.credentials,
          agent_identity_id: request.agentIdentityId,
          secret_resolution_result_id: request.secretResolutionResultId,
          expected_active_revision_id: request.expectedActiveRevisionId,
        },
        'Failed to update Employee',
      );
    },
    async readConnectorDeployment(deploymentId) {
      const result = await client.request({ method: 'GET', base: '/publishers/tavro-agent', path: '/deployments/{id}/managed', pathParams: { id: deploymentId } });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) throw new Error('The connector update could not be verified.');
      const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
      return {
        activeRevisionId: text(data.active_revision_id),
        agentIdentityId: text(data.agent_identity_id),
        secretResolutionResultId: text(data.secret_resolution_result_id),
        toolRefs: Array.isArray(data.tool_refs) ? data.tool_refs : [],
        credentials: Array.isArray(data.credentials) ? data.credentials : [],
      };
    },
    async initiateEmployeeSecretsSetup({ deploymentId, organizationId, connectorBindingProposalId }) {
      const result = await client.request({
        method: 'POST',
        base: kOrgBase,
        path: '/organizations/{org}/managed-agent-secrets/setups',
        pathParams: { org: organizationId },
        body: {
          deployment_id: deploymentId,
          ...(connectorBindingProposalId === undefined ? {} : { connector_binding_proposal_id: connectorBindingProposalId }),
          redirect_origin: deps.redirectOrigin,
        },
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) throw new Error(errorText(result.error, result.response, 'Employee Passwords setup could not be prepared.'));
      const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
      return { requestId: text(data.setup_id), launchUrl: text(data.launch_url), expiresAt: text(data.expires_at) };
    },
    async refreshEmployeeDelegation(requestId) {
      const record = await deps.getDelegation(requestId);
      const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
      const mapping = Array.isArray(record.effective_mapping) ? record.effective_mapping.filter(isObject) : [];
      return {
        status: text(record.status) ?? 'pending',
        resultId: text(record.result_id),
        agentIdentityId: text(record.agent_identity_id),
        deploymentRevisionId: text(record.deployment_revision_id),
        effectiveMapping: Object.fromEntries(mapping.map((entry) => [String(entry.environment_name ?? ''), String(entry.ref_uri ?? '')])),
        expiresAt: text(record.expires_at),
      };
    },
  };
}
