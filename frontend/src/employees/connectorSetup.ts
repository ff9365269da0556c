// A connector's credentials on their way to an employee: the live check, then the store into the
// employee's own Passwords vault. Typed values go to these two calls only and leave the state after
// the store.
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { kVaultRefPrefix } from './modelConnection';
import { slackPolicyValid, type SlackChannelPolicy } from './credentialRules';

export interface VerifyReply {
  ok: boolean;
  identity: string | null;
  failureReason: string | null;
}

export type StoreCredential = (request: {
  deploymentId: string;
  title: string;
  serviceName: string;
  fields: Array<{ name: string; value: string }>;
}) => Promise<{ references: Record<string, string> }>;

const filled = (values: Record<string, string>) =>
  Object.entries(values)
    .map(([name, value]) => [name, value.trim()] as const)
    .filter(([, value]) => value !== '');

// Values that are all "tavro-secrets://" references are reused as they are, never stored again.
export const onlyReferences = (values: Record<string, string>) => {
  const entries = filled(values);
  return entries.length > 0 && entries.every(([, value]) => value.startsWith(kVaultRefPrefix));
};

export function createConnectorSetupService(deps: { client: EmployeesClient; storeCredential: StoreCredential }) {
  return {
    async verifyCredentials(connectorRef: string, values: Record<string, string>): Promise<VerifyReply | { transportError: string }> {
      const result = await deps.client.request({
        method: 'POST',
        base: kCloudBase,
        path: '/connectors/{ref}/verify',
        pathParams: { ref: connectorRef },
        body: { credentials: Object.fromEntries(filled(values)) },
      });
      const data = envelopeData(result.data) as { ok?: unknown; identity?: unknown; failure_reason?: unknown } | undefined;
      if (result.error !== undefined || data === undefined || data === null || typeof data !== 'object') return { transportError: 'Verification request failed. Try again.' };
      return {
        ok: data.ok === true,
        identity: typeof data.identity === 'string' && data.identity !== '' ? data.identity : null,
        failureReason: typeof data.failure_reason === 'string' && data.failure_reason !== '' ? data.failure_reason : null,
      };
    },
    async storeCredential(request: { deploymentId: string; title: string; serviceName: string; values: Record<string, string> }): Promise<Record<string, string>> {
      try {
        const reply = await deps.storeCredential({
          deploymentId: request.deploymentId,
          title: request.title,
          serviceName: request.serviceName,
          fields: filled(request.values).map(([name, value]) => ({ name, value })),
        });
        return reply.references;
      } catch (error) {
        throw new Error('The credential could not be stored.', { cause: error });
      }
    },
  };
}

export type ConnectorSetupService = ReturnType<typeof createConnectorSetupService>;

export interface CredentialsStep {
  step: 'credentials' | 'attach';
  values: Record<string, string>;
  verifiedIdentity: string | null;
  error: string | null;
}

// "Verify and continue": connectors without a live check go on at once, and so do values that only
// name existing Passwords fields.
export async function verifyStep(
  state: CredentialsStep,
  connector: { connectorRef: string; liveVerify: boolean },
  service: Pick<ConnectorSetupService, 'verifyCredentials'>,
): Promise<CredentialsStep> {
  if (!connector.liveVerify) return { ...state, step: 'attach', error: null };
  if (onlyReferences(state.values)) return { ...state, step: 'attach', verifiedIdentity: 'Existing Tavro Passwords fields', error: null };
  const reply = await service.verifyCredentials(connector.connectorRef, state.values);
  if ('transportError' in reply) return { ...state, error: reply.transportError };
  if (!reply.ok) return { ...state, error: `The provider rejected these credentials: ${reply.failureReason ?? 'unknown reason'}.` };
  return { ...state, step: 'attach', verifiedIdentity: reply.identity ?? 'verified', error: null };
}

// The store of the attach: the references to bind, and the state without the typed values.
export async function storeStep(
  state: CredentialsStep,
  target: { deploymentId: string; employeeName: string; connectorRef: string; connectorName: string },
  service: Pick<ConnectorSetupService, 'storeCredential'>,
): Promise<{ references: Record<string, string>; state: CredentialsStep }> {
  const references = onlyReferences(state.values)
    ? Object.fromEntries(filled(state.values))
    : await service.storeCredential({
        deploymentId: target.deploymentId,
        title: `${target.employeeName} - ${target.connectorName}`,
        serviceName: target.connectorRef,
        values: state.values,
      });
  return { references, state: { ...state, values: {} } };
}

// What stops "Request approval" for a managed employee, first rule first; null when nothing does.
export function attachRefusal(input: {
  activeRevisionId: string | null;
  connectorRef: string;
  slackAttached: boolean;
  policy: SlackChannelPolicy | null;
  values: Record<string, string>;
}): string | null {
  if (input.activeRevisionId === null || input.activeRevisionId === '') return 'The employee has no active revision for Passwords approval.';
  const slack = input.connectorRef === 'slack';
  const policy = input.policy;
  const socket = slack && policy?.ingress_mode === 'socket_mode';
  const has = (name: string) => (input.values[name] ?? '').trim() !== '';
  if (socket && !input.slackAttached) return 'Attach Slack with outbound access before proposing a reviewed Socket Mode binding.';
  if (slack && !input.slackAttached && (policy === null || !slackPolicyValid(policy)))
    return 'Choose a bounded Slack channel list or explicitly allow unrestricted Slack access before attaching the connector.';
  if (policy !== null && !slackPolicyValid(policy)) return 'The selected Slack channel policy is invalid.';
  if (socket && policy.allowed_team_ids.length === 0) return 'Slack Socket Mode requires an explicit channel policy and at least one workspace ID.';
  if (socket && !has('SLACK_BOT_TOKEN')) return 'Slack Socket Mode requires a bot token.';
  if (socket && !has('SLACK_APP_TOKEN')) return 'Slack Socket Mode requires an app token.';
  return null;
}

// Object keys sorted, undefined members dropped: two records that say the same compare equal.
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((entry) => (entry === undefined ? 'null' : canonical(entry))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, member]) => member !== undefined)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([key, member]) => `${JSON.stringify(key)}:${canonical(member)}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

export const sameCanonicalMultiset = (a: unknown[], b: unknown[]) => {
  const sorted = (list: unknown[]) => list.map(canonical).sort();
  return a.length === b.length && sorted(a).every((entry, index) => entry === sorted(b)[index]);
};

export interface ConnectorDeployment {
  activeRevisionId: string | null;
  agentIdentityId: string | null;
  secretResolutionResultId: string | null;
  toolRefs: unknown[];
  credentials: unknown[];
}

// The read-back after the attach: the deployment must show what was sent and approved.
export function readBackFailure(
  read: ConnectorDeployment,
  expected: { agentIdentityId: string; resultId: string; revisionId: string; toolRefs: unknown[]; credentials: unknown[] },
): string | null {
  const missing: string[] = [];
  if (read.agentIdentityId !== expected.agentIdentityId) missing.push('the Employee identity');
  if (read.secretResolutionResultId !== expected.resultId) missing.push('the approved Passwords result');
  if (!sameCanonicalMultiset(read.credentials, expected.credentials)) missing.push('the credential mapping');
  if (!sameCanonicalMultiset(read.toolRefs, expected.toolRefs)) missing.push('the connector tools');
  if (read.activeRevisionId !== expected.revisionId) missing.push('a new active revision');
  if (missing.length === 0) return null;
  return `The connector update returned success, but the read-back does not show ${missing.join(', ')}. Treat the Employee as not attached and retry.`;
}
