// The connectors setup as a state machine over one setup state: each step takes the operations,
// the state, the connector and the employee and answers the next state; the screen only renders
// it. This covers a managed employee's outbound attachment; typed values leave the state at the
// store, before anything else is sent.
import { envelopeData, kCloudBase, kOrgBase, type EmployeesClient } from './client';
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

export interface ConnectorOps extends Pick<ConnectorSetupService, 'verifyCredentials' | 'storeCredential'> {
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
  initiateEmployeeSecretsSetup: (request: { deploymentId: string; organizationId: string }) => Promise<{ requestId: string | null; launchUrl: string | null; expiresAt: string | null }>;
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

export const isAttached = (employee: ConnectorEmployee, connectorRef: string) =>
  employee.toolRefs.some((ref) => isObject(ref) && ref.kind === 'connector' && ref.connector_ref === connectorRef);

export function selectConnector(connector: Connector): ConnectorState {
  return { ...initialConnectorState(), step: 'credentials', selectedRef: connector.connectorRef };
}

// Whether "Verify and continue" may run: every required field filled, a valid Slack policy for a
// first Slack attachment.
export function canVerify(state: ConnectorState, connector: Connector, employee: ConnectorEmployee): boolean {
  if (connector.credentials.some((field) => field.required && (state.values[field.name] ?? '').trim() === '')) return false;
  if (connector.connectorRef === 'slack' && !isAttached(employee, 'slack')) return state.channelPolicy !== null && slackPolicyValid(state.channelPolicy);
  return true;
}

export async function verify(ops: ConnectorOps, state: ConnectorState, connector: Connector): Promise<ConnectorState> {
  const next = await verifyStep(
    { step: 'credentials', values: state.values, verifiedIdentity: state.verifiedIdentity, error: null },
    { connectorRef: connector.connectorRef, liveVerify: kLiveVerify.has(connector.connectorRef) },
    ops,
  );
  return { ...state, ...next, busy: false };
}

// "Request approval": refusals, the store (typed values leave the state here), the prepared refs,
// the binding and the secrets setup that the custodian approves.
export async function attach(ops: ConnectorOps, state: ConnectorState, connector: Connector, employee: ConnectorEmployee): Promise<ConnectorState> {
  const fail = (error: string, from: ConnectorState = state) => ({ ...from, error, busy: false });
  if (employee.activeRevisionId === null) return fail('The employee has no active revision for Passwords approval.');
  const prepared = withConnectorRef(employee.toolRefs, connector.connectorRef);
  const refusal = attachRefusal({
    connectorRef: connector.connectorRef,
    slackAttached: isAttached(employee, 'slack'),
    policy: state.channelPolicy,
    values: state.values,
    activeRevisionId: employee.activeRevisionId,
  });
  if (refusal !== null) return fail(refusal);
  // Socket Mode goes through a reviewed binding proposal, which this flow does not make yet.
  if (connector.connectorRef === 'slack' && state.channelPolicy?.ingress_mode === 'socket_mode') return fail('Slack Socket Mode is not available yet.');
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
    let revision = employee.activeRevisionId;
    if (JSON.stringify(prepared) !== JSON.stringify(employee.toolRefs)) {
      try {
        revision = await ops.prepareConnectorRequirements({ deploymentId: employee.deploymentId, toolRefs: prepared, expectedActiveRevisionId: revision });
      } catch {
        throw new Error('The connector requirements could not be added to the Employee revision.');
      }
    }
    const bound = await ops.bindConnectorSecrets({ deploymentId: employee.deploymentId, connectorRef: connector.connectorRef, secretRefs: references, channelPolicy: state.channelPolicy });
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

export async function refreshAndApply(ops: ConnectorOps, state: ConnectorState, employee: ConnectorEmployee): Promise<ConnectorState> {
  const fail = (error: string) => ({ ...state, error, busy: false });
  if (state.approvalRequestId === null) return fail('The Passwords approval request is missing.');
  let approval: ApprovalRead;
  try {
    approval = await ops.refreshEmployeeDelegation(state.approvalRequestId);
  } catch {
    return fail('The Passwords approval could not be refreshed.');
  }
  if (approval.status !== 'approved' && approval.status !== 'applied') {
    return { ...state, approvalStatus: approval.status, setupExpiresAt: approval.expiresAt ?? state.setupExpiresAt, error: null, busy: false };
  }
  const { resultId, agentIdentityId, deploymentRevisionId } = approval;
  if (resultId === null || agentIdentityId === null || deploymentRevisionId === null || Object.keys(approval.effectiveMapping).length === 0) {
    return fail('The approved Passwords result is incomplete.');
  }
  if (state.requestedEnvironmentNames.some((name) => !(name in approval.effectiveMapping))) return fail('The approved credential mapping does not cover the connector request.');
  const mapped = Object.fromEntries(state.requestedEnvironmentNames.map((name) => [name, approval.effectiveMapping[name]!]));
  try {
    let bound: Record<string, string>;
    try {
      bound = await ops.bindConnectorSecrets({ deploymentId: employee.deploymentId, connectorRef: state.selectedRef ?? '', secretRefs: mapped, channelPolicy: state.channelPolicy });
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

// "Back": from the attach to the credentials (the identity forgotten), else to the start.
export function back(state: ConnectorState): ConnectorState {
  if (state.step === 'attach') return { ...state, step: 'credentials', verifiedIdentity: null, error: null };
  return initialConnectorState();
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
  const mutate = (id: string, body: Record<string, unknown>, prefix: string) =>
    managedMutation(client, clock, newKey, id, { method: 'PATCH', base: '/publishers/tavro-agent', path: '/deployments/{id}/managed', pathParams: { id }, body }, prefix);
  return {
    verifyCredentials: (ref, values) => deps.service.verifyCredentials(ref, values),
    storeCredential: (request) => deps.service.storeCredential(request),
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
    async initiateEmployeeSecretsSetup({ deploymentId, organizationId }) {
      const result = await client.request({
        method: 'POST',
        base: kOrgBase,
        path: '/organizations/{org}/managed-agent-secrets/setups',
        pathParams: { org: organizationId },
        body: { deployment_id: deploymentId, redirect_origin: deps.redirectOrigin },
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
