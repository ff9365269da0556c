// The page's memory client as the settings need it, reached through a port: until the memory
// area registers its client, every answer is "unavailable" and no request is sent.
import { createStore } from 'zustand/vanilla';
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

export interface StartFailureReport {
  status: number | null;
  message: string;
}

// What the start-up migration left undone, in the message box's words; null when nothing was.
export function startupMigrationNotices(counts: MigrationCounts): string[] {
  const notices: string[] = [];
  if (counts.failures > 0)
    notices.push(
      `${counts.failures} Claude memory file${counts.failures === 1 ? '' : 's'} could not be pushed to TavroDB yet and ${counts.failures === 1 ? 'was' : 'were'} left on disk. The interceptor will retry automatically on the next write, or you can retry now from Settings → Search & Indexing → Claude Code Auto-Memory → Migrate Existing Files.`,
    );
  if (counts.render_failures > 0)
    notices.push(
      `${counts.render_failures} Claude memory index refresh${counts.render_failures === 1 ? '' : 'es'} failed after migration. The database write succeeded, but Claude Code may read stale MEMORY.md content until the next successful refresh.`,
    );
  return notices;
}

export const kInterceptorTitle = 'Claude Memory Interceptor';

// Why the interceptor could not start, for this page load: the interceptor's block shows it, and the
// page shows it once as a dismissible notice (never a message box that takes the next click).
export interface InterceptorStartNotice {
  text: string | null;
  // The page-wide notice: shown at the first failure of the launch, until dismissed.
  showing: boolean;
  announced: boolean;
}
export const interceptorStartNotice = createStore<InterceptorStartNotice>()(() => ({ text: null, showing: false, announced: false }));

export function noteInterceptorStartFailure(text: string | null): void {
  interceptorStartNotice.setState((state) =>
    text === null ? { ...state, text: null, showing: false } : { text, showing: state.announced ? state.showing : true, announced: true },
  );
}

export function dismissInterceptorStartNotice(): void {
  interceptorStartNotice.setState({ showing: false });
}

// The shell's start of the interceptor: it runs on each change of the sign-in state and of the
// skill key, and starts once for each profile it follows while the switch is on and someone is
// signed in, then runs the start-up migration when that switch is on too. `stop` is what the
// shell awaits before a profile switch, a sign-out and an expired session.
export function createInterceptorStarter(deps: {
  commands: InterceptorCommands;
  settings: () => { claudeMemoryInterceptEnabled: boolean; claudeMemoryMigrateOnStartup: boolean };
  activeProfileId: () => string | null;
  signedIn: () => boolean;
  inform: (text: string, title: string) => Promise<unknown>;
  classify?: (error: unknown) => StartFailureReport;
  report?: (kind: string, message: string, options: { http: { method: string; url: string; status?: number; body?: string }; stack?: string[] }) => void;
  queryUrl?: string;
  log?: { debug: (...args: unknown[]) => void; info: (...args: unknown[]) => void; warn: (...args: unknown[]) => void };
}) {
  const log = deps.log ?? { debug: console.debug, info: console.info, warn: console.warn };
  let remembered: string | null = null;
  const inform = async (text: string) => {
    log.info(`[ClaudeMemory] ${text}`);
    await deps.inform(text, kInterceptorTitle).catch(() => undefined);
  };
  const run = async () => {
    const profileId = deps.activeProfileId();
    const values = deps.settings();
    // Without a memory client there is no database to start it with; the switch stays as stored.
    const client = memoryPageClient();
    if (client === null) return;
    if (!values.claudeMemoryInterceptEnabled) {
      remembered = null;
      return;
    }
    if (!deps.signedIn() || profileId === null) {
      log.debug('[ClaudeMemory] waiting for TavroDB login before starting interceptor');
      remembered = null;
      return;
    }
    if (profileId === remembered) return;
    remembered = profileId;
    try {
      const database = await client.memoryDatabase(profileId);
      // Outside the desktop shell there is no interceptor to start.
      if (database === null) return;
      const status = await deps.commands.start(profileId, database);
      if (status.running) noteInterceptorStartFailure(null);
      if (!status.running || !values.claudeMemoryMigrateOnStartup) return;
      const counts = await deps.commands.migrate(profileId, database);
      log.info(
        `[ClaudeMemory] startup migration: persisted=${counts.persisted} failures=${counts.failures} rendered=${counts.rendered} render_failures=${counts.render_failures}`,
      );
      for (const notice of startupMigrationNotices(counts)) await inform(notice);
    } catch (error) {
      // The next change of the sign-in state tries again.
      if (remembered === profileId) remembered = null;
      const failure = deps.classify?.(error) ?? { status: null, message: error instanceof Error ? error.message : String(error) };
      const message = error instanceof Error ? error.message : String(error);
      if (deps.report === undefined) log.warn('[ClaudeMemory] captureSupportError unavailable:', message);
      else
        deps.report('claude_memory.start_failure', message, {
          stack: error instanceof Error && typeof error.stack === 'string' ? error.stack.split('\n') : [],
          http: { method: 'POST', url: deps.queryUrl ?? '', ...(failure.status === null ? {} : { status: failure.status }), body: message },
        });
      log.info(`[ClaudeMemory] ${failure.message}`);
      noteInterceptorStartFailure(failure.message);
    }
  };
  const start = async () => {
    try {
      await run();
    } catch (error) {
      log.warn('[ClaudeMemory] reactive start crashed', error);
      deps.report?.('claude_memory.reactive_crash', '[ClaudeMemory] reactive start crashed', {
        stack: error instanceof Error && typeof error.stack === 'string' ? error.stack.split('\n') : [],
        http: { method: 'POST', url: deps.queryUrl ?? '' },
      });
    }
  };
  const stop = async () => {
    remembered = null;
    try {
      await deps.commands.stop();
    } catch (error) {
      log.warn('[ClaudeMemory] stopping the interceptor failed', error);
    }
  };
  return Object.assign(start, { stop });
}
