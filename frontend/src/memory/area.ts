// The memory area as the shell makes it once: the cloud memory client, the per-profile memory
// database, the write evidence of intercepted notes, and the ports the chat, the agents and the
// settings read it through.
import type { FetchFunction } from '../api/apiFetch';
import { tavroDbClient } from '../api/tavroDb';
import type { MemoryEntry, MessageMemory, ToolCall } from '../conversations/messages';
import { registerMemoryPageClient, type MemoryDatabase, type MemoryPageClient } from '../settings/memoryPort';
import type { SettingsStore } from '../settings/settingsStore';
import { createCloudMemory, kNotAvailable, type CloudMemory } from './cloudMemory';
import { applyCorrection, type CorrectionOutcome } from './corrections';
import { classifyFailure } from './replies';
import { createMemoryProvisioning, type MemoryDatabaseClient } from './provisioning';
import { appendEvidence, evidenceRecord, kClaudeFamilyAgents, readInterceptedWrite, writeTouchesFolder } from './writeEvidence';

export const kInterceptedEvent = 'claude-memory-intercepted';

export interface EvidenceSession {
  id: string;
  agentType: string;
  cwd: string;
  evidence: ToolCall[] | undefined;
}

export interface MemoryAreaDeps {
  fetch: FetchFunction;
  apiBase: string;
  settings: SettingsStore;
  desktop: () => boolean;
  signedIn: () => boolean;
  activeProfileId: () => string | null;
  excluded: (conversationId: string) => boolean;
  report: (kind: string, message: string, options?: unknown) => void;
  listen?: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  // The agent sessions a note's evidence may go to, and where it is stored.
  agentSessions?: () => EvidenceSession[];
  setEvidence?: (sessionId: string, records: ToolCall[]) => void;
  clientFor?: (profileId: string) => MemoryDatabaseClient;
  now?: () => number;
}

// The memory panel's changes; each throws a sentence the user can act on, its detail logged.
export interface MessagePanelPort {
  forget: (memoryId: string) => Promise<void>;
  correct: (request: { correction: string; used: MemoryEntry[]; answerId: string }) => Promise<Omit<CorrectionOutcome, 'rule'>>;
}

export function panelFailureText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text === 'Correction is required') return 'Write the correction first.';
  if (text === kNotAvailable)
    return 'Memory is off or you are signed out, so nothing was changed. Sign in to Tavro and turn memory on in Settings → Memory.';
  switch (classifyFailure(error).failureClass) {
    case 'unauthorized':
      return 'The memory service did not accept your sign-in, so nothing was changed. Sign in to Tavro again and retry.';
    case 'outage':
      return 'The memory service is unavailable right now, so nothing was changed. Try again in a minute.';
    default:
      return 'The memory change did not go through, so nothing was changed. Try again.';
  }
}

export interface ChatMemoryPort {
  panel: MessagePanelPort;
  available: () => boolean;
  // A turn's memory is its conversation's owning profile's (`profileId`; null: the active one).
  context: (conversationId: string, prompt: string, profileId?: string | null) => Promise<{ bootstrapPrompt?: string; recallPrompt?: string; usage?: MessageMemory }>;
  capture: (
    text: string,
    options: {
      conversationId: string;
      model: string;
      userQuery: string | undefined;
      sessionId: string;
      projectContext: string | null;
      sourceExternalId: string;
      sourceUri: string;
      profileId?: string | null;
    },
  ) => Promise<Pick<MessageMemory, 'captured' | 'captureStatus'> | null>;
}

export interface MemoryArea {
  cloud: CloudMemory;
  client: MemoryPageClient;
  ensureClaudeMemoryProvisioned: (profileId: string | null) => Promise<MemoryDatabase>;
  chat: ChatMemoryPort;
  agents: {
    memoryBootstrap: (profileId: string) => Promise<string | null>;
    memoryProvisioning: (profileId: string) => Promise<MemoryDatabase | null>;
    recallMemory: (query: string, options: { limit: number; profileId: string | null }) => Promise<string | null>;
    extractAnswer: (
      answer: string,
      source: { conversationId: string; agentType: string; messageId: string; profileId: string | null; userQuery: string | null },
    ) => Promise<void>;
  };
  // Hears the interceptor's notes for the page's life; the returned function stops that.
  watchWrites: () => Promise<() => void>;
  recordWrite: (payload: unknown) => number;
}

export function createMemoryArea(deps: MemoryAreaDeps): MemoryArea {
  const now = deps.now ?? (() => Date.now());
  const cloud = createCloudMemory({
    fetch: deps.fetch,
    apiBase: deps.apiBase,
    settings: () => ({ memoryEnabled: deps.settings.get('memoryEnabled'), sourceRetentionEnabled: deps.settings.get('sourceRetentionEnabled') }),
    signedIn: deps.signedIn,
    activeProfileId: deps.activeProfileId,
    excluded: deps.excluded,
    report: (kind, message, options) => deps.report(kind, message, options),
    now,
  });
  const provisioning = createMemoryProvisioning({
    clientFor: deps.clientFor ?? ((profileId) => tavroDbClient(profileId)),
    settings: () => ({
      claudeMemoryProjectId: deps.settings.get('claudeMemoryProjectId'),
      claudeMemoryBranchId: deps.settings.get('claudeMemoryBranchId'),
      claudeMemoryDatabaseName: deps.settings.get('claudeMemoryDatabaseName'),
      claudeMemoryProvisioningByProfile: deps.settings.get('claudeMemoryProvisioningByProfile'),
    }),
    storeEntry: (profileId, entry) =>
      deps.settings.set('claudeMemoryProvisioningByProfile', { ...deps.settings.get('claudeMemoryProvisioningByProfile'), [profileId]: entry }),
  });
  // Outside the desktop shell there is no interceptor, so no database to provision for it.
  const memoryDatabase = async (profileId: string) => (deps.desktop() ? provisioning.ensureClaudeMemoryProvisioned(profileId) : null);
  const client: MemoryPageClient = {
    serviceState: (profileId) => cloud.serviceState(profileId),
    probeRecall: (profileId, request) => cloud.probe(profileId, { signal: request.signal }),
    memoryDatabase,
  };
  registerMemoryPageClient(client);

  const plainly = async <T>(operation: string, work: () => Promise<T>): Promise<T> => {
    try {
      return await work();
    } catch (error) {
      console.warn(`[Memory] ${operation} failed:`, error);
      throw new Error(panelFailureText(error));
    }
  };

  const chat: ChatMemoryPort = {
    panel: {
      forget: (memoryId) => plainly('forget from the memory panel', () => cloud.forget(memoryId, deps.activeProfileId())),
      correct: (request) =>
        plainly('correction', async () => {
          const { rule: _rule, ...outcome } = await applyCorrection(cloud, request);
          return outcome;
        }),
    },
    available: () => cloud.available(),
    context: async (_conversationId, prompt, owner) => {
      const profileId = owner ?? deps.activeProfileId();
      const [bootstrap, recall] = await Promise.all([cloud.bootstrap(profileId), cloud.recallPrompt(prompt, { profileId })]);
      const used: MemoryEntry[] = [...(recall?.memories ?? []), ...(bootstrap?.messageMemory.used ?? [])];
      return {
        ...(bootstrap ? { bootstrapPrompt: bootstrap.prompt } : {}),
        ...(recall ? { recallPrompt: recall.prompt } : {}),
        ...(used.length > 0 ? { usage: { used } } : {}),
      };
    },
    capture: async (text, options) => {
      const processed = await cloud.extractFromAnswer(text, {
        conversationId: options.conversationId,
        userQuery: options.userQuery ?? null,
        model: options.model,
        sourceId: options.sourceExternalId,
        sourceUri: options.sourceUri,
        sessionId: options.sessionId,
        projectContext: options.projectContext,
        profileId: options.profileId ?? deps.activeProfileId(),
      });
      const captured = processed?.messageMemory;
      return captured === undefined ? null : { captured: captured.captured ?? [], captureStatus: captured.captureStatus };
    },
  };

  const recordWrite = (payload: unknown) => {
    const write = readInterceptedWrite(payload);
    if (write === null || deps.agentSessions === undefined || deps.setEvidence === undefined) return 0;
    let recorded = 0;
    for (const session of deps.agentSessions()) {
      if (!kClaudeFamilyAgents.has(session.agentType) || !writeTouchesFolder(write, session.cwd)) continue;
      deps.setEvidence(session.id, appendEvidence(session.evidence, evidenceRecord(session.id, write, now())));
      recorded += 1;
    }
    return recorded;
  };

  return {
    cloud,
    client,
    ensureClaudeMemoryProvisioned: provisioning.ensureClaudeMemoryProvisioned,
    chat,
    agents: {
      memoryBootstrap: async (profileId) => (await cloud.bootstrap(profileId))?.prompt ?? null,
      memoryProvisioning: async (profileId) => memoryDatabase(profileId),
      extractAnswer: async (answer, source) => {
        const context = {
          conversationId: source.conversationId,
          userQuery: source.userQuery,
          model: `agent:${source.agentType}`,
          sourceId: `desktop:agent:${source.messageId}`,
        };
        const profileId = source.profileId ?? deps.activeProfileId();
        if (profileId === null) await cloud.extractFromAnswer(answer, context);
        else await cloud.extractForProfile(answer, { ...context, profileId });
      },
      recallMemory: async (query, options) => (await cloud.recallPrompt(query, { limit: options.limit, profileId: options.profileId }))?.prompt ?? null,
    },
    watchWrites: async () => (deps.listen === undefined || !deps.desktop() ? () => undefined : deps.listen(kInterceptedEvent, (event) => void recordWrite(event.payload))),
    recordWrite,
  };
}
