// The credential flows of the editor and the Passwords section, made the first time one of those
// screens asks for them: they and their modules stay out of the sidebar's first load.
import type { EmployeesArea } from './area';
import { createManagedSecrets } from './managedSecrets';
import { createModelCredentialSetup, findOrganization, type SetupRequest } from './modelCredentialSetup';
import { createPublisherCredentialFlow, storedCredentials } from './publisherCredentials';
import { isObject } from './records';

function makeFlows(area: EmployeesArea) {
  const { client, service, openUrl, getDelegation } = area;
  const redirectOrigin = typeof window === 'undefined' ? '' : window.location.origin;
  // One model-credential setup panel's flow; the vault command answers the approval reads.
  const modelCredentialSetup = (request: SetupRequest, onVerified: () => void) =>
    createModelCredentialSetup(
      {
        client,
        readEmployee: async (id) => {
          const detail = await service.get(id);
          return { model: detail.model, activeRevisionId: detail.activeRevisionId };
        },
        organizationOf: (id) => findOrganization(() => service.list(), id),
        getDelegation,
        setOwnerFallback: (id, fallback) => service.setOwnerFallback(id, fallback),
        openUrl,
        redirectOrigin,
        onVerified,
      },
      request,
    );
  // The Passwords section's employee blocks: the workload-secret approval and publisher credentials.
  const secrets = createManagedSecrets({
    client,
    storage: area.storage,
    getDelegation,
    listDelegations: (deploymentId) => area.invoke<Array<Record<string, unknown>>>('list_passwords_agent_delegations', { request: { deploymentId } }),
    cancelDelegation: (requestId) => area.invoke<Record<string, unknown>>('cancel_passwords_agent_delegation', { request: { requestId } }),
    redirectOrigin,
    readEmployee: async (id) => {
      const detail = await service.get(id);
      const managed = isObject(detail.managed) ? detail.managed : {};
      const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
      return {
        id,
        name: detail.name,
        organizationId: detail.organizationId ?? '',
        activeRevisionId: detail.activeRevisionId,
        agentIdentityId: text(managed.agent_identity_id),
        resultId: text(managed.secret_resolution_result_id),
        credentials: detail.credentials,
      };
    },
    update: (id, body) => service.update(id, body),
  });
  const publisherCredentialFlow = (employee: { id: string; organizationId: string }) =>
    createPublisherCredentialFlow(
      {
        client,
        readEmployee: async (id) => {
          const detail = await service.get(id);
          const result = isObject(detail.managed) ? detail.managed.secret_resolution_result_id : null;
          return {
            id,
            organizationId: employee.organizationId,
            activeRevisionId: detail.activeRevisionId,
            resultId: typeof result === 'string' ? result : null,
            credentials: storedCredentials(detail.credentials),
            toolRefs: detail.toolRefs,
          };
        },
        getDelegation,
        redirectOrigin,
      },
      employee,
    );
  return { modelCredentialSetup, secrets, publisherCredentialFlow };
}

export type CredentialFlows = ReturnType<typeof makeFlows>;

const made = new WeakMap<EmployeesArea, CredentialFlows>();

// One set per area, so a restored secrets request is the same object wherever it is read.
export function credentialFlows(area: EmployeesArea): CredentialFlows {
  let flows = made.get(area);
  if (flows === undefined) {
    flows = makeFlows(area);
    made.set(area, flows);
  }
  return flows;
}
