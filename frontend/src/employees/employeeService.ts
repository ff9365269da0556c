// `employeeService`: the employees publisher's operations the roster, the health store and the
// managed configuration use. Every failure is an Error whose message follows the error-text rule
// with the operation's prefix.
import { envelopeData, kAgentBase, kCloudBase, type EmployeesClient } from './client';
import { prefixedError } from './errorText';
import type { ActionClock, FollowOptions } from './managedAction';
import type { ModelSelection } from './modelConnection';
import { isHiredItem, isObject, mapEmployee, usdToMicros, type Employee } from './records';

export interface HealthFinding {
  id: string;
  severity: 'info' | 'warning' | 'critical';
  category: string;
  title: string;
  detail: string;
  recommendation: string;
}

export interface DeploymentHealth {
  deploymentId: string;
  name: string;
  status: 'ok' | 'attention' | 'critical';
  findings: HealthFinding[];
}

export interface FleetHealth {
  status: string;
  generatedAt: string | null;
  byDeployment: Record<string, DeploymentHealth>;
  orgFindings: HealthFinding[];
}

export interface PendingApprovalRun {
  runId: string;
  deploymentId: string;
  pendingCount: number;
}

export interface EmployeeDetail extends Employee {
  model: ModelSelection;
  secretKeys: string[];
  template: string | null;
  toolPresets: string[];
  approvalPolicy: string | null;
  visibility: string | null;
  bundle: { instructions: unknown[]; assets: unknown[] };
  instructions: unknown[];
  credentials: unknown[];
  toolRefs: unknown[];
  managed: Record<string, unknown> | null;
}

type Json = Record<string, unknown>;
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

function mapFinding(value: unknown): HealthFinding | null {
  if (!isObject(value) || typeof value.id !== 'string') return null;
  const severity = value.severity === 'critical' || value.severity === 'warning' ? value.severity : 'info';
  return {
    id: value.id,
    severity,
    category: text(value.category),
    title: text(value.title),
    detail: text(value.detail),
    recommendation: text(value.recommendation),
  };
}

const worse = (status: DeploymentHealth['status'], finding: HealthFinding): DeploymentHealth['status'] =>
  finding.severity === 'critical' || status === 'critical' ? 'critical' : finding.severity === 'warning' || status === 'attention' ? 'attention' : 'ok';

// Findings join the deployment named after the last ":" of their id; the rest are the organization's.
export function groupFleetHealth(data: unknown): FleetHealth {
  const body = isObject(data) ? data : {};
  const byDeployment: Record<string, DeploymentHealth> = {};
  for (const deployment of list<unknown>(body.deployments)) {
    if (!isObject(deployment) || typeof deployment.deployment_id !== 'string') continue;
    byDeployment[deployment.deployment_id] = { deploymentId: deployment.deployment_id, name: text(deployment.name), status: 'ok', findings: [] };
  }
  const orgFindings: HealthFinding[] = [];
  for (const raw of list<unknown>(body.findings)) {
    const finding = mapFinding(raw);
    if (finding === null) continue;
    const owner = byDeployment[finding.id.slice(finding.id.lastIndexOf(':') + 1)];
    if (owner === undefined) {
      orgFindings.push(finding);
    } else {
      owner.findings.push(finding);
      owner.status = worse(owner.status, finding);
    }
  }
  return { status: text(body.status), generatedAt: textOrNull(body.generated_at), byDeployment, orgFindings };
}

// The model connection's rules load with the first detail read or fallback saved.
const modelConnection = () => import('./modelConnection');

async function detailFrom(employee: Employee, managed: Json | null): Promise<EmployeeDetail> {
  const { defaultSelection, parseModelSelection } = await modelConnection();
  if (managed === null) {
    return {
      ...employee,
      model: defaultSelection(employee.modelId),
      secretKeys: [],
      template: 'research_monitor',
      toolPresets: [],
      approvalPolicy: 'read_only',
      visibility: 'opaque',
      bundle: { instructions: [], assets: [] },
      instructions: [],
      credentials: [],
      toolRefs: [],
      managed: null,
    };
  }
  const modelId = typeof managed.model_id === 'string' && managed.model_id.trim() !== '' ? managed.model_id.trim() : employee.modelId;
  const bundle = isObject(managed.bundle) ? managed.bundle : {};
  return {
    ...employee,
    modelId,
    model: parseModelSelection(managed.llm_connection, modelId, managed.fallback_models, managed.model_config),
    secretKeys: list<string>(managed.secret_keys),
    template: textOrNull(managed.template),
    toolPresets: list<string>(managed.tool_presets),
    approvalPolicy: textOrNull(managed.approval_policy),
    visibility: textOrNull(managed.visibility),
    bundle: { instructions: list(bundle.instructions), assets: list(bundle.assets) },
    instructions: list(bundle.instructions),
    credentials: list(managed.credentials),
    toolRefs: list(managed.tool_refs),
    managed,
  };
}

export interface EmployeeServiceDeps {
  client: EmployeesClient;
  clock?: ActionClock;
  newKey?: () => string;
}

export function createEmployeeService(deps: EmployeeServiceDeps) {
  const { client } = deps;
  const newKey = deps.newKey ?? (() => crypto.randomUUID());

  async function call(prefix: string, method: 'GET' | 'POST' | 'DELETE', path: string, id?: string, base = kAgentBase, query?: Json) {
    const result = await client.request({ method, base, path, ...(id === undefined ? {} : { pathParams: { id } }), ...(query === undefined ? {} : { query: query as never }) });
    if (result.error !== undefined) throw prefixedError(prefix, result.error, result.response);
    return envelopeData(result.data);
  }

  async function listEmployees(prefix = 'Failed to list employees'): Promise<Employee[]> {
    const data = await call(prefix, 'GET', '/deployments');
    return list<unknown>(data).filter(isObject).map(mapEmployee);
  }

  // The managed mutation (its idempotency key kept across retries, the action read) loads with the
  // first change.
  const mutation = async (id: string, method: 'PATCH' | 'POST', path: string, body: unknown, prefix: string, follow?: FollowOptions) => {
    const { kRealClock, managedMutation } = await import('./managedAction');
    return managedMutation(client, deps.clock ?? kRealClock, newKey, id, { method, base: kAgentBase, path, pathParams: { id }, body }, prefix, follow).then(mapEmployee);
  };

  async function getDetail(id: string): Promise<EmployeeDetail> {
    const prefix = 'Failed to load employee';
    const [employees, managed] = await Promise.all([
      listEmployees(prefix),
      client.request({ method: 'GET', base: kAgentBase, path: '/deployments/{id}/managed', pathParams: { id } }),
    ]);
    const employee = employees.find((candidate) => candidate.id === id);
    if (employee === undefined) throw new Error(`Employee ${id} not found`);
    if (managed.error !== undefined) {
      if (managed.response?.status === 403) return detailFrom(employee, null);
      throw prefixedError(prefix, managed.error, managed.response);
    }
    const record = envelopeData(managed.data);
    return detailFrom(employee, isObject(record) && !isHiredItem(record) ? record : null);
  }

  return {
    list: () => listEmployees(),
    // The deploy has no idempotency key: after a lost reply (none, or a server error) the roster is
    // read again, and a deployment of the draft's slug that `listedBefore` lacks is the one this made.
    async deploy(body: Json, listedBefore?: readonly string[]): Promise<Employee> {
      const prefix = 'Failed to deploy employee';
      const result = await client.request({ method: 'POST', base: kAgentBase, path: '/deploy', body });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) {
        const failure = prefixedError(prefix, result.error, result.error === undefined ? undefined : result.response);
        const lostReply = result.response === undefined || result.response.status >= 500;
        const slug = isObject(body) ? body.agent_slug : undefined;
        if (lostReply && listedBefore !== undefined && typeof slug === 'string' && slug !== '') {
          const made = await listEmployees(prefix).then(
            (employees) => employees.find((employee) => employee.slug === slug && !listedBefore.includes(employee.id)),
            () => undefined,
          );
          if (made !== undefined) return made;
        }
        throw failure;
      }
      return mapEmployee(data);
    },
    get: (id: string) => getDetail(id),
    remove: async (id: string) => {
      await call('Failed to delete employee', 'DELETE', '/deployments/{id}', id);
    },
    suspend: async (id: string) => {
      await call('Failed to pause employee', 'POST', '/deployments/{id}/stop', id);
    },
    wake: async (id: string) => {
      await call('Failed to resume employee', 'POST', '/deployments/{id}/start', id);
    },
    update: (id: string, patch: Json, follow?: FollowOptions) => mutation(id, 'PATCH', '/deployments/{id}/managed', patch, 'Failed to update Employee', follow),
    // The owner fallback of a Codex employee, saved after its credential is verified.
    async setOwnerFallback(id: string, fallback: { modelId: string; fallbackModels: string[] }): Promise<Employee> {
      const detail = await getDetail(id);
      if (detail.model.provider !== 'codex') throw new Error('This Employee is not on Codex, so it has no fallback.');
      const { buildLlmConnection } = await modelConnection();
      return mutation(id, 'PATCH', '/deployments/{id}/managed', { llm_connection: buildLlmConnection({ ...detail.model, ownerFallback: fallback }) }, 'Failed to update Employee');
    },
    patchFiles: (id: string, patch: Json, follow?: FollowOptions) => mutation(id, 'PATCH', '/deployments/{id}/managed/files', patch, 'Failed to update Employee files', follow),
    rollback: (id: string, revisionId: string) =>
      mutation(id, 'POST', '/deployments/{id}/managed/rollback', { revision_id: revisionId }, 'Failed to roll back Employee'),
    fleetHealth: async (): Promise<FleetHealth> => groupFleetHealth(await call('Failed to load employee health', 'GET', '/health')),
    async deploymentHealth(id: string): Promise<DeploymentHealth> {
      const data = await call('Failed to load employee health', 'GET', '/deployments/{id}/health', id);
      const body = isObject(data) ? data : {};
      const deployment = isObject(body.deployment) ? body.deployment : {};
      const grouped = groupFleetHealth({ deployments: [{ deployment_id: id, name: deployment.name }], findings: body.findings });
      const entry = grouped.byDeployment[id] ?? { deploymentId: id, name: '', status: 'ok' as const, findings: [] };
      // The deployment's own reply names its findings without the id suffix rule.
      const findings = list<unknown>(body.findings).map(mapFinding).filter((finding): finding is HealthFinding => finding !== null);
      return { ...entry, status: body.status === 'critical' || body.status === 'attention' ? body.status : entry.status, findings };
    },
    async listPendingApprovals(): Promise<PendingApprovalRun[]> {
      const data = await call('Failed to load pending approvals', 'GET', '/pending_approvals', undefined, kCloudBase, { limit: 100 });
      return list<unknown>(data)
        .filter(isObject)
        .map((row) => ({ runId: text(row.run_id), deploymentId: text(row.deployment_id), pendingCount: list(row.pending_approvals).length }));
    },
    async getSpend(id: string) {
      const data = await call('Failed to load employee spend', 'GET', '/deployments/{id}/spend', id, kCloudBase);
      const body = isObject(data) ? data : {};
      return {
        totalMicros: usdToMicros(body.total_cost_usd) ?? 0,
        inferenceMicros: usdToMicros(body.inference_cost_usd) ?? 0,
        computeMicros: usdToMicros(body.compute_cost_usd) ?? 0,
        runCount: typeof body.run_count === 'number' ? body.run_count : 0,
      };
    },
  };
}

export type EmployeeApi = ReturnType<typeof createEmployeeService>;
