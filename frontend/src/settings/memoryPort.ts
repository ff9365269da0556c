// The page's memory client as the settings need it, reached through a port: until the memory
// area registers its client, every answer is "unavailable" and no request is sent.
import type { Invoke } from '../bridge/invoke';

export type MemoryServiceState = 'healthy' | 'degraded' | 'recovering';

export interface MemoryDatabase {
  projectId: string;
  branchId: string;
  databaseName: string;
}

export interface MemoryPageClient {
  // The active profile's outage record as the memory publisher keeps it.
  serviceState: (profileId: string) => MemoryServiceState;
  // One recall ignoring the outage pause; true when the service answered (which also clears the
  // recorded outage), false when it is unavailable. Aborted through `signal`.
  probeRecall: (profileId: string, request: { query: string; limit: number; signal: AbortSignal }) => Promise<boolean>;
  // The profile's cloud memory database, found or created; null when there is none to use.
  memoryDatabase: (profileId: string) => Promise<MemoryDatabase | null>;
}

let registered: MemoryPageClient | null = null;

export function registerMemoryPageClient(client: MemoryPageClient | null) {
  registered = client;
}

export function memoryPageClient(): MemoryPageClient | null {
  return registered;
}

export interface InterceptorStatus {
  running: boolean;
  watching_root: string | null;
}

export interface MigrationCounts {
  persisted: number;
  failures: number;
  rendered: number;
  render_failures: number;
}

const kStopped: InterceptorStatus = { running: false, watching_root: null };

// The interceptor commands; outside the desktop shell the page answers them itself.
export function interceptorCommands(invoke: Invoke, desktop: boolean) {
  return {
    status: () => (desktop ? invoke<InterceptorStatus>('claude_memory_status') : Promise.resolve(kStopped)),
    start: (profileId: string, database: MemoryDatabase) =>
      desktop ? invoke<InterceptorStatus>('claude_memory_start', { profileId, ...database }) : Promise.resolve(kStopped),
    stop: () => (desktop ? invoke<InterceptorStatus>('claude_memory_stop') : Promise.resolve(kStopped)),
    migrate: (profileId: string, database: MemoryDatabase) =>
      desktop
        ? invoke<MigrationCounts>('claude_memory_migrate_existing', { profileId, ...database })
        : Promise.resolve({ persisted: 0, failures: 0, rendered: 0, render_failures: 0 }),
  };
}
export type InterceptorCommands = ReturnType<typeof interceptorCommands>;

export const kNoMemoryDatabase = 'No TavroDB memory database is available for this profile.';
// Shown beside the memory controls while no memory client is registered.
export const kNoMemoryClient = 'Memory is not available yet in this build, so these controls are off; their saved settings are kept.';

export function migrationMessage(counts: MigrationCounts): string {
  const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);
  if (counts.persisted === 0 && counts.failures === 0 && counts.render_failures === 0) return 'No plaintext memory files found.';
  if (counts.failures === 0 && counts.render_failures === 0)
    return `Pushed ${counts.persisted} ${plural(counts.persisted, 'file', 'files')} to TavroDB and refreshed ${counts.rendered} MEMORY.md ${plural(counts.rendered, 'index', 'indexes')}.`;
  return `Pushed ${counts.persisted}, left ${counts.failures} on disk, and hit ${counts.render_failures} MEMORY.md refresh ${plural(counts.render_failures, 'failure', 'failures')}.`;
}

export const kRecheckTimeoutMs = 10_000;
export const kHealthProbeQuery = '__memory_health_probe__';

// "available" or "unavailable"; a probe over the time limit is aborted and unavailable.
export async function recheckMemory(options: { memoryEnabled: boolean; profileId: string | null; signedIn: boolean }): Promise<'available' | 'unavailable'> {
  const client = memoryPageClient();
  if (!options.memoryEnabled || !options.signedIn || options.profileId === null || client === null) return 'unavailable';
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const expired = new Promise<'unavailable'>((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve('unavailable');
    }, kRecheckTimeoutMs);
  });
  try {
    const probe = client
      .probeRecall(options.profileId, { query: kHealthProbeQuery, limit: 1, signal: controller.signal })
      .then((answered): 'available' | 'unavailable' => (answered ? 'available' : 'unavailable'));
    return await Promise.race([probe, expired]);
  } catch (error) {
    if (controller.signal.aborted) return 'unavailable';
    throw error;
  } finally {
    if (timer !== null) clearTimeout(timer);
  }
}

// The shell's start of the interceptor: once per profile while the switch is on and someone is
// signed in, then the startup migration when that switch is on too.
export function createInterceptorStarter(deps: {
  commands: InterceptorCommands;
  settings: () => { claudeMemoryInterceptEnabled: boolean; claudeMemoryMigrateOnStartup: boolean };
  activeProfileId: () => string | null;
  signedIn: () => boolean;
  inform: (text: string, title: string) => Promise<unknown>;
}) {
  const started = new Set<string>();
  return async () => {
    const profileId = deps.activeProfileId();
    const values = deps.settings();
    // Without a memory client there is no database to start it with; the switch stays as stored.
    if (memoryPageClient() === null) return;
    if (!values.claudeMemoryInterceptEnabled || !deps.signedIn() || profileId === null || started.has(profileId)) return;
    started.add(profileId);
    try {
      const database = (await memoryPageClient()?.memoryDatabase(profileId)) ?? null;
      if (database === null) throw new Error(kNoMemoryDatabase);
      const status = await deps.commands.start(profileId, database);
      if (!status.running || !values.claudeMemoryMigrateOnStartup) return;
      const counts = await deps.commands.migrate(profileId, database);
      if (counts.failures > 0 || counts.render_failures > 0) await deps.inform(migrationMessage(counts), 'Claude Memory Interceptor');
    } catch (error) {
      // A later sign-in tries again.
      started.delete(profileId);
      console.warn('[ClaudeMemory] startup interceptor failed', error);
    }
  };
}
