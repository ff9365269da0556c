// A connector's credentials on their way to an employee: the live check, then the store into the
// employee's own Passwords vault. Typed values go to these two calls only and leave the state after
// the store.
import { envelopeData, kCloudBase, type EmployeesClient } from './client';
import { kVaultRefPrefix } from './modelConnection';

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
