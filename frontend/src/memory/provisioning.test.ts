import { describe, expect, it, vi } from 'vitest';
import type { MemoryDatabase } from '../settings/memoryPort';
import { createMemoryProvisioning, kMemoryTableScript, type MemoryDatabaseClient, type ProvisioningSettings } from './provisioning';

interface World {
  projects: { id: string; name: string }[];
  branches: Record<string, { id: string; name: string }[]>;
  databases: Record<string, { id: string; name: string }[]>;
  visible: boolean | number;
  notReady: number;
  sqlError?: string;
}

// A small account of projects, branches and databases; each call is logged with the profile it ran as.
function account(world: Partial<World> = {}) {
  const state: World = { projects: [], branches: {}, databases: {}, visible: true, notReady: 0, ...world };
  const calls: string[] = [];
  let next = 1;
  const clientFor = (profileId: string): MemoryDatabaseClient => {
    const note = (call: string) => calls.push(`${profileId} ${call}`);
    return {
      getProject: async (id) => {
        note(`get ${id}`);
        if (state.visible !== true) throw new Error(`Failed to get project: returned HTTP ${state.visible === false ? 404 : state.visible}: gone`);
        return { id, name: 'old', default_branch_id: null };
      },
      listProjects: async () => {
        note('list projects');
        await Promise.resolve();
        return state.projects.map((project) => ({ ...project, default_branch_id: null }));
      },
      createProject: async (name) => {
        note(`create project ${name}`);
        const project = { id: `proj${next++}`, name };
        state.projects.push(project);
        state.branches[project.id] = [{ id: `br-${project.id}`, name: 'main' }];
        return { ...project, default_branch_id: null };
      },
      listBranches: async (projectId) => {
        note(`list branches ${projectId}`);
        return (state.branches[projectId] ?? []).map((branch) => ({ ...branch, is_default: true }));
      },
      listDatabases: async (projectId, branchId) => {
        note(`list databases ${projectId}/${branchId}`);
        return (state.databases[branchId] ?? []).map((database) => ({ ...database, branch_id: branchId }));
      },
      createDatabase: async (projectId, branchId, name, owner) => {
        note(`create database ${name} owner=${String(owner)}`);
        const database = { id: `db${next++}`, name };
        (state.databases[branchId] ??= []).push(database);
        return { ...database, branch_id: branchId };
      },
      runSql: async (_project, _branch, _database, query) => {
        note(query === 'SELECT 1' ? 'probe' : query === kMemoryTableScript ? 'tables' : `sql ${query}`);
        if (state.sqlError !== undefined) throw new Error(state.sqlError);
        if (state.notReady > 0) {
          state.notReady -= 1;
          throw new Error('TavroDB query returned HTTP 503: database not ready');
        }
        return { columns: [], row_count: 0, rows: [] };
      },
    };
  };
  return { state, calls, clientFor };
}

function provisioning(world: ReturnType<typeof account>, given: Partial<ProvisioningSettings> = {}) {
  const settings: ProvisioningSettings = {
    claudeMemoryProjectId: null,
    claudeMemoryBranchId: null,
    claudeMemoryDatabaseName: null,
    claudeMemoryProvisioningByProfile: {},
    ...given,
  };
  const log = { info: vi.fn(), debug: vi.fn() };
  const stored: [string, MemoryDatabase][] = [];
  const sleeps: number[] = [];
  const made = createMemoryProvisioning({
    clientFor: world.clientFor,
    readiness: { sleep: async (ms) => void sleeps.push(ms), log },
    settings: () => settings,
    storeEntry: async (profileId, entry) => {
      stored.push([profileId, entry]);
      settings.claudeMemoryProvisioningByProfile = { ...settings.claudeMemoryProvisioningByProfile, [profileId]: entry };
    },
    log,
  });
  return { ...made, settings, log, stored, sleeps };
}

describe('ensureClaudeMemoryProvisioned', () => {
  it('trusts a stored entry without listing anything or running the table script', async () => {
    const world = account();
    const entry = { projectId: 'p', branchId: 'b', databaseName: 'claude_agent_prefs' };
    const made = provisioning(world, { claudeMemoryProvisioningByProfile: { a: entry } });
    expect(await made.ensureClaudeMemoryProvisioned('a')).toEqual(entry);
    expect(world.calls).toEqual([]);
  });

  it('creates the project and the database on a new account, waits, runs the tables once and stores the entry', async () => {
    const world = account();
    const made = provisioning(world);
    const entry = await made.ensureClaudeMemoryProvisioned('a');
    expect(entry).toEqual({ projectId: 'proj1', branchId: 'br-proj1', databaseName: 'claude_agent_prefs' });
    expect(world.calls).toEqual([
      'a list projects',
      'a create project claude-agent-prefs',
      'a list branches proj1',
      'a list databases proj1/br-proj1',
      'a create database claude_agent_prefs owner=null',
      'a list databases proj1/br-proj1',
      'a probe',
      'a tables',
    ]);
    expect(made.stored).toEqual([['a', entry]]);
    await made.ensureClaudeMemoryProvisioned('a');
    expect(world.calls.filter((call) => call.endsWith('tables'))).toHaveLength(1);
  });

  it('reuses a project and database found by name', async () => {
    const world = account({
      projects: [{ id: 'other', name: 'speech-text' }, { id: 'mine', name: 'claude-agent-prefs' }],
      branches: { mine: [{ id: 'b1', name: 'main' }, { id: 'b2', name: 'dev' }] },
      databases: { b1: [{ id: 'd1', name: 'claude_agent_prefs' }] },
    });
    const made = provisioning(world);
    expect(await made.ensureClaudeMemoryProvisioned('a')).toEqual({ projectId: 'mine', branchId: 'b1', databaseName: 'claude_agent_prefs' });
    expect(world.calls.some((call) => call.includes('create'))).toBe(false);
  });

  it('fails with its texts on a project without branches and a database that does not show up', async () => {
    const bare = account({ projects: [{ id: 'mine', name: 'claude-agent-prefs' }] });
    await expect(provisioning(bare).ensureClaudeMemoryProvisioned('a')).rejects.toThrow(
      'TavroDB project "claude-agent-prefs" has no branches; cannot provision Claude memory storage.',
    );
    const lost = account({ projects: [{ id: 'mine', name: 'claude-agent-prefs' }], branches: { mine: [{ id: 'b1', name: 'main' }] } });
    const client = lost.clientFor;
    lost.clientFor = (profileId) => ({ ...client(profileId), listDatabases: async () => [] });
    await expect(provisioning(lost).ensureClaudeMemoryProvisioned('a')).rejects.toThrow(
      'Failed to find or create database "claude_agent_prefs" in TavroDB project "claude-agent-prefs".',
    );
  });

  it('adopts the older single destination when the project is visible', async () => {
    const world = account();
    const made = provisioning(world, { claudeMemoryProjectId: 'old', claudeMemoryBranchId: 'ob', claudeMemoryDatabaseName: 'od' });
    expect(await made.ensureClaudeMemoryProvisioned('a')).toEqual({ projectId: 'old', branchId: 'ob', databaseName: 'od' });
    expect(world.calls).toEqual(['a get old']);
    expect(made.stored).toEqual([['a', { projectId: 'old', branchId: 'ob', databaseName: 'od' }]]);
  });

  it.each([401, 403, 404])('provisions its own when the older project answers %i', async (status) => {
    const world = account({ visible: status });
    const made = provisioning(world, { claudeMemoryProjectId: 'old', claudeMemoryBranchId: 'ob', claudeMemoryDatabaseName: 'od' });
    expect((await made.ensureClaudeMemoryProvisioned('a')).projectId).toBe('proj1');
    expect(made.log.info).toHaveBeenCalledWith('[ClaudeMemory] persisted project is not visible to the active profile; provisioning its own');
  });

  it('throws another failure of the older project, and skips one another profile already adopted', async () => {
    const failing = account({ visible: 500 });
    await expect(
      provisioning(failing, { claudeMemoryProjectId: 'old', claudeMemoryBranchId: 'ob', claudeMemoryDatabaseName: 'od' }).ensureClaudeMemoryProvisioned('a'),
    ).rejects.toThrow('returned HTTP 500');
    // "HTTP 4040" is no 404.
    const near = account({ visible: 4040 });
    await expect(
      provisioning(near, { claudeMemoryProjectId: 'old', claudeMemoryBranchId: 'ob', claudeMemoryDatabaseName: 'od' }).ensureClaudeMemoryProvisioned('a'),
    ).rejects.toThrow('returned HTTP 4040');
    const taken = account();
    const made = provisioning(taken, {
      claudeMemoryProjectId: 'old',
      claudeMemoryBranchId: 'ob',
      claudeMemoryDatabaseName: 'od',
      claudeMemoryProvisioningByProfile: { b: { projectId: 'old', branchId: 'ob', databaseName: 'od' } },
    });
    expect((await made.ensureClaudeMemoryProvisioned('a')).projectId).toBe('proj1');
    expect(taken.calls).not.toContain('a get old');
  });

  it('retries "database not ready" three times with three debug lines and one info line, then runs the tables', async () => {
    const world = account({ notReady: 3 });
    const made = provisioning(world);
    await made.ensureClaudeMemoryProvisioned('a');
    expect(made.log.debug.mock.calls.map(([line]) => line)).toEqual([
      '[ClaudeMemory] database "claude_agent_prefs" not ready (attempt 1/90); retrying in 2000ms',
      '[ClaudeMemory] database "claude_agent_prefs" not ready (attempt 2/90); retrying in 2000ms',
      '[ClaudeMemory] database "claude_agent_prefs" not ready (attempt 3/90); retrying in 2000ms',
    ]);
    expect(made.log.info).toHaveBeenCalledWith('[ClaudeMemory] database "claude_agent_prefs" served query after 4 attempts');
    expect(made.sleeps).toEqual([2000, 2000, 2000]);
    expect(world.calls.slice(-5)).toEqual(['a probe', 'a probe', 'a probe', 'a probe', 'a tables']);
  });

  it('does not retry a 401 and stores nothing', async () => {
    const world = account({ sqlError: 'TavroDB query returned HTTP 401: bad key' });
    const made = provisioning(world);
    await expect(made.ensureClaudeMemoryProvisioned('a')).rejects.toThrow('TavroDB query returned HTTP 401: bad key');
    expect(world.calls.filter((call) => call.endsWith('probe'))).toHaveLength(1);
    expect(made.stored).toEqual([]);
  });

  it('shares one run between two overlapping first runs, so one project is created', async () => {
    const world = account();
    const made = provisioning(world);
    const [first, second] = await Promise.all([made.ensureClaudeMemoryProvisioned('a'), made.ensureClaudeMemoryProvisioned('a')]);
    expect(first).toEqual(second);
    expect(world.state.projects).toHaveLength(1);
    expect(world.calls.filter((call) => call.includes('create project'))).toHaveLength(1);
  });

  it('runs every query of one provisioning as the profile it started for', async () => {
    const world = account({ notReady: 1 });
    const made = provisioning(world);
    await Promise.all([made.ensureClaudeMemoryProvisioned('a'), made.ensureClaudeMemoryProvisioned('b')]);
    const byProfile = (id: string) => world.calls.filter((call) => call.startsWith(`${id} `));
    expect(byProfile('a').some((call) => call.endsWith('tables'))).toBe(true);
    expect(byProfile('b').some((call) => call.endsWith('tables'))).toBe(true);
    expect(made.stored.map(([profileId]) => profileId).sort()).toEqual(['a', 'b']);
  });

  it('refuses without a profile', async () => {
    await expect(provisioning(account()).ensureClaudeMemoryProvisioned(null)).rejects.toThrow('No active profile');
  });
});
