// The open project's code index, filled from the page: the backend finds, fingerprints and chunks
// the files and stores and searches the vectors, and the page embeds the chunks in between. Every
// command here is answered on the window's thread, so each call is about one file: one
// `index_chunks` per file, never the project at once.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { batchTexts, estimateEmbeddingCostUsd, type EmbeddingEntry } from './embeddings';

export const kNoProjectText = 'No project open';
export const kWatchDebounceMs = 1_000;
const kIndexedFilesPrefix = 'tavro:codeIndexFiles:';

export interface DiscoveredFile {
  path: string;
  relative_path: string;
  language: string;
  size: number;
  hash: string;
}

interface FileChunk {
  start_line: number;
  end_line: number;
  content: string;
  chunk_type: string;
  symbol_name: string | null;
}

export interface IndexStats {
  total_chunks: number;
  total_files: number;
  last_indexed: number | null;
}

export type IndexPhase = 'idle' | 'discovering' | 'estimating' | 'estimated' | 'indexing' | 'complete' | 'cancelled';

export interface IndexProgress {
  phase: IndexPhase;
  totalFiles: number;
  processedFiles: number;
  totalChunks: number;
  processedChunks: number;
  currentFile: string | null;
  estimatedTokens: number;
}

export interface IndexEstimate {
  files: number;
  chunks: number;
  tokens: number;
  costUsd: number;
}

export interface CodeIndexState {
  projectPath: string | null;
  // null while unknown, 'absent' when the project has no index file yet.
  status: IndexStats | 'absent' | null;
  progress: IndexProgress;
  estimate: IndexEstimate | null;
  // The files the last run could not index, with the reason, by relative path.
  failures: { file: string; message: string }[];
  error: string | null;
}

export interface CodeIndexDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  embedTexts: (texts: string[]) => Promise<EmbeddingEntry[]>;
  indexingEnabled: () => boolean;
  // Why the backend cannot store vectors, when it cannot.
  vectorSearchUnavailable: () => string | null;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  listen?: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  debounceMs?: number;
  warn?: (message: string, error?: unknown) => void;
}

const kIdleProgress: IndexProgress = {
  phase: 'idle',
  totalFiles: 0,
  processedFiles: 0,
  totalChunks: 0,
  processedChunks: 0,
  currentFile: null,
  estimatedTokens: 0,
};

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return 'unknown error';
}

function statsOf(value: unknown): IndexStats {
  const record = isRecord(value) ? value : {};
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    total_chunks: count(record.total_chunks),
    total_files: count(record.total_files),
    last_indexed: typeof record.last_indexed === 'number' ? record.last_indexed : null,
  };
}

function filesOf(value: unknown): DiscoveredFile[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (f): f is DiscoveredFile =>
      isRecord(f) &&
      typeof f.path === 'string' &&
      typeof f.relative_path === 'string' &&
      typeof f.language === 'string' &&
      typeof f.size === 'number' &&
      typeof f.hash === 'string',
  );
}

function chunksOf(value: unknown): FileChunk[] {
  const chunks = isRecord(value) && Array.isArray(value.chunks) ? value.chunks : [];
  return chunks.filter(
    (c): c is FileChunk =>
      isRecord(c) && typeof c.start_line === 'number' && typeof c.end_line === 'number' && typeof c.content === 'string' && typeof c.chunk_type === 'string',
  );
}

// A file's failure as the user reads it: the backend's own sentence, but never a service's raw
// status and body (the log has those).
function failureText(error: unknown): string {
  const text = messageOf(error);
  if (/^Embedding publisher (API|upstream) error/.test(text)) return 'The embedding service did not answer; the file is tried again next time.';
  if (text === 'Not authenticated - please log in') return 'Sign in to index the project.';
  return text;
}

// Stops a run at its next step: the project switched, or the user cancelled.
class RunEnded extends Error {}

export function createCodeIndex(deps: CodeIndexDeps) {
  const warn = deps.warn ?? ((message: string, error?: unknown) => console.warn(message, error));
  const store: StoreApi<CodeIndexState> = createStore<CodeIndexState>()(() => ({
    projectPath: null,
    status: null,
    progress: kIdleProgress,
    estimate: null,
    failures: [],
    error: null,
  }));
  const set = (patch: Partial<CodeIndexState>) => store.setState(patch);
  const setProgress = (patch: Partial<IndexProgress>) => store.setState((s) => ({ progress: { ...s.progress, ...patch } }));

  // Every project switch starts a new generation; a run writes only while its own is current.
  let generation = 0;
  let cancelled = false;
  let running: Promise<void> | null = null;
  let again = false;
  let discovered: DiscoveredFile[] = [];
  // The project the run under way works, if any.
  let runningPath: string | null = null;
  // Why the backend's index answers it cannot store vectors, from its last status.
  let vectorReason: string | null = null;
  const noteVectors = (value: unknown) => {
    vectorReason = isRecord(value) && typeof value.vectorSearch === 'string' && value.vectorSearch !== '' ? value.vectorSearch : null;
    return value;
  };

  const indexedKey = (projectPath: string) => kIndexedFilesPrefix + projectPath;
  const readIndexed = (projectPath: string): string[] => {
    try {
      const parsed: unknown = JSON.parse(deps.storage.getItem(indexedKey(projectPath)) ?? '[]');
      return Array.isArray(parsed) ? parsed.filter((p): p is string => typeof p === 'string') : [];
    } catch {
      return [];
    }
  };

  const refreshStatus = async (projectPath: string, mine: number) => {
    let status: IndexStats | 'absent' = 'absent';
    try {
      if ((await deps.invoke<unknown>('has_project_index', { projectPath })) === true)
        status = statsOf(noteVectors(await deps.invoke<unknown>('get_index_status', { projectPath })));
    } catch (error) {
      warn('[CodeIndex] Reading the index status failed:', error);
    }
    if (mine === generation) set({ status });
    syncWatch();
  };

  // ---- the watch ----
  let watched: string | null = null;
  let unlisten: (() => void) | null = null;
  let listening: Promise<void> | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const wantedWatch = () => {
    const { projectPath, status } = store.getState();
    return projectPath !== null && status !== null && status !== 'absent' && deps.indexingEnabled() ? projectPath : null;
  };
  const onChanged = (payload: unknown) => {
    if (watched === null || !isRecord(payload) || !Array.isArray(payload.paths)) return;
    const kind = typeof payload.kind === 'string' ? payload.kind : '';
    if (kind.startsWith('Access(') && kind !== 'Access(Close(Write))') return;
    const relevant = payload.paths.some(
      (p) => typeof p === 'string' && !/[\\/](\.git|node_modules|target|dist|build)[\\/]/.test(p.slice(watched!.length)),
    );
    if (!relevant) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void api.reindex();
    }, deps.debounceMs ?? kWatchDebounceMs);
  };
  const syncWatch = () => {
    const wanted = wantedWatch();
    if (wanted === watched) return;
    const previous = watched;
    watched = wanted;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (wanted === null) {
      if (previous !== null) void deps.invoke('stop_watching').catch((error: unknown) => warn('[CodeIndex] Stopping the folder watch failed:', error));
      return;
    }
    if (deps.listen !== undefined && unlisten === null && listening === null)
      listening = deps
        .listen('file-changed', (event) => onChanged(event.payload))
        .then((stop) => {
          unlisten = stop;
        })
        .catch((error: unknown) => warn('[CodeIndex] Listening for file changes failed:', error))
        .finally(() => {
          listening = null;
        });
    void deps.invoke('start_watching', { path: wanted }).catch((error: unknown) => {
      warn('[CodeIndex] Watching the project folder failed:', error);
      if (watched === wanted) watched = null;
    });
  };

  // ---- one file ----
  const indexFile = async (projectPath: string, file: DiscoveredFile, live: () => void): Promise<number> => {
    const stale = await deps.invoke<unknown>('file_needs_reindex', { projectPath, filePath: file.relative_path, fileHash: file.hash });
    if (stale === false) return 0;
    live();
    const chunks = chunksOf(await deps.invoke<unknown>('chunk_file', { file }));
    live();
    // The vectors first: a failed embed leaves the old chunks, and the file stale.
    const embeddings: number[][] = [];
    for (const batch of batchTexts(chunks, (c) => c.content)) {
      const answer = await deps.embedTexts(batch.map((c) => c.content));
      live();
      if (answer.length !== batch.length) throw new Error('The embedding publisher returned fewer vectors than it was sent texts');
      for (const entry of answer) {
        if (!Array.isArray(entry.embedding)) throw new Error('The embedding publisher returned an entry without a vector');
        embeddings.push(entry.embedding);
      }
    }
    await deps.invoke('delete_file_index', { projectPath, filePath: file.relative_path });
    if (chunks.length === 0) return 0;
    live();
    try {
      await deps.invoke('index_chunks', {
        projectPath,
        chunks: chunks.map((chunk, i) => ({
          file_path: file.relative_path,
          start_line: chunk.start_line,
          end_line: chunk.end_line,
          content: chunk.content,
          chunk_type: chunk.chunk_type,
          symbol_name: chunk.symbol_name ?? null,
          language: file.language,
          file_hash: file.hash,
          embedding: embeddings[i],
        })),
      });
    } catch (error) {
      // The chunks stored before the failure carry the new hash: without them the file stays stale.
      await deps.invoke('delete_file_index', { projectPath, filePath: file.relative_path }).catch(() => undefined);
      throw error;
    }
    return chunks.length;
  };

  const run = async (projectPath: string, files: DiscoveredFile[]) => {
    runningPath = projectPath;
    // A switch away ends the run at its next step (a view that shows the same project again
    // meanwhile does not); a cancel only before the next file.
    const current = () => {
      if (store.getState().projectPath !== projectPath) throw new RunEnded();
    };
    const live = () => {
      current();
      if (cancelled) throw new RunEnded();
    };
    const failures: { file: string; message: string }[] = [];
    set({ failures, error: null });
    setProgress({ phase: 'indexing', totalFiles: files.length, processedFiles: 0, processedChunks: 0, currentFile: null });
    try {
      live();
      set({ status: statsOf(noteVectors(await deps.invoke<unknown>('init_project_index', { projectPath }))) });
      // Without vector search no text is sent for embedding.
      const blocked = unavailable();
      if (blocked !== null) {
        set({ error: blocked });
        setProgress({ phase: 'idle', currentFile: null });
        return;
      }
      // Files the last run indexed that discovery no longer finds lose their chunks.
      const present = new Set(files.map((f) => f.relative_path));
      const kept: string[] = [];
      for (const old of readIndexed(projectPath)) {
        if (present.has(old)) continue;
        live();
        try {
          await deps.invoke('delete_file_index', { projectPath, filePath: old });
        } catch (error) {
          warn(`[CodeIndex] Removing ${old} from the index failed:`, error);
          kept.push(old);
        }
      }
      live();
      deps.storage.setItem(indexedKey(projectPath), JSON.stringify([...present, ...kept]));
      for (const file of files) {
        live();
        setProgress({ currentFile: file.relative_path });
        try {
          const stored = await indexFile(projectPath, file, current);
          setProgress({ processedChunks: store.getState().progress.processedChunks + stored });
        } catch (error) {
          if (error instanceof RunEnded) throw error;
          failures.push({ file: file.relative_path, message: failureText(error) });
          set({ failures: [...failures] });
          warn(`[CodeIndex] Indexing ${file.relative_path} failed:`, error);
        }
        setProgress({ processedFiles: store.getState().progress.processedFiles + 1 });
      }
      setProgress({ phase: 'complete', currentFile: null });
    } catch (error) {
      if (store.getState().projectPath !== projectPath) return;
      if (error instanceof RunEnded) setProgress({ phase: 'cancelled', currentFile: null });
      else set({ error: `Indexing failed: ${messageOf(error)}`, progress: { ...store.getState().progress, phase: 'idle', currentFile: null } });
    }
    runningPath = null;
    if (store.getState().projectPath === projectPath) await refreshStatus(projectPath, generation);
  };

  // Runs one pass at a time; a change seen during a pass asks for one more after it.
  const serial = (work: () => Promise<void>) => {
    if (running !== null) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await work();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };

  const unavailable = (): string | null => {
    const reason = deps.vectorSearchUnavailable() ?? vectorReason;
    return reason === null ? null : `Code indexing is unavailable: ${reason}`;
  };

  const api = {
    store,
    get: () => store.getState(),
    // The open project changed (or closed): its status is read, and the watch follows.
    async open(projectPath: string | null) {
      if (projectPath === store.getState().projectPath) return;
      generation += 1;
      cancelled = false;
      discovered = [];
      // Shown again while its run goes on, the project keeps that run's progress.
      const keep = projectPath !== null && projectPath === runningPath;
      set({ projectPath, status: null, estimate: null, error: null, ...(keep ? {} : { progress: kIdleProgress, failures: [] }) });
      syncWatch();
      if (projectPath !== null) await refreshStatus(projectPath, generation);
    },
    // "Start Indexing": discovery and the estimate, before anything is written.
    async prepare() {
      const { projectPath } = store.getState();
      if (projectPath === null) {
        set({ error: kNoProjectText });
        return;
      }
      const blocked = unavailable();
      if (blocked !== null) {
        set({ error: blocked });
        return;
      }
      const mine = generation;
      set({ error: null, estimate: null, failures: [] });
      setProgress({ ...kIdleProgress, phase: 'discovering' });
      try {
        const files = filesOf(await deps.invoke<unknown>('discover_project_files', { projectPath }));
        if (mine !== generation) return;
        setProgress({ phase: 'estimating', totalFiles: files.length });
        const answer = await deps.invoke<unknown>('estimate_indexing', { files });
        if (mine !== generation) return;
        const [chunks, tokens] = Array.isArray(answer) ? answer.map((v) => (typeof v === 'number' ? v : 0)) : [0, 0];
        discovered = files;
        // The cost counts requests: ~4 characters a token, as the backend's estimate does.
        const estimate = { files: files.length, chunks: chunks ?? 0, tokens: tokens ?? 0, costUsd: estimateEmbeddingCostUsd(chunks ?? 0, (tokens ?? 0) * 4) };
        set({ estimate });
        setProgress({ phase: 'estimated', totalChunks: estimate.chunks, estimatedTokens: estimate.tokens });
      } catch (error) {
        if (mine !== generation) return;
        set({ error: `Indexing could not start: ${messageOf(error)}` });
        setProgress({ phase: 'idle' });
      }
    },
    // The user proceeds after the estimate.
    proceed(): Promise<void> {
      const { projectPath, estimate } = store.getState();
      if (projectPath === null) {
        set({ error: kNoProjectText });
        return Promise.resolve();
      }
      if (estimate === null) return Promise.resolve();
      cancelled = false;
      const files = discovered;
      set({ estimate: null });
      return serial(() => run(projectPath, files));
    },
    // Stops before the next file; what was stored stays.
    cancel() {
      const { phase } = store.getState().progress;
      if (phase === 'estimated') {
        set({ estimate: null });
        setProgress({ phase: 'idle' });
        return;
      }
      cancelled = true;
    },
    // A change in the watched folder: found again, and only the stale files re-embedded.
    reindex(): Promise<void> {
      const { projectPath, status } = store.getState();
      if (projectPath === null || status === null || status === 'absent' || !deps.indexingEnabled() || unavailable() !== null) return Promise.resolve();
      return serial(async () => {
        if (store.getState().projectPath !== projectPath) return;
        cancelled = false;
        const files = filesOf(await deps.invoke<unknown>('discover_project_files', { projectPath }).catch(() => []));
        if (store.getState().projectPath !== projectPath) return;
        await run(projectPath, files);
      });
    },
    // The setting changed: the watch starts or stops with it.
    settingChanged: () => syncWatch(),
    stop() {
      generation += 1;
      set({ projectPath: null, status: null });
      syncWatch();
      unlisten?.();
      unlisten = null;
    },
  };
  return api;
}

export type CodeIndex = ReturnType<typeof createCodeIndex>;
