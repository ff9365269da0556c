// The hosted-database service of the vendor (TavroDB): its projects, branches and databases over
// the vendor API, and SQL through the backend, which carries the profile's skill key itself.
// Every client is bound to one profile: its requests name that profile, so work for a background
// profile never travels with the active account's credentials.
import { desktopInvoke, type Invoke } from '../bridge/invoke';
import { apiActiveProfileId, apiFetch, kScopedProfileHeader, type FetchFunction } from './apiFetch';

export const kTavroDbPublisher = '/publishers/tavro-db';
export const kDefaultRegion = 'aws-us-east-2';
export const kRunSqlCommand = 'claude_memory_run_sql';
// Replies beyond this are refused rather than parsed: a listing is small.
export const kMaxReplyBytes = 8 * 1024 * 1024;
// A request that has not answered by then is given up (the readiness wait retries on its own).
export const kRequestTimeoutMs = 60_000;
const kDetailLength = 200;

export interface TavroDbOrganization {
  id: string;
  name: string;
}
export interface TavroDbProject {
  id: string;
  name: string;
  default_branch_id: string | null;
}
export interface TavroDbBranch {
  id: string;
  name: string;
  is_default: boolean;
}
export interface TavroDbDatabase {
  id: string;
  name: string;
  branch_id: string;
}
export interface QueryResult {
  columns: string[];
  row_count: number;
  rows: unknown[][];
}
export interface TavroDbDestination {
  projectId: string;
  branchId: string;
  databaseName: string;
}

export interface TavroDbClient {
  readonly profileId: string | null;
  listOrganizations(): Promise<TavroDbOrganization[]>;
  listProjects(): Promise<TavroDbProject[]>;
  createProject(name: string): Promise<TavroDbProject>;
  getProject(projectId: string): Promise<TavroDbProject>;
  deleteProject(projectId: string): Promise<void>;
  listBranches(projectId: string): Promise<TavroDbBranch[]>;
  createBranch(projectId: string, name: string): Promise<TavroDbBranch>;
  getBranch(projectId: string, branchId: string): Promise<TavroDbBranch>;
  getConnectionString(projectId: string, branchId: string): Promise<string>;
  listDatabases(projectId: string, branchId: string): Promise<TavroDbDatabase[]>;
  createDatabase(projectId: string, branchId: string, name: string, owner?: string | null): Promise<TavroDbDatabase>;
  getDatabase(projectId: string, branchId: string, databaseId: string): Promise<TavroDbDatabase>;
  runSql(
    projectId: string,
    branchId: string | null,
    databaseName: string | null,
    query: string,
    readOnly?: boolean,
  ): Promise<QueryResult>;
}

export interface TavroDbDeps {
  fetch: FetchFunction;
  invoke: () => Promise<Invoke | null>;
  activeProfileId: () => string | null;
  // The profile the client works for; the active one (at each call) when absent.
  profileId?: string | null;
  log?: Pick<Console, 'info' | 'error'>;
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
}

function organizationOf(value: unknown): TavroDbOrganization | null {
  if (!isObject(value) || text(value.id) === '') return null;
  return { id: text(value.id), name: text(value.name) };
}
function projectOf(value: unknown): TavroDbProject | null {
  if (!isObject(value) || text(value.id) === '') return null;
  const defaultBranch = text(value.default_branch_id);
  return { id: text(value.id), name: text(value.name), default_branch_id: defaultBranch === '' ? null : defaultBranch };
}
function branchOf(value: unknown): TavroDbBranch | null {
  if (!isObject(value) || text(value.id) === '') return null;
  return { id: text(value.id), name: text(value.name), is_default: value.is_default === true };
}
function databaseOf(value: unknown): TavroDbDatabase | null {
  if (!isObject(value) || text(value.name) === '') return null;
  return { id: text(value.id), name: text(value.name), branch_id: text(value.branch_id) };
}

// A list reply without "data", or whose "data" is not a list, is an empty list; entries of the
// wrong shape are left out.
export function listOf<T>(reply: unknown, read: (value: unknown) => T | null): T[] {
  const data = isObject(reply) ? reply.data : undefined;
  if (!Array.isArray(data)) return [];
  return data.map(read).filter((entry): entry is T => entry !== null);
}

// The error body's "message", else its "error", trimmed and cut to 200 characters; only a
// non-empty text counts.
export function errorDetail(body: unknown): string | null {
  if (!isObject(body)) return null;
  for (const member of ['message', 'error'] as const) {
    const value = body[member];
    if (typeof value !== 'string') continue;
    const detail = Array.from(value.trim()).slice(0, kDetailLength).join('');
    if (detail !== '') return detail;
  }
  return null;
}

export function failureText(action: string, status: number | null, detail: string | null): string {
  const head = status === null ? `Failed to ${action}` : `Failed to ${action}: returned HTTP ${status}`;
  return detail === null ? head : `${head}: ${detail}`;
}

async function readBody(response: Response): Promise<unknown> {
  const length = Number(response.headers.get('content-length') ?? '0');
  if (length > kMaxReplyBytes) {
    await response.body?.cancel().catch(() => {});
    throw new Error('reply too large');
  }
  const reader = response.body?.getReader();
  if (reader === undefined) return null;
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > kMaxReplyBytes) {
      await reader.cancel().catch(() => {});
      throw new Error('reply too large');
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  const body = new TextDecoder().decode(bytes);
  if (body.trim() === '') return null;
  return JSON.parse(body) as unknown;
}

async function readBodyOrNull(response: Response): Promise<unknown> {
  try {
    return await readBody(response);
  } catch {
    return null;
  }
}

export function createTavroDbClient(deps: TavroDbDeps): TavroDbClient {
  const log = deps.log ?? console;
  const profileId = deps.profileId ?? null;

  const request = async (path: string, init: { method?: string; body?: Json } = {}, publisher = true) => {
    const headers = new Headers();
    if (init.body !== undefined) headers.set('content-type', 'application/json');
    if (profileId !== null) headers.set(kScopedProfileHeader, profileId);
    return deps.fetch(publisher ? `${kTavroDbPublisher}${path}` : path, {
      method: init.method ?? 'GET',
      headers,
      signal: AbortSignal.timeout(kRequestTimeoutMs),
      ...(init.body === undefined ? {} : { body: JSON.stringify(init.body) }),
    });
  };

  // The operations whose errors carry the status and the body's detail.
  const detailed = async (action: string, path: string, init: { method?: string; body?: Json } = {}) => {
    let response: Response;
    try {
      response = await request(path, init);
    } catch (error) {
      throw new Error(failureText(action, null, error instanceof Error && error.message !== '' ? error.message : null), {
        cause: error,
      });
    }
    if (!response.ok) throw new Error(failureText(action, response.status, errorDetail(await readBodyOrNull(response))));
    try {
      return await readBody(response);
    } catch (error) {
      throw new Error(failureText(action, null, error instanceof Error ? error.message : null), { cause: error });
    }
  };

  // The operations with one fixed error text.
  const fixed = async (failure: string, path: string, init: { method?: string; body?: Json } = {}, publisher = true) => {
    let response: Response;
    try {
      response = await request(path, init, publisher);
    } catch (error) {
      throw new Error(failure, { cause: error });
    }
    if (!response.ok) {
      await response.body?.cancel().catch(() => {});
      throw new Error(failure);
    }
    try {
      return await readBody(response);
    } catch (error) {
      throw new Error(failure, { cause: error });
    }
  };

  const one = <T>(reply: unknown, read: (value: unknown) => T | null, failure: string): T => {
    const value = isObject(reply) ? read(reply.data) : null;
    if (value === null) throw new Error(failure);
    return value;
  };

  const enc = encodeURIComponent;

  const client: TavroDbClient = {
    profileId,
    async listOrganizations() {
      log.info('[Databases] Fetching organizations');
      const organizations = listOf(await fixed('Failed to list organizations', '/organizations', {}, false), organizationOf);
      log.info('[Databases] Found', organizations.length, 'organizations');
      return organizations;
    },
    async listProjects() {
      log.info('[Databases] Fetching projects');
      const projects = listOf(await detailed('list projects', '/projects'), projectOf);
      log.info('[Databases] Found', projects.length, 'projects');
      return projects;
    },
    async createProject(name) {
      log.info('[Databases] Creating project');
      const reply = await detailed('create project', '/projects', {
        method: 'POST',
        body: { name, region: kDefaultRegion },
      });
      const data = isObject(reply) ? reply.data : undefined;
      if (!isObject(data) || text(data.id) === '') throw new Error(failureText('create project', null, null));
      return client.getProject(text(data.id));
    },
    async getProject(projectId) {
      const reply = await detailed('get project', `/projects/${enc(projectId)}`);
      return one(reply, projectOf, failureText('get project', null, null));
    },
    async deleteProject(projectId) {
      log.info('[Databases] Deleting project');
      await fixed('Failed to delete project', `/projects/${enc(projectId)}`, { method: 'DELETE' });
    },
    async listBranches(projectId) {
      log.info('[Databases] Fetching branches');
      const branches = listOf(await detailed('list branches', `/projects/${enc(projectId)}/branches`), branchOf);
      log.info('[Databases] Found', branches.length, 'branches');
      return branches;
    },
    async createBranch(projectId, name) {
      log.info('[Databases] Creating branch');
      const reply = await fixed('Failed to create branch', `/projects/${enc(projectId)}/branches`, {
        method: 'POST',
        body: { name, add_endpoint: true },
      });
      const data = isObject(reply) ? reply.data : undefined;
      const branch = isObject(data) ? data.branch : undefined;
      if (!isObject(branch) || text(branch.id) === '') throw new Error('Failed to create branch');
      return client.getBranch(projectId, text(branch.id));
    },
    async getBranch(projectId, branchId) {
      const reply = await fixed('Failed to get branch', `/projects/${enc(projectId)}/branches/${enc(branchId)}`);
      return one(reply, branchOf, 'Failed to get branch');
    },
    async getConnectionString(projectId, branchId) {
      // The string holds the database password: it is handed back and never logged.
      const reply = await fixed(
        'Failed to get connection string',
        `/projects/${enc(projectId)}/connection_uri?branch_id=${enc(branchId)}`,
      );
      const data = isObject(reply) ? reply.data : undefined;
      if (!isObject(data) || typeof data.uri !== 'string') throw new Error('Failed to get connection string');
      return data.uri;
    },
    async listDatabases(projectId, branchId) {
      log.info('[Databases] Fetching databases');
      const databases = listOf(
        await detailed('list databases', `/projects/${enc(projectId)}/branches/${enc(branchId)}/databases`),
        databaseOf,
      );
      log.info('[Databases] Found', databases.length, 'databases');
      return databases;
    },
    async createDatabase(projectId, branchId, name, owner = null) {
      log.info('[Databases] Creating database');
      const reply = await detailed('create database', `/projects/${enc(projectId)}/branches/${enc(branchId)}/databases`, {
        method: 'POST',
        body: { name, owner_name: owner },
      });
      const created = isObject(reply) ? databaseOf(reply.data) : null;
      if (created === null) throw new Error(failureText('create database', null, null));
      return created;
    },
    async getDatabase(projectId, branchId, databaseId) {
      const reply = await fixed(
        'Failed to get database',
        `/projects/${enc(projectId)}/branches/${enc(branchId)}/databases/${enc(databaseId)}`,
      );
      return one(reply, databaseOf, 'Failed to get database');
    },
    async runSql(projectId, branchId, databaseName, query, readOnly = false) {
      const invoke = await deps.invoke();
      if (invoke === null) throw new Error('TavroDB queries need the desktop runtime.');
      const profile = profileId ?? deps.activeProfileId();
      if (profile === null) throw new Error('No active profile');
      const reply = await invoke(kRunSqlCommand, {
        profileId: profile,
        projectId,
        branchId,
        databaseName,
        query,
        readOnly,
      });
      return reply as QueryResult;
    },
  };
  return client;
}

// The page's clients: the active profile's, or one bound to a given profile.
export function tavroDbClient(profileId?: string | null): TavroDbClient {
  return createTavroDbClient({
    fetch: apiFetch,
    invoke: desktopInvoke,
    activeProfileId: apiActiveProfileId,
    profileId: profileId ?? null,
  });
}

// ---- Readiness ----

export const kReadinessAttempts = 90;
export const kReadinessDelayMs = 2000;
export const kRetriableTexts = [
  'failed to connect to target database',
  'database not ready',
  'connection refused',
  'returned http 408',
  'returned http 502',
  'returned http 503',
  'returned http 504',
] as const;

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

export function isRetriableDatabaseError(error: unknown): boolean {
  const lowered = errorMessage(error).toLowerCase();
  return kRetriableTexts.some((fragment) => lowered.includes(fragment));
}

export interface ReadinessOptions {
  attempts?: number;
  delayMs?: number;
  // The prefix of the log lines: "[ClaudeMemory]", "[HistorySync]".
  label?: string;
  sleep?: (ms: number) => Promise<void>;
  log?: Pick<Console, 'info' | 'debug'>;
}

const realSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Runs the query until the database serves it. Only the errors of a database still coming up are
// retried; any other fails at once.
export async function runSqlWithReadinessRetry(
  client: Pick<TavroDbClient, 'runSql'>,
  destination: TavroDbDestination,
  query: string,
  readOnly: boolean,
  options: ReadinessOptions = {},
): Promise<QueryResult> {
  const attempts = options.attempts ?? kReadinessAttempts;
  const delayMs = options.delayMs ?? kReadinessDelayMs;
  const label = options.label ?? '[TavroDB]';
  const sleep = options.sleep ?? realSleep;
  const log = options.log ?? console;
  const name = destination.databaseName;
  for (let attempt = 1; attempt <= attempts; attempt += 1) {
    try {
      const result = await client.runSql(destination.projectId, destination.branchId, name, query, readOnly);
      if (attempt > 1) log.info(`${label} database "${name}" served query after ${attempt} attempts`);
      return result;
    } catch (error) {
      if (!isRetriableDatabaseError(error)) throw error;
      if (attempt === attempts) {
        throw new Error(
          `TavroDB database "${name}" did not become ready after ${attempts} attempts (${(attempts * delayMs) / 1000}s total). ` +
            `This can happen on first run when the database backend is still provisioning. Last error: ${errorMessage(error)}`,
          { cause: error },
        );
      }
      log.debug(`${label} database "${name}" not ready (attempt ${attempt}/${attempts}); retrying in ${delayMs}ms`);
      await sleep(delayMs);
    }
  }
  throw new Error('runSqlWithReadinessRetry exhausted without resolving');
}

export async function waitForDatabaseReady(
  client: Pick<TavroDbClient, 'runSql'>,
  destination: TavroDbDestination,
  options: ReadinessOptions = {},
): Promise<void> {
  await runSqlWithReadinessRetry(client, destination, 'SELECT 1', true, options);
}
