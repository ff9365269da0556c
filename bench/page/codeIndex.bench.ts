// Indexing a 2,000-chunk project (200 files of 10 chunks) from the page, each command's arguments
// serialised as the bridge sends them, against the same 200 index_chunks calls with the vectors
// already made: the page's own cost (staleness checks, chunk reads, batching, the calls) as a ratio.
import { describe } from 'vitest';
import { bench } from './bench';
import { createCodeIndex, type DiscoveredFile } from '../../frontend/src/search/codeIndex';

const kFiles = 200;
const kChunksPerFile = 10;
const vector = Array.from({ length: 1536 }, (_, i) => (i % 17) / 17);
const files: DiscoveredFile[] = Array.from({ length: kFiles }, (_, i) => ({
  path: `/bench/project/src/module_${i}.ts`,
  relative_path: `src/module_${i}.ts`,
  language: 'typescript',
  size: 4_000,
  hash: `hash${i}`,
}));
const chunksOf = (file: DiscoveredFile) =>
  Array.from({ length: kChunksPerFile }, (_, c) => ({
    start_line: c * 20 + 1,
    end_line: c * 20 + 20,
    content: `export function ${file.relative_path.replace(/\W/g, '_')}_${c}(value: number): number {\n  return value * ${c};\n}\n`.repeat(4),
    chunk_type: 'function',
    symbol_name: `fn_${c}`,
  }));
const chunked = new Map(files.map((file) => [file.path, { file, chunks: chunksOf(file) }]));

// The bridge's cost of a call is its JSON; the backend's answer is immediate.
const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
  JSON.stringify(args);
  switch (command) {
    case 'has_project_index':
      return true as T;
    case 'get_index_status':
    case 'init_project_index':
      return { total_chunks: 0, total_files: 0, last_indexed: null, vectorSearch: null } as T;
    case 'discover_project_files':
      return files as T;
    case 'estimate_indexing':
      return [kFiles * kChunksPerFile, 400_000] as T;
    case 'file_needs_reindex':
      return true as T;
    case 'chunk_file':
      return structuredClone(chunked.get((args.file as DiscoveredFile).path)) as T;
    default:
      return null as T;
  }
};

const prebuilt = files.map((file) =>
  chunksOf(file).map((chunk) => ({ ...chunk, file_path: file.relative_path, language: file.language, file_hash: file.hash, embedding: vector })),
);

describe('indexing a 2,000-chunk project', () => {
  bench('the same index_chunks calls without embedding', async () => {
    for (const chunks of prebuilt) await invoke('index_chunks', { projectPath: '/bench/project', chunks });
  });

  bench('indexing it from the page', async () => {
    const index = createCodeIndex({
      invoke,
      embedTexts: async (texts) => texts.map(() => ({ embedding: vector })),
      indexingEnabled: () => false,
      vectorSearchUnavailable: () => null,
      storage: { getItem: () => null, setItem: () => undefined },
      warn: () => undefined,
    });
    await index.open('/bench/project');
    await index.prepare();
    await index.proceed();
  });
});
