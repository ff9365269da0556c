import { describe, expect, it, vi } from 'vitest';
import {
  createTavroDbClient,
  errorDetail,
  kMaxReplyBytes,
  runSqlWithReadinessRetry,
  waitForDatabaseReady,
  type TavroDbDeps,
} from './tavroDb';
import { kScopedProfileHeader } from './apiFetch';
import { seededRandom, type Random } from '../test/random';

// Any JSON value, a few levels deep, with the members the records use turning up often.
function randomJson(random: Random, depth: number): unknown {
  const leaves = [null, true, false, 0, -1, 1.5, '', ' ', 'x', '😀'.repeat(300), 'a'.repeat(250)];
  if (depth === 0 || random.below(3) === 0) return random.pick(leaves);
  if (random.below(2) === 0) return Array.from({ length: random.below(4) }, () => randomJson(random, depth - 1));
  const keys = ['data', 'id', 'name', 'is_default', 'default_branch_id', 'branch_id', 'message', 'error', 'uri', 'branch'];
  return Object.fromEntries(Array.from({ length: random.below(5) }, () => [random.pick(keys), randomJson(random, depth - 1)]));
}

const quiet = { info: () => {}, error: () => {}, debug: () => {} };

interface Sent {
  method: string;
  path: string;
  headers: Headers;
  body: unknown;
}

function vendor(answer: (sent: Sent) => Response, deps: Partial<TavroDbDeps> = {}) {
  const sent: Sent[] = [];
  const client = createTavroDbClient({
    fetch: async (input, init) => {
      const url = new URL(String(input), 'https://api.vendor.test');
      const entry: Sent = {
        method: init?.method ?? 'GET',
        path: url.pathname + url.search,
        headers: new Headers(init?.headers),
        body: typeof init?.body === 'string' ? JSON.parse(init.body) : null,
      };
      sent.push(entry);
      return answer(entry);
    },
    invoke: async () => null,
    activeProfileId: () => 'active',
    log: quiet,
    ...deps,
  });
  return { client, sent };
}

const json = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });

describe('the hosted-database client', () => {
  it('reads lists, takes a reply without "data" as empty and leaves out entries of the wrong shape', async () => {
    const replies: Record<string, unknown> = {
      '/organizations': { data: [{ id: 'o1', name: 'Org' }] },
      '/publishers/tavro-db/projects': { data: [{ id: 'p1', name: 'speech-text', default_branch_id: 'b1' }, 7, null] },
      '/publishers/tavro-db/projects/p1/branches': {},
      '/publishers/tavro-db/projects/p1/branches/b1/databases': { data: { not: 'a list' } },
    };
    const { client, sent } = vendor((request) => json(200, replies[request.path] ?? {}));
    expect(await client.listOrganizations()).toEqual([{ id: 'o1', name: 'Org' }]);
    expect(await client.listProjects()).toEqual([{ id: 'p1', name: 'speech-text', default_branch_id: 'b1' }]);
    expect(await client.listBranches('p1')).toEqual([]);
    expect(await client.listDatabases('p1', 'b1')).toEqual([]);
    expect(sent.map((entry) => entry.path)).toEqual(Object.keys(replies));
  });

  it('sends the documented bodies and reads the created record back', async () => {
    const { client, sent } = vendor((request) => {
      if (request.method === 'POST' && request.path.endsWith('/projects')) return json(201, { data: { id: 'new' } });
      if (request.path.endsWith('/projects/new')) return json(200, { data: { id: 'new', name: 'n' } });
      if (request.method === 'POST' && request.path.endsWith('/branches'))
        return json(201, { data: { branch: { id: 'b9' } } });
      if (request.path.endsWith('/branches/b9')) return json(200, { data: { id: 'b9', name: 'production' } });
      if (request.path.endsWith('/databases')) return json(201, { data: { id: 'd1', name: 'db', branch_id: 'b9' } });
      if (request.path.includes('connection_uri')) return json(200, { data: { uri: 'postgresql://u:secret@h/db' } });
      return json(404, {});
    });
    expect(await client.createProject('n')).toEqual({ id: 'new', name: 'n', default_branch_id: null });
    expect(await client.createBranch('new', 'production')).toEqual({ id: 'b9', name: 'production', is_default: false });
    expect(await client.createDatabase('new', 'b9', 'db')).toEqual({ id: 'd1', name: 'db', branch_id: 'b9' });
    expect(await client.getConnectionString('new', 'b 9')).toBe('postgresql://u:secret@h/db');
    expect(sent.map((entry) => [entry.method, entry.path, entry.body])).toEqual([
      ['POST', '/publishers/tavro-db/projects', { name: 'n', region: 'aws-us-east-2' }],
      ['GET', '/publishers/tavro-db/projects/new', null],
      ['POST', '/publishers/tavro-db/projects/new/branches', { name: 'production', add_endpoint: true }],
      ['GET', '/publishers/tavro-db/projects/new/branches/b9', null],
      ['POST', '/publishers/tavro-db/projects/new/branches/b9/databases', { name: 'db', owner_name: null }],
      ['GET', '/publishers/tavro-db/projects/new/connection_uri?branch_id=b%209', null],
    ]);
  });

  it.each([
    ['listProjects', [], 400, { message: ' bad region ' }, 'Failed to list projects: returned HTTP 400: bad region'],
    ['listProjects', [], 500, { message: '', error: 'boom' }, 'Failed to list projects: returned HTTP 500: boom'],
    ['listProjects', [], 502, 'not json', 'Failed to list projects: returned HTTP 502'],
    ['createProject', ['x'], 409, { error: 'x'.repeat(300) }, `Failed to create project: returned HTTP 409: ${'x'.repeat(200)}`],
    ['getProject', ['p'], 404, { message: 7 }, 'Failed to get project: returned HTTP 404'],
    ['listBranches', ['p'], 403, { message: 'no' }, 'Failed to list branches: returned HTTP 403: no'],
    ['listDatabases', ['p', 'b'], 401, {}, 'Failed to list databases: returned HTTP 401'],
    ['createDatabase', ['p', 'b', 'd'], 422, { message: 'taken' }, 'Failed to create database: returned HTTP 422: taken'],
    ['listOrganizations', [], 500, { message: 'hidden' }, 'Failed to list organizations'],
    ['deleteProject', ['p'], 500, { message: 'hidden' }, 'Failed to delete project'],
    ['createBranch', ['p', 'b'], 500, { message: 'hidden' }, 'Failed to create branch'],
    ['getBranch', ['p', 'b'], 500, {}, 'Failed to get branch'],
    ['getConnectionString', ['p', 'b'], 500, {}, 'Failed to get connection string'],
    ['getDatabase', ['p', 'b', 'd'], 500, {}, 'Failed to get database'],
    // A success without "data" fails the operations that need it.
    ['createProject', ['x'], 200, {}, 'Failed to create project'],
    ['createDatabase', ['p', 'b', 'd'], 200, {}, 'Failed to create database'],
    ['createBranch', ['p', 'b'], 200, { data: {} }, 'Failed to create branch'],
    ['getConnectionString', ['p', 'b'], 200, { data: {} }, 'Failed to get connection string'],
  ] as const)('%s %j answered %i gives its text', async (operation, args, status, body, message) => {
    const { client } = vendor(() => json(status, body));
    const call = (client[operation] as (...values: unknown[]) => Promise<unknown>)(...args);
    await expect(call).rejects.toThrow(new Error(message));
  });

  it('cuts the detail by characters, not code units', () => {
    expect(errorDetail({ message: '😀'.repeat(250) })).toBe('😀'.repeat(200));
    expect(errorDetail({ message: '   ', error: 'second' })).toBe('second');
    expect(errorDetail([1])).toBeNull();
  });

  it('refuses a reply beyond its size bound', async () => {
    const big = `{"data":[${'"x",'.repeat(kMaxReplyBytes / 4)}"x"]}`;
    const { client } = vendor(() => json(200, big));
    await expect(client.listProjects()).rejects.toThrow('Failed to list projects: reply too large');
  });

  it.each([null, 3, 'x', [], { data: null }, { data: 'x' }, { data: { id: 'p' } }, { data: [[], 1, null, { name: 'no id' }] }])(
    'the list reply %j is empty, never thrown',
    async (reply) => {
      const { client } = vendor(() => new Response(JSON.stringify(reply)));
      await expect(client.listProjects()).resolves.toEqual([]);
    },
  );

  it('names its profile on every request and runs SQL as that profile', async () => {
    const invoke = vi.fn(async () => ({ columns: ['?column?'], row_count: 1, rows: [['1']] }));
    const { client, sent } = vendor(() => json(200, { data: [] }), {
      profileId: 'background',
      invoke: async () => invoke as never,
    });
    await client.listProjects();
    expect(sent[0]?.headers.get(kScopedProfileHeader)).toBe('background');
    await client.runSql('p', null, null, 'SELECT 1', true);
    expect(invoke).toHaveBeenCalledWith('claude_memory_run_sql', {
      profileId: 'background',
      projectId: 'p',
      branchId: null,
      databaseName: null,
      query: 'SELECT 1',
      readOnly: true,
    });
  });

  it('without a bound profile uses the active one at each call', async () => {
    let active = 'a';
    const invoke = vi.fn(async () => ({ columns: [], row_count: 0, rows: [] }));
    const { client, sent } = vendor(() => json(200, { data: [] }), {
      activeProfileId: () => active,
      invoke: async () => invoke as never,
    });
    await client.listProjects();
    expect(sent[0]?.headers.has(kScopedProfileHeader)).toBe(false);
    active = 'b';
    await client.runSql('p', 'b', 'd', 'SELECT 1');
    expect(invoke).toHaveBeenCalledWith('claude_memory_run_sql', expect.objectContaining({ profileId: 'b', readOnly: false }));
  });
});

describe('replies of any shape', () => {
  it('never throw from a listing, and give only records with an id; details stay trimmed and short', async () => {
    for (let seed = 1; seed <= 300; seed += 1) {
      const random = seededRandom(seed);
      const reply = randomJson(random, 4);
      const { client } = vendor(() => new Response(JSON.stringify(reply)));
      for (const list of [client.listProjects(), client.listBranches('p'), client.listDatabases('p', 'b'), client.listOrganizations()]) {
        const items = (await list) as Array<{ id: unknown; name: unknown }>;
        for (const item of items) expect(typeof item.name, `seed ${seed}`).toBe('string');
      }
      const detail = errorDetail(reply);
      if (detail !== null) {
        expect(Array.from(detail).length, `seed ${seed}`).toBeLessThanOrEqual(200);
        expect(detail, `seed ${seed}`).toBe(detail.trim());
      }
    }
  });
});

describe('the readiness wait', () => {
  const destination = { projectId: 'p', branchId: 'b', databaseName: 'tavro_desktop_history' };

  it('retries the texts of a database coming up and returns once it answers', async () => {
    const failures = [
      'Failed to connect to target database',
      'TavroDB query returned HTTP 400: database not ready',
      'connection refused',
      'TavroDB query returned HTTP 408: ',
      'TavroDB query returned HTTP 502: ',
      'TavroDB query returned HTTP 503: ',
      'TavroDB query returned HTTP 504: ',
    ];
    const runSql = vi.fn(async () => {
      const next = failures.shift();
      if (next !== undefined) throw new Error(next);
      return { columns: [], row_count: 1, rows: [] };
    });
    const sleep = vi.fn(async () => {});
    const info = vi.fn();
    await waitForDatabaseReady({ runSql }, destination, { sleep, label: '[HistorySync]', log: { ...quiet, info } });
    expect(runSql).toHaveBeenCalledTimes(8);
    expect(runSql).toHaveBeenLastCalledWith('p', 'b', 'tavro_desktop_history', 'SELECT 1', true);
    expect(sleep.mock.calls).toEqual(Array.from({ length: 7 }, () => [2000]));
    expect(info).toHaveBeenCalledWith('[HistorySync] database "tavro_desktop_history" served query after 8 attempts');
  });

  it('fails at once on another text', async () => {
    const runSql = vi.fn(async () => {
      throw new Error('TavroDB query returned HTTP 401: unauthorized');
    });
    const sleep = vi.fn(async () => {});
    await expect(waitForDatabaseReady({ runSql }, destination, { sleep, log: quiet })).rejects.toThrow(
      'TavroDB query returned HTTP 401: unauthorized',
    );
    expect(runSql).toHaveBeenCalledTimes(1);
    expect(sleep).not.toHaveBeenCalled();
  });

  it('gives up after the 90th attempt with the exact text', async () => {
    const runSql = vi.fn(async () => {
      throw new Error('database not ready');
    });
    const sleep = vi.fn(async () => {});
    await expect(runSqlWithReadinessRetry({ runSql }, destination, 'SELECT 1', true, { sleep, log: quiet })).rejects.toThrow(
      new Error(
        'TavroDB database "tavro_desktop_history" did not become ready after 90 attempts (180s total). This can happen on ' +
          'first run when the database backend is still provisioning. Last error: database not ready',
      ),
    );
    expect(runSql).toHaveBeenCalledTimes(90);
    expect(sleep).toHaveBeenCalledTimes(89);
  });

  it('with no attempts fails without a query', async () => {
    const runSql = vi.fn();
    await expect(runSqlWithReadinessRetry({ runSql }, destination, 'SELECT 1', true, { attempts: 0 })).rejects.toThrow(
      'runSqlWithReadinessRetry exhausted without resolving',
    );
    expect(runSql).not.toHaveBeenCalled();
  });
});
