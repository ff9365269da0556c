// Where a profile's Claude memory lives: its TavroDB project "claude-agent-prefs" with the database
// "claude_agent_prefs", found or created once, made ready, given its tables, and remembered.
import type { MemoryDatabase } from '../settings/memoryPort';
import { runSqlWithReadinessRetry, waitForDatabaseReady, type ReadinessOptions, type TavroDbClient } from '../api/tavroDb';

export const kMemoryProjectName = 'claude-agent-prefs';
export const kMemoryDatabaseName = 'claude_agent_prefs';

export const kMemoryTableScript = [
  'CREATE TABLE IF NOT EXISTS claude_agent_preferences (',
  '  id SERIAL PRIMARY KEY,',
  '  project_path TEXT NOT NULL,',
  '  pref_key TEXT NOT NULL,',
  '  pref_type TEXT NOT NULL,',
  '  description TEXT,',
  '  content TEXT NOT NULL,',
  '  source_file TEXT,',
  '  created_at TIMESTAMPTZ DEFAULT now(),',
  '  updated_at TIMESTAMPTZ DEFAULT now(),',
  '  UNIQUE(project_path, pref_key)',
  ');',
  'CREATE TABLE IF NOT EXISTS claude_agent_preference_audit (',
  '  id SERIAL PRIMARY KEY,',
  '  project_path TEXT NOT NULL,',
  '  pref_key TEXT NOT NULL,',
  '  action TEXT NOT NULL,',
  '  source TEXT NOT NULL,',
  '  created_at TIMESTAMPTZ DEFAULT now()',
  ');',
].join('\n');

// The page's hosted-database client as provisioning needs it.
export type MemoryDatabaseClient = Pick<TavroDbClient, 'getProject' | 'listProjects' | 'createProject' | 'listBranches' | 'listDatabases' | 'createDatabase' | 'runSql'>;

export interface ProvisioningSettings {
  claudeMemoryProjectId: string | null;
  claudeMemoryBranchId: string | null;
  claudeMemoryDatabaseName: string | null;
  claudeMemoryProvisioningByProfile: Record<string, MemoryDatabase>;
}

export interface ProvisioningDeps {
  // A client bound to the profile: every query of one provisioning runs as the profile it started
  // for, so a switch half-way never probes with another account's key.
  clientFor: (profileId: string) => MemoryDatabaseClient;
  readiness?: Pick<ReadinessOptions, 'attempts' | 'delayMs' | 'sleep' | 'log'>;
  settings: () => ProvisioningSettings;
  storeEntry: (profileId: string, entry: MemoryDatabase) => Promise<void>;
  log?: { info: (...args: unknown[]) => void };
}

const kNotVisible = /returned HTTP (401|403|404)\b/;

export function createMemoryProvisioning(deps: ProvisioningDeps) {
  const log = deps.log ?? { info: console.info };
  // One provisioning per profile at a time, shared by every caller: two overlapping first runs
  // would otherwise each create a project and split the memory between them.
  const running = new Map<string, Promise<MemoryDatabase>>();

  const adoptOlder = async (profileId: string): Promise<MemoryDatabase | null> => {
    const values = deps.settings();
    const { claudeMemoryProjectId: projectId, claudeMemoryBranchId: branchId, claudeMemoryDatabaseName: databaseName } = values;
    if (!projectId || !branchId || !databaseName) return null;
    if (Object.values(values.claudeMemoryProvisioningByProfile).some((entry) => entry.projectId === projectId)) return null;
    try {
      await deps.clientFor(profileId).getProject(projectId);
    } catch (error) {
      if (error instanceof Error && kNotVisible.test(error.message)) {
        log.info('[ClaudeMemory] persisted project is not visible to the active profile; provisioning its own');
        return null;
      }
      throw error;
    }
    const entry = { projectId, branchId, databaseName };
    await deps.storeEntry(profileId, entry);
    return entry;
  };

  const provision = async (profileId: string): Promise<MemoryDatabase> => {
    const database = deps.clientFor(profileId);
    const readiness: ReadinessOptions = { ...deps.readiness, label: '[ClaudeMemory]' };
    const adopted = await adoptOlder(profileId);
    if (adopted !== null) return adopted;
    const projects = await database.listProjects();
    let project = projects.find((entry) => entry.name === kMemoryProjectName);
    if (project === undefined) {
      log.info(`[ClaudeMemory] auto-provisioning TavroDB project "${kMemoryProjectName}"`);
      project = await database.createProject(kMemoryProjectName);
    }
    const branch = (await database.listBranches(project.id))[0];
    if (branch === undefined) throw new Error(`TavroDB project "${kMemoryProjectName}" has no branches; cannot provision Claude memory storage.`);
    let found = (await database.listDatabases(project.id, branch.id)).find((entry) => entry.name === kMemoryDatabaseName);
    if (found === undefined) {
      log.info(`[ClaudeMemory] auto-provisioning TavroDB database "${kMemoryDatabaseName}"`);
      const created = await database.createDatabase(project.id, branch.id, kMemoryDatabaseName, null);
      found = (await database.listDatabases(project.id, branch.id)).find((entry) => entry.id === created.id);
      if (found === undefined)
        throw new Error(`Failed to find or create database "${kMemoryDatabaseName}" in TavroDB project "${kMemoryProjectName}".`);
    }
    const destination = { projectId: project.id, branchId: branch.id, databaseName: kMemoryDatabaseName };
    log.info(`[ClaudeMemory] waiting for database "${kMemoryDatabaseName}" to become ready`);
    await waitForDatabaseReady(database, destination, readiness);
    log.info(`[ClaudeMemory] applying claude_agent_preferences DDL to ${kMemoryDatabaseName}`);
    await runSqlWithReadinessRetry(database, destination, kMemoryTableScript, false, readiness);
    await deps.storeEntry(profileId, destination);
    return destination;
  };

  // The profile's destination, provisioning it on first use; a stored entry is trusted as it is.
  const ensureClaudeMemoryProvisioned = (profileId: string | null): Promise<MemoryDatabase> => {
    if (profileId === null || profileId === '') return Promise.reject(new Error('No active profile to provision Claude memory storage for.'));
    const stored = deps.settings().claudeMemoryProvisioningByProfile[profileId];
    if (stored !== undefined) return Promise.resolve(stored);
    let pending = running.get(profileId);
    if (pending === undefined) {
      pending = provision(profileId).finally(() => running.delete(profileId));
      running.set(profileId, pending);
    }
    return pending;
  };

  return { ensureClaudeMemoryProvisioned };
}
export type MemoryProvisioning = ReturnType<typeof createMemoryProvisioning>;
