// The cloud memory client: every call to the memory publisher, scoped to a profile, behind a
// per-profile breaker. Reads never throw and never wait past their deadline; writes throw their
// unwrapped error, which every caller catches.
import type { MemoryEntry, MessageMemory } from '../conversations/messages';
import type { FetchFunction } from '../api/apiFetch';
import { kScopedProfileHeader } from '../api/apiFetch';
import { classifyFailure, isObject, MemoryRequestError, normaliseMemories, normaliseMemoryType, parseReplyText, unwrapReply } from './replies';

export const kMemoryPublisher = 'tavro-memory';
export const kBreakerMs = 60_000;
export const kRecallLimit = 5;
export const kRecallDeadlineMs = 2_500;
export const kBootstrapDeadlineMs = 2_500;
export const kProbeDeadlineMs = 10_000;
export const kQueryChars = 5_000;
export const kProbeQuery = '__memory_health_probe__';
export const kNotAvailable = 'Memory feature not available - sign in to Tavro';
export const kQueuedExtractions = 20;

export type ServiceState = 'healthy' | 'degraded' | 'recovering';

export interface HealthRecord {
  degradedSince: number;
  breakerUntil: number;
  lastError: { operation: string; upstreamStatus: number | null; errorClass: string; at: number };
}

export type RecallResult =
  | { status: 'ok'; memories: unknown[] }
  | { status: 'degraded'; reason: 'circuit-open' | 'service-outage' }
  | { status: 'unavailable'; reason: string };

export interface BootstrapContext {
  prompt: string;
  totalMemories: number;
  source: string;
  memoriesByType: Record<string, unknown>;
  messageMemory: MessageMemory;
}

export interface ConversationSource {
  conversationId: string;
  transcript: string;
  sessionId?: string | null;
  projectContext?: string | null;
  retainSource?: boolean;
  sourceExternalId?: string | null;
  sourceRevision?: string | null;
  sourceUri?: string | null;
  profileId?: string | null;
  projectId?: string | null;
  orgId?: string | null;
}

export interface ProcessedConversation {
  raw: unknown;
  messageMemory?: MessageMemory;
  extractedCount: number;
}

export interface AnswerContext {
  conversationId: string;
  userQuery?: string | null;
  model?: string | null;
  sourceId?: string | null;
  sourceUri?: string | null;
  sessionId?: string | null;
  projectContext?: string | null;
  profileId?: string | null;
}

export interface CloudMemoryDeps {
  fetch: FetchFunction;
  apiBase: string;
  settings: () => { memoryEnabled: boolean; sourceRetentionEnabled: boolean };
  signedIn: () => boolean;
  activeProfileId: () => string | null;
  activeProjectId?: () => string | null;
  // Conversations excluded from memory, or erased, send nothing.
  excluded: (conversationId: string) => boolean;
  report: (kind: string, message: string, options?: { http?: { method: string; url: string; status?: number } }) => void;
  now?: () => number;
  log?: { debug: (...args: unknown[]) => void; info: (...args: unknown[]) => void; warn: (...args: unknown[]) => void };
}

// Memory capture's rule: nothing of a conversation excluded from memory, nor of one erased this
// session. It is asked when a capture runs, so one queued before the erase is dropped then.
export function memoryCaptureExcluded(privacy: {
  isMemoryExcluded: (conversationId: string) => boolean;
  isConversationErased: (conversationId: string) => boolean;
}): (conversationId: string) => boolean {
  return (conversationId) => privacy.isConversationErased(conversationId) || privacy.isMemoryExcluded(conversationId);
}

export const conversationSourceUri = (conversationId: string) => `tavro://desktop/conversations/${conversationId}`;

const kCapturedLists: [string, string][] = [
  ['episodic', 'episodic'],
  ['semantic', 'semantic'],
  ['procedural', 'procedural'],
  ['error_fixes', 'error_fix'],
  ['preferences', 'preference'],
];

function deadline(ms: number, controller: AbortController) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const expired = new Promise<'late'>((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve('late');
    }, ms);
  });
  return { expired, clear: () => timer !== null && clearTimeout(timer) };
}

export function createCloudMemory(deps: CloudMemoryDeps) {
  const now = deps.now ?? (() => Date.now());
  const log = deps.log ?? { debug: console.debug, info: console.info, warn: console.warn };
  const health = new Map<string, HealthRecord>();
  const queued = new Map<string, { sourceId: string; run: () => Promise<unknown> }[]>();
  const key = (profileId: string | null | undefined) => profileId ?? deps.activeProfileId() ?? '';

  const available = () => deps.settings().memoryEnabled && deps.signedIn();
  const requireAvailable = () => {
    if (!available()) throw new Error(kNotAvailable);
  };

  const serviceState = (profileId?: string | null): ServiceState => {
    const record = health.get(key(profileId));
    if (record === undefined) return 'healthy';
    return now() < record.breakerUntil ? 'degraded' : 'recovering';
  };

  const noteFailure = (profileId: string | null | undefined, operation: string, path: string, error: unknown) => {
    const failure = classifyFailure(error);
    if (failure.failureClass !== 'outage') return failure;
    const scope = key(profileId);
    const wasDegraded = serviceState(scope) === 'degraded';
    const earlier = health.get(scope);
    const at = now();
    const errorClass = failure.errorClass ?? 'transport';
    health.set(scope, {
      degradedSince: earlier?.degradedSince ?? at,
      breakerUntil: at + kBreakerMs,
      lastError: { operation, upstreamStatus: failure.status, errorClass, at },
    });
    if (!wasDegraded) {
      const status = failure.status === null ? '' : ` (upstream status ${failure.status})`;
      deps.report('PublisherServiceDegraded', `Publisher ${kMemoryPublisher} degraded during ${operation}: ${errorClass}${status}`, {
        http: { method: 'POST', url: `/publishers/${kMemoryPublisher}/${path}`, ...(failure.status === null ? {} : { status: failure.status }) },
      });
    }
    return failure;
  };

  const projectId = (given?: string | null) => given ?? deps.activeProjectId?.() ?? null;

  // One POST to the publisher, its reply unwrapped; the signal aborts the request itself.
  const call = async (operation: string, path: string, body: Record<string, unknown>, options: { profileId?: string | null; signal?: AbortSignal } = {}) => {
    const headers: Record<string, string> = { 'content-type': 'application/json', accept: 'application/json' };
    const profileId = options.profileId ?? deps.activeProfileId();
    if (profileId) headers[kScopedProfileHeader] = profileId;
    let response: Response;
    try {
      response = await deps.fetch(`${deps.apiBase}/publishers/${kMemoryPublisher}/${path}`, {
        method: 'POST',
        headers,
        body: JSON.stringify(body),
        ...(options.signal ? { signal: options.signal } : {}),
      });
    } catch (error) {
      if (options.signal?.aborted) throw error;
      const text = error instanceof Error ? error.message : typeof error === 'string' ? error : null;
      throw new MemoryRequestError(text ? `Failed to ${operation}: ${text}` : `Failed to ${operation}`);
    }
    const text = await response.text();
    return unwrapReply(operation, parseReplyText(operation, text, response.status));
  };

  const recall = async (request: { query: string; limit?: number; signal?: AbortSignal; profileId?: string | null; bypassBreaker?: boolean }): Promise<RecallResult> => {
    if (!available()) return { status: 'unavailable', reason: 'memory-disabled' };
    if (!request.bypassBreaker && serviceState(request.profileId) === 'degraded') return { status: 'degraded', reason: 'circuit-open' };
    try {
      const result = await call(
        'recall memories',
        'recall',
        { query: request.query, project_id: projectId(), limit: request.limit ?? kRecallLimit },
        { profileId: request.profileId ?? null, ...(request.signal ? { signal: request.signal } : {}) },
      );
      health.delete(key(request.profileId));
      if (!isObject(result) || !Array.isArray(result.memories)) {
        log.warn('[Memory] Recall response had no memories array; returning no memories');
        return { status: 'ok', memories: [] };
      }
      return { status: 'ok', memories: result.memories };
    } catch (error) {
      const failure = noteFailure(request.profileId, 'recall', 'recall', error);
      log.warn('[Memory] Failed to recall memories:', error);
      if (failure.failureClass === 'outage') return { status: 'degraded', reason: 'service-outage' };
      return { status: 'unavailable', reason: failure.failureClass };
    }
  };

  const recallPrompt = async (
    text: string,
    options: { limit?: number; deadlineMs?: number; profileId?: string | null } = {},
  ): Promise<{ prompt: string; memories: MemoryEntry[] } | null> => {
    const query = text.trim().slice(0, kQueryChars);
    if (query === '' || !available()) return null;
    const started = now();
    const limitMs = options.deadlineMs ?? kRecallDeadlineMs;
    const controller = new AbortController();
    const timer = deadline(limitMs, controller);
    try {
      const result = await Promise.race([
        recall({ query, limit: options.limit ?? kRecallLimit, signal: controller.signal, profileId: options.profileId ?? null }),
        timer.expired,
      ]);
      if (result === 'late') {
        log.warn(`[Memory] recall deadline ${limitMs}ms exceeded — proceeding without recalled context`);
        return null;
      }
      if (result.status !== 'ok') return null;
      const memories = normaliseMemories(result.memories);
      if (memories.length === 0) {
        log.info(`[Memory] recall injected 0 memories in ${now() - started}ms`);
        return null;
      }
      log.info(`[Memory] recall injected ${memories.length} memories in ${now() - started}ms`);
      const lines = memories.map((memory) => `- [${memory.type}] ${memory.summary}`);
      return { prompt: ['## Relevant memories for this request', ...lines].join('\n'), memories };
    } finally {
      timer.clear();
    }
  };

  const bootstrap = async (
    profileId: string | null,
    options: { deadlineMs?: number; projectId?: string | null; orgId?: string | null; tokenBudget?: number | null } = {},
  ): Promise<BootstrapContext | null> => {
    if (!available() || serviceState(profileId) === 'degraded') return null;
    const started = now();
    const limitMs = options.deadlineMs ?? kBootstrapDeadlineMs;
    const controller = new AbortController();
    const timer = deadline(limitMs, controller);
    try {
      const reply = call(
        'bootstrap memory context',
        'bootstrap',
        { project_id: projectId(options.projectId), org_id: options.orgId ?? null, token_budget: options.tokenBudget ?? null },
        { profileId, signal: controller.signal },
      );
      reply.catch(() => undefined);
      const result = await Promise.race([reply, timer.expired]);
      if (result === 'late') {
        log.warn(`[Memory] bootstrap deadline ${limitMs}ms exceeded — proceeding without memory context`);
        return null;
      }
      const context = bootstrapContext(result);
      health.delete(key(profileId));
      log.info(`[Memory] bootstrap served from ${context.source} in ${now() - started}ms`);
      return context.prompt !== '' || context.totalMemories > 0 ? context : null;
    } catch (error) {
      noteFailure(profileId, 'bootstrap', 'bootstrap', error);
      log.warn('[Memory] Failed to bootstrap memory context:', error);
      return null;
    } finally {
      timer.clear();
    }
  };

  const probe = async (profileId: string | null, options: { signal?: AbortSignal; deadlineMs?: number } = {}): Promise<boolean> => {
    if (!available()) return false;
    const controller = new AbortController();
    options.signal?.addEventListener('abort', () => controller.abort(), { once: true });
    const timer = deadline(options.deadlineMs ?? kProbeDeadlineMs, controller);
    try {
      const result = await Promise.race([
        recall({ query: kProbeQuery, limit: 1, signal: controller.signal, profileId, bypassBreaker: true }),
        timer.expired,
      ]);
      return result !== 'late' && result.status === 'ok';
    } finally {
      timer.clear();
    }
  };

  const remember = async (
    content: string,
    options:
      | string
      | {
          memoryType?: string;
          projectId?: string | null;
          metadata?: Record<string, unknown>;
          pin?: boolean;
          sessionId?: string | null;
          skipConflictCheck?: boolean;
          skipEnrichment?: boolean;
          profileId?: string | null;
        } = {},
  ): Promise<string> => {
    requireAvailable();
    const given = typeof options === 'string' ? { memoryType: options } : options;
    const result = await call(
      'remember memory',
      'remember',
      {
        content,
        memory_type: normaliseMemoryType(given.memoryType ?? 'semantic'),
        project_id: projectId(given.projectId),
        metadata: given.metadata ?? {},
        pin: given.pin ?? false,
        session_id: given.sessionId ?? null,
        skip_conflict_check: given.skipConflictCheck ?? false,
        skip_enrichment: given.skipEnrichment ?? false,
      },
      { profileId: given.profileId ?? null },
    );
    const id = isObject(result) ? result.memory_id : undefined;
    if (typeof id !== 'string' && typeof id !== 'number') throw new MemoryRequestError('Failed to remember memory: reply has no memory_id');
    return String(id);
  };

  const forget = async (memoryId: string, profileId?: string | null) => {
    requireAvailable();
    await call('forget memory', 'forget', { memory_id: memoryId }, { profileId: profileId ?? null });
  };

  const learnFromError = async (
    errorContent: string,
    fixContent: string,
    options: { metadata?: Record<string, unknown>; orgId?: string | null; projectId?: string | null; profileId?: string | null } = {},
  ) => {
    requireAvailable();
    await call(
      'learn from error',
      'learn_from_error',
      {
        error_content: errorContent,
        fix_content: fixContent,
        metadata: options.metadata ?? {},
        org_id: options.orgId ?? null,
        project_id: projectId(options.projectId),
      },
      { profileId: options.profileId ?? null },
    );
  };

  const replace = async (oldId: string, text: string, type: string | undefined, metadata: Record<string, unknown> = {}) => {
    requireAvailable();
    const memoryId = await remember(text, {
      memoryType: normaliseMemoryType(type),
      metadata: { ...metadata, supersedes_memory_id: oldId },
      skipConflictCheck: true,
    });
    try {
      await forget(oldId);
      return { memoryId, replacedMemoryForgotten: true };
    } catch (error) {
      log.warn(`[Memory] stored correction ${memoryId} but could not forget ${oldId}:`, error);
      return { memoryId, replacedMemoryForgotten: false };
    }
  };

  const processConversation = async (source: ConversationSource): Promise<ProcessedConversation | null> => {
    if (deps.excluded(source.conversationId) || !available() || source.transcript.trim() === '') return null;
    const raw = await call(
      'process conversation',
      'process_conversation',
      {
        transcript: source.transcript,
        project_id: projectId(source.projectId),
        session_id: source.sessionId ?? source.conversationId,
        org_id: source.orgId ?? null,
        project_context: source.projectContext ?? null,
        retain_source: source.retainSource ?? false,
        source_external_id: source.sourceExternalId ?? null,
        source_revision: source.sourceRevision ?? null,
        source_uri: source.sourceUri ?? conversationSourceUri(source.conversationId),
      },
      { profileId: source.profileId ?? null },
    );
    const reply = isObject(raw) ? raw : {};
    const captured = kCapturedLists.flatMap(([list, type]) => normaliseMemories(reply[list], type).map((memory) => ({ ...memory, type })));
    const ids = Array.isArray(reply.stored_memory_ids) ? reply.stored_memory_ids.filter((id) => typeof id === 'string' || typeof id === 'number') : [];
    if (ids.length === captured.length) captured.forEach((memory, index) => (memory.id = String(ids[index])));
    return {
      raw,
      ...(captured.length > 0 ? { messageMemory: { used: [], captured, captureStatus: 'remembered' } } : {}),
      extractedCount: ids.length > 0 ? ids.length : captured.length,
    };
  };

  const extractFromAnswer = async (answer: string, context: AnswerContext): Promise<ProcessedConversation | null> => {
    if (answer.trim() === '') return null;
    let transcript = context.userQuery ? `User: ${context.userQuery}\n\nAssistant: ${answer}` : `Assistant: ${answer}`;
    if (context.model) transcript += `\n\nMetadata:\nModel: ${context.model}`;
    return processConversation({
      conversationId: context.conversationId,
      transcript,
      sessionId: context.sessionId ?? null,
      projectContext: context.projectContext ?? null,
      retainSource: Boolean(context.sourceId) && deps.settings().sourceRetentionEnabled,
      sourceExternalId: context.sourceId ?? null,
      sourceUri: context.sourceUri ?? conversationSourceUri(context.conversationId),
      profileId: context.profileId ?? null,
    });
  };

  // An answer of a profile that is not active waits (up to 20 a profile, one per source id) until
  // that profile is active again; the active profile's goes at once.
  const extractForProfile = async (answer: string, context: AnswerContext & { profileId: string }) => {
    if (context.profileId === deps.activeProfileId()) return extractFromAnswer(answer, context);
    const list = queued.get(context.profileId) ?? [];
    const sourceId = context.sourceId ?? '';
    if (sourceId !== '' && list.some((entry) => entry.sourceId === sourceId)) return null;
    if (list.length >= kQueuedExtractions) list.shift();
    list.push({ sourceId, run: () => extractFromAnswer(answer, context) });
    queued.set(context.profileId, list);
    return null;
  };

  const flushQueued = async (profileId: string) => {
    const list = queued.get(profileId) ?? [];
    queued.delete(profileId);
    for (const entry of list) await entry.run().catch((error: unknown) => log.warn('[Memory] Failed to process a queued answer:', error));
  };

  return {
    available,
    serviceState,
    healthRecord: (profileId?: string | null) => health.get(key(profileId)) ?? null,
    recall,
    recallPrompt,
    bootstrap,
    probe,
    remember,
    forget,
    learnFromError,
    replace,
    processConversation,
    extractFromAnswer,
    extractForProfile,
    flushQueued,
    queuedCount: (profileId: string) => queued.get(profileId)?.length ?? 0,
  };
}
export type CloudMemory = ReturnType<typeof createCloudMemory>;

function entryText(entry: unknown): string | null {
  if (typeof entry === 'string') return entry.trim() === '' ? null : entry;
  if (!isObject(entry)) return null;
  for (const member of [entry.content, entry.summary]) if (typeof member === 'string' && member.trim() !== '') return member;
  return null;
}

export function bootstrapContext(result: unknown): BootstrapContext {
  const reply = isObject(result) ? result : {};
  const byTypeSource = [reply.memories_by_type, reply.memoriesByType].find(isObject);
  const memoriesByType: Record<string, unknown> = byTypeSource ?? {};
  const listed: { type: string; content: string; raw: unknown }[] = [];
  if (byTypeSource !== undefined) {
    for (const [type, list] of Object.entries(byTypeSource))
      if (Array.isArray(list))
        for (const entry of list.slice(0, 200)) {
          const content = entryText(entry);
          if (content !== null) listed.push({ type, content, raw: entry });
        }
  } else if (Array.isArray(reply.memories)) {
    for (const entry of reply.memories.slice(0, 200)) {
      const content = entryText(entry);
      const type = isObject(entry) && typeof entry.memory_type === 'string' ? entry.memory_type : 'memory';
      if (content !== null) listed.push({ type, content, raw: entry });
    }
  }
  const given = [reply.prompt, reply.assembled_prompt].find((value) => typeof value === 'string' && value.trim() !== '') as string | undefined;
  const text = given ?? listed.map((entry) => `- [${entry.type}] ${entry.content}`).join('\n');
  const total = [reply.total_memories, reply.totalMemories].find((value) => typeof value === 'number' && Number.isFinite(value)) as number | undefined;
  const used = listed.flatMap((entry) => {
    const memory = typeof entry.raw === 'string' ? { type: entry.type, summary: entry.content } : normalise(entry.raw, entry.type);
    return memory === null ? [] : [memory];
  });
  return {
    prompt: text === '' ? '' : `## Relevant memories\n${text}`,
    totalMemories: total ?? listed.length,
    source: typeof reply.source === 'string' && reply.source !== '' ? reply.source : kMemoryPublisher,
    memoriesByType,
    messageMemory: { used },
  };
}

function normalise(raw: unknown, type: string): MemoryEntry | null {
  return normaliseMemories([raw], type)[0] ?? null;
}
