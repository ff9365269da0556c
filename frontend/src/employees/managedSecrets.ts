// A managed employee's workload secrets: the approval request hosted Tavro Passwords runs for the
// fields its active revision declares, remembered on this device by its id only, refreshed and
// cancelled through the vault's delegation commands.
import { envelopeData, kOrgBase, type EmployeesClient } from './client';
import { errorText } from './errorText';
import type { KeyValueStorage } from './employeeOrder';
import { applyApprovedMapping, type ApplyEmployee } from './managedSecretsApply';
import { isObject } from './records';

export interface Delegation {
  request_id: string;
  deployment_id: string;
  destination_organization_id: string;
  status: string;
  result_id: string | null;
  expires_at: string | null;
  grant_expires_at: string | null;
  effective_mapping: Array<Record<string, unknown>>;
  participants: Array<Record<string, unknown>>;
  progress: Record<string, unknown>;
}

const str = (value: unknown) => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);

export function parseDelegation(value: unknown): Delegation {
  const item = isObject(value) ? value : {};
  return {
    request_id: str(item.request_id),
    deployment_id: str(item.deployment_id),
    destination_organization_id: str(item.destination_organization_id),
    status: str(item.status) || 'pending',
    result_id: textOrNull(item.result_id),
    expires_at: textOrNull(item.expires_at),
    grant_expires_at: textOrNull(item.grant_expires_at),
    effective_mapping: Array.isArray(item.effective_mapping) ? item.effective_mapping.filter(isObject) : [],
    participants: Array.isArray(item.participants) ? item.participants.filter(isObject) : [],
    progress: isObject(item.progress) ? item.progress : {},
  };
}

export const kEndedStatuses = new Set(['declined', 'expired', 'cancelled', 'superseded', 'conflicted']);
const kCancellable = new Set(['pending', 'partially_approved', 'approved']);
export const isCancellable = (status: string) => kCancellable.has(status);

export const savedRequestKey = (organizationId: string, employeeId: string) => `tavro:managed-employee-secret-delegation:${organizationId}:${employeeId}`;

// Which request to show for an employee: the saved one while it is pending (or when the list could
// not be read), else the first pending one; none for an empty list.
export function requestToRestore(pending: string[] | null, saved: string | null): string | null {
  if (pending === null) return saved;
  if (pending.length === 0) return null;
  return saved !== null && pending.includes(saved) ? saved : pending[0]!;
}

export interface SecretsEmployee {
  id: string;
  name: string;
  organizationId: string;
}

export function cancelRefusal(request: Delegation, employee: SecretsEmployee): string | null {
  if (request.deployment_id !== employee.id || request.destination_organization_id !== employee.organizationId) return 'The approval request does not belong to this Employee.';
  if (!isCancellable(request.status)) return 'This approval request can no longer be cancelled.';
  return null;
}

export const confirmsCancel = (reply: Delegation, request: Delegation) =>
  reply.request_id === request.request_id &&
  reply.deployment_id === request.deployment_id &&
  reply.destination_organization_id === request.destination_organization_id &&
  reply.status === 'cancelled';

const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export interface ManagedSecretsDeps {
  client: EmployeesClient;
  storage: KeyValueStorage;
  getDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  listDelegations: (deploymentId: string) => Promise<Array<Record<string, unknown>>>;
  cancelDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  redirectOrigin: string;
  // The employee as the apply reads it back, and the managed mutation that binds the credentials.
  readEmployee: (id: string) => Promise<ApplyEmployee>;
  update: (id: string, body: Record<string, unknown>) => Promise<unknown>;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function createManagedSecrets(deps: ManagedSecretsDeps) {
  const forget = (employee: SecretsEmployee, requestId: string) => {
    const key = savedRequestKey(employee.organizationId, employee.id);
    if (deps.storage.getItem(key) === requestId) deps.storage.removeItem(key);
  };
  const settled = (employee: SecretsEmployee, request: Delegation) => {
    if (request.status === 'applied' || kEndedStatuses.has(request.status)) forget(employee, request.request_id);
  };
  return {
    // The pending list and the request restored from it; each failure becomes its notice.
    async restore(employee: SecretsEmployee): Promise<{ request: Delegation | null; notice: string | null }> {
      let pending: string[] | null = null;
      let notice: string | null = null;
      try {
        const listed = await deps.listDelegations(employee.id);
        pending = listed.map(parseDelegation).filter((request) => !kEndedStatuses.has(request.status) && request.status !== 'applied').map((request) => request.request_id);
      } catch (error) {
        notice = `Pending approval requests could not be listed (${messageOf(error)}). The request saved on this device is still shown when one exists.`;
      }
      const key = savedRequestKey(employee.organizationId, employee.id);
      const id = requestToRestore(pending, deps.storage.getItem(key));
      if (id === null) return { request: null, notice };
      try {
        const request = parseDelegation(await deps.getDelegation(id));
        deps.storage.setItem(key, request.request_id || id);
        settled(employee, request);
        return { request, notice };
      } catch (error) {
        return { request: null, notice: `Could not restore approval request: ${messageOf(error)}` };
      }
    },
    // A setup for the revision's requirements (or a reference-environment proposal); its id is saved.
    async start(employee: SecretsEmployee, proposalId: string): Promise<{ requestId: string | null; url: string | null; text: string }> {
      const trimmed = proposalId.trim();
      if (trimmed !== '' && !kUuid.test(trimmed)) return { requestId: null, url: null, text: 'Enter the credential proposal UUID returned by Tavro.' };
      const result = await deps.client.request({
        method: 'POST',
        base: kOrgBase,
        path: '/organizations/{org}/managed-agent-secrets/setups',
        pathParams: { org: employee.organizationId },
        body: { deployment_id: employee.id, redirect_origin: deps.redirectOrigin, ...(trimmed === '' ? {} : { reference_env_credential_proposal_id: trimmed }) },
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data) || typeof data.setup_id !== 'string' || typeof data.launch_url !== 'string') {
        return { requestId: null, url: null, text: `Could not open Employee Passwords setup: ${errorText(result.error, result.response, 'Employee Passwords setup could not be prepared.')}` };
      }
      deps.storage.setItem(savedRequestKey(employee.organizationId, employee.id), data.setup_id);
      const requirements = isObject(data.requirements) ? data.requirements : {};
      const count = Array.isArray(requirements.requested_fields) ? requirements.requested_fields.length : 0;
      return {
        requestId: data.setup_id,
        url: data.launch_url,
        text: `Opened Passwords with ${count} Vorn-derived read-only requirements. Finish mapping there, then return here to refresh the approval.`,
      };
    },
    async refresh(employee: SecretsEmployee, requestId: string): Promise<{ request: Delegation | null; text: string }> {
      try {
        const request = parseDelegation(await deps.getDelegation(requestId));
        settled(employee, request);
        return { request, text: `Approval status: ${request.status.replaceAll('_', ' ')}.` };
      } catch (error) {
        return { request: null, text: `Could not refresh approval status: ${messageOf(error)}` };
      }
    },
    // "Apply approved mapping"; a request applied here is no longer remembered.
    async apply(employee: SecretsEmployee, requestId: string): Promise<{ applied: boolean; text: string }> {
      const outcome = await applyApprovedMapping(deps, employee.id, requestId);
      if (outcome.applied) forget(employee, requestId);
      return outcome;
    },
    async cancel(employee: SecretsEmployee, request: Delegation, hasRequestedFields: boolean): Promise<{ cancelled: boolean; text: string }> {
      const refusal = cancelRefusal(request, employee);
      if (refusal !== null) return { cancelled: false, text: `Could not cancel approval: ${refusal}` };
      try {
        const reply = parseDelegation(await deps.cancelDelegation(request.request_id));
        if (!confirmsCancel(reply, request)) return { cancelled: false, text: 'Could not cancel approval: Passwords did not confirm cancellation. Refresh the approval status.' };
        forget(employee, request.request_id);
        const next = hasRequestedFields ? 'You can start a new Passwords setup.' : 'Start a new credential setup from the Employee editor.';
        return { cancelled: true, text: `Approval cancelled. ${next} Credentials already bound to this Employee are unchanged.` };
      } catch (error) {
        return { cancelled: false, text: `Could not cancel approval: ${messageOf(error)}` };
      }
    },
  };
}

export type ManagedSecrets = ReturnType<typeof createManagedSecrets>;
