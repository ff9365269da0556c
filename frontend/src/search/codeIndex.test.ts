import { describe, expect, it, vi } from 'vitest';
import { createCodeIndex, kNoProjectText, type DiscoveredFile } from './codeIndex';

interface Row {
  projectPath: string;
  file_path: string;
  file_hash: string;
  content: string;
}

// The backend's index commands over rows in memory, with the same length rule and partial-store
// behaviour; files are {relative path: text}, a text of null is unreadable.
function backend(given: Record<string, string | null>) {
  const files = { ...given };
  const rows: Row[] = [];
  const indexes = new Set<string>();
  const calls: string[] = [];
  let hold: Promise<void> | null = null;
  const discovered = (): DiscoveredFile[] =>
    Object.entries(files).map(([relative, text]) => ({ path: `/p/${relative}`, relative_path: relative, language: 'typescript', size: text?.length ?? 0, hash: `h:${text}` }));
  const chunksOf = (text: string) => text.split('\n\n').map((content, i) => ({ start_line: i + 1, end_line: i + 1, content, chunk_type: 'block', symbol_name: null }));
  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push(command);
    const project = String(args.projectPath ?? '');
    const answer = (): unknown => {
      switch (command) {
        case 'discover_project_files':
          return discovered();
        case 'estimate_indexing':
          return [(args.files as DiscoveredFile[]).reduce((n, f) => n + (files[f.relative_path] ? chunksOf(files[f.relative_path]!).length : 0), 0), 100];
        case 'has_project_index':
          return indexes.has(project);
        case 'init_project_index':
        case 'get_index_status': {
          if (command === 'init_project_index') indexes.add(project);
          else if (!indexes.has(project)) throw `Invalid path: ${project}.db`;
          const mine = rows.filter((r) => r.projectPath === project);
          return { total_chunks: mine.length, total_files: new Set(mine.map((r) => r.file_path)).size, last_indexed: mine.length > 0 ? 5 : null };
        }
        case 'file_needs_reindex': {
          const row = rows.find((r) => r.projectPath === project && r.file_path === args.filePath);
          return row === undefined || row.file_hash !== args.fileHash;
        }
        case 'chunk_file': {
          const file = args.file as DiscoveredFile;
          const text = files[file.relative_path];
          if (text == null) throw `Failed to read file ${file.path}: Permission denied (os error 13)`;
          return { file, chunks: chunksOf(text) };
        }
        case 'delete_file_index': {
          const before = rows.length;
          for (let i = rows.length - 1; i >= 0; i -= 1) if (rows[i]!.projectPath === project && rows[i]!.file_path === args.filePath) rows.splice(i, 1);
          return before - rows.length;
        }
        case 'index_chunks': {
          if (!indexes.has(project)) throw `Invalid path: ${project}.db`;
          return (args.chunks as { file_path: string; file_hash: string; content: string; embedding: number[] }[]).map((chunk, i) => {
            if (chunk.embedding.length !== 1536) throw `Embedding dimension mismatch for ${chunk.file_path}: expected 1536, got ${chunk.embedding.length}`;
            rows.push({ projectPath: project, file_path: chunk.file_path, file_hash: chunk.file_hash, content: chunk.content });
            return i;
          });
        }
        case 'start_watching':
        case 'stop_watching':
          return null;
        default:
          throw new Error(`unexpected ${command}`);
      }
    };
    if (command === 'chunk_file' && hold !== null) await hold;
    return answer() as T;
  };
  return { invoke, rows, calls, files, holdChunking: (p: Promise<void>) => (hold = p), indexes };
}

function setup(files: Record<string, string | null>, over: { embed?: (texts: string[]) => number[][] } = {}) {
  const b = backend(files);
  const embedded: string[][] = [];
  const storage = new Map<string, string>();
  const index = createCodeIndex({
    invoke: b.invoke,
    embedTexts: async (texts) => {
      embedded.push(texts);
      return (over.embed ?? ((t) => t.map(() => new Array(1536).fill(0.1))))(texts).map((embedding) => ({ embedding }));
    },
    indexingEnabled: () => true,
    vectorSearchUnavailable: () => null,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    warn: () => undefined,
  });
  const runAll = async () => {
    await index.prepare();
    await index.proceed();
  };
  return { ...b, embedded, index, runAll };
}

const kFiles = { 'a.ts': 'one\n\ntwo', 'b.ts': 'three' };

describe('the code index from the page', () => {
  it('reads the status on open: absent, then present with its counts', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    expect(s.index.get().status).toBe('absent');
    expect(s.calls).toEqual(['has_project_index']);
    s.indexes.add('/p');
    await s.index.open(null);
    await s.index.open('/p');
    expect(s.index.get().status).toEqual({ total_chunks: 0, total_files: 0, last_indexed: null });
  });

  it('shows the estimate before anything is written', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.index.prepare();
    expect(s.index.get().estimate).toMatchObject({ files: 2, chunks: 3, tokens: 100 });
    expect(s.index.get().progress.phase).toBe('estimated');
    expect(s.calls.filter((c) => ['init_project_index', 'index_chunks', 'delete_file_index'].includes(c))).toEqual([]);
    expect(s.embedded).toEqual([]);
  });

  it('stores each file once, with one index_chunks call a file', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.runAll();
    expect(s.rows.map((r) => [r.file_path, r.content])).toEqual([
      ['a.ts', 'one'],
      ['a.ts', 'two'],
      ['b.ts', 'three'],
    ]);
    expect(s.calls.filter((c) => c === 'index_chunks')).toHaveLength(2);
    expect(s.index.get().status).toMatchObject({ total_chunks: 3, total_files: 2 });
    expect(s.index.get().progress).toMatchObject({ phase: 'complete', processedFiles: 2, processedChunks: 3 });
  });

  it('a second run with one file changed re-embeds that file only', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.runAll();
    s.embedded.length = 0;
    s.files['b.ts'] = 'three, changed';
    await s.runAll();
    expect(s.embedded).toEqual([['three, changed']]);
    expect(s.rows.filter((r) => r.file_path === 'b.ts').map((r) => r.content)).toEqual(['three, changed']);
    expect(s.rows).toHaveLength(3);
  });

  it('a removed file loses its chunks', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.runAll();
    delete s.files['a.ts'];
    await s.runAll();
    expect(s.rows.map((r) => r.file_path)).toEqual(['b.ts']);
  });

  it('a failed embed leaves its file stale, and the run goes on', async () => {
    const s = setup(kFiles, {
      embed: (texts) => {
        if (texts.includes('three')) throw new Error('Embedding publisher API error: 500 - boom');
        return texts.map(() => new Array(1536).fill(0));
      },
    });
    await s.index.open('/p');
    await s.runAll();
    expect(s.index.get().failures).toEqual([{ file: 'b.ts', message: 'The embedding service did not answer; the file is tried again next time.' }]);
    expect(s.rows.map((r) => r.file_path)).toEqual(['a.ts', 'a.ts']);
    expect(await s.invoke('file_needs_reindex', { projectPath: '/p', filePath: 'b.ts', fileHash: 'h:three' })).toBe(true);
  });

  it('a 1535-value vector fails that file with the backend message and stores none of it', async () => {
    const s = setup({ 'a.ts': 'one\n\ntwo\n\nbad', 'b.ts': 'three' }, { embed: (texts) => texts.map((t) => new Array(t === 'bad' ? 1535 : 1536).fill(0)) });
    await s.index.open('/p');
    await s.runAll();
    expect(s.index.get().failures).toEqual([{ file: 'a.ts', message: 'Embedding dimension mismatch for a.ts: expected 1536, got 1535' }]);
    expect(s.rows.map((r) => r.file_path)).toEqual(['b.ts']);
    expect(await s.invoke('file_needs_reindex', { projectPath: '/p', filePath: 'a.ts', fileHash: 'h:one\n\ntwo\n\nbad' })).toBe(true);
  });

  it('an unreadable file is skipped and named', async () => {
    const s = setup({ 'a.ts': null, 'b.ts': 'three' });
    await s.index.open('/p');
    await s.runAll();
    expect(s.index.get().failures).toEqual([{ file: 'a.ts', message: 'Failed to read file /p/a.ts: Permission denied (os error 13)' }]);
    expect(s.rows.map((r) => r.file_path)).toEqual(['b.ts']);
  });

  it('a project switch mid-run writes nothing into the new index', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.index.prepare();
    let release: () => void = () => undefined;
    s.holdChunking(new Promise((resolve) => (release = resolve)));
    const running = s.index.proceed();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await s.index.open('/q');
    release();
    await running;
    expect(s.rows.filter((r) => r.projectPath === '/q')).toEqual([]);
    // Nor anything further into the old one once the switch happened.
    expect(s.rows.filter((r) => r.projectPath === '/p')).toEqual([]);
    expect(s.index.get().projectPath).toBe('/q');
  });

  it('goes on when the view shows another project for a moment and then this one again', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.index.prepare();
    let release: () => void = () => undefined;
    s.holdChunking(new Promise((resolve) => (release = resolve)));
    const running = s.index.proceed();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await s.index.open('/q');
    await s.index.open('/p');
    release();
    await running;
    expect(s.rows.map((r) => r.file_path)).toEqual(['a.ts', 'a.ts', 'b.ts']);
    expect(s.index.get().progress.phase).toBe('complete');
  });

  it('cancel stops before the next file', async () => {
    const s = setup(kFiles);
    await s.index.open('/p');
    await s.index.prepare();
    let release: () => void = () => undefined;
    s.holdChunking(new Promise((resolve) => (release = resolve)));
    const running = s.index.proceed();
    await new Promise((resolve) => setTimeout(resolve, 0));
    s.index.cancel();
    release();
    await running;
    expect(s.rows.map((r) => r.file_path)).toEqual(['a.ts', 'a.ts']);
    expect(s.index.get().progress.phase).toBe('cancelled');
  });

  it('gives "No project open" without a root, and sends nothing without vector search', async () => {
    const s = setup(kFiles);
    await s.index.prepare();
    expect(s.index.get().error).toBe(kNoProjectText);
    const b = backend(kFiles);
    const embedded: string[] = [];
    const blocked = createCodeIndex({
      invoke: b.invoke,
      embedTexts: async (texts) => (embedded.push(...texts), []),
      indexingEnabled: () => true,
      vectorSearchUnavailable: () => 'the vector extension is not built',
      storage: { getItem: () => null, setItem: () => undefined },
      warn: () => undefined,
    });
    await blocked.open('/p');
    await blocked.prepare();
    expect(blocked.get().error).toBe('Code indexing is unavailable: the vector extension is not built');
    expect(b.calls).toEqual(['has_project_index']);
    expect(embedded).toEqual([]);
  });

  it("stops before any embedding when the index's own status says it cannot store vectors", async () => {
    const s = setup(kFiles);
    const invoke = s.invoke;
    const answered = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      const answer = await invoke<unknown>(command, args);
      return (command === 'init_project_index' ? { ...(answer as object), vectorSearch: 'sqlite-vec is not loaded' } : answer) as T;
    };
    const index = createCodeIndex({
      invoke: answered,
      embedTexts: async (texts) => (s.embedded.push(texts), []),
      indexingEnabled: () => true,
      vectorSearchUnavailable: () => null,
      storage: { getItem: () => null, setItem: () => undefined },
      warn: () => undefined,
    });
    await index.open('/p');
    await index.prepare();
    await index.proceed();
    expect(index.get().error).toBe('Code indexing is unavailable: sqlite-vec is not loaded');
    expect(s.embedded).toEqual([]);
    expect(s.rows).toEqual([]);
  });

  it('watches the root while an index exists and the setting is on; a change re-indexes it, a switch stops the watch', async () => {
    const b = backend(kFiles);
    const watchCalls: unknown[] = [];
    const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (command === 'start_watching' || command === 'stop_watching') watchCalls.push([command, args.path ?? null]);
      return b.invoke<T>(command, args);
    };
    let handler: ((event: { payload: unknown }) => void) | null = null;
    let enabled = true;
    const index = createCodeIndex({
      invoke,
      embedTexts: async (texts) => texts.map(() => ({ embedding: new Array(1536).fill(0) })),
      indexingEnabled: () => enabled,
      vectorSearchUnavailable: () => null,
      storage: { getItem: () => null, setItem: () => undefined },
      listen: async (_event, h) => {
        handler = h;
        return () => (handler = null);
      },
      debounceMs: 0,
      warn: () => undefined,
    });
    await index.open('/p');
    expect(watchCalls).toEqual([]);
    await index.prepare();
    await index.proceed();
    expect(watchCalls).toEqual([['start_watching', '/p']]);
    b.files['b.ts'] = 'three, edited outside';
    handler!({ payload: { paths: ['/p/.git/index'], kind: 'Modify(Data(Content))' } });
    handler!({ payload: { paths: ['/p/b.ts'], kind: 'Modify(Data(Content))' } });
    await vi.waitFor(() => expect(b.rows.map((r) => r.content)).toContain('three, edited outside'));
    enabled = false;
    index.settingChanged();
    expect(watchCalls.at(-1)).toEqual(['stop_watching', null]);
    enabled = true;
    index.settingChanged();
    expect(watchCalls.at(-1)).toEqual(['start_watching', '/p']);
    await index.open('/q');
    expect(watchCalls.at(-1)).toEqual(['stop_watching', null]);
  });
});
