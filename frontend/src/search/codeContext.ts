// The project code most like the prompt, as a markdown block for the tool loop's system prompt.
export const kMaxCodeDistance = 0.8;

export interface CodeSearchHit {
  chunk: {
    file_path: string;
    start_line: number;
    end_line: number;
    symbol_name?: string | null;
    chunk_type?: string | null;
    language?: string | null;
    content: string;
  };
  distance: number;
}

export interface CodeContextDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  indexingEnabled: () => boolean;
  embedText: (text: string) => Promise<number[]>;
  // Why the backend cannot search vectors, when it cannot; null while it can.
  vectorSearchUnavailable?: () => string | null;
  warn?: (message: string, error?: unknown) => void;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null;

// A hit the backend sent damaged (no chunk, no numeric distance, no text) is left out.
export function readCodeHits(value: unknown): CodeSearchHit[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (hit): hit is CodeSearchHit =>
      isRecord(hit) &&
      typeof hit.distance === 'number' &&
      Number.isFinite(hit.distance) &&
      isRecord(hit.chunk) &&
      typeof hit.chunk.file_path === 'string' &&
      typeof hit.chunk.content === 'string',
  );
}

export function codeContextBlock(hits: CodeSearchHit[]): string | null {
  const kept = readCodeHits(hits).filter((hit) => hit.distance < kMaxCodeDistance);
  if (kept.length === 0) return null;
  let block = '\n\n## Relevant Codebase Context\n\nThe following code from the project may be relevant to the user\'s request:\n\n';
  for (const { chunk, distance } of kept) {
    const symbol = chunk.symbol_name ? ` (${chunk.chunk_type ?? ''}: ${chunk.symbol_name})` : '';
    block += `### ${chunk.file_path}:${chunk.start_line}-${chunk.end_line}${symbol} [${Math.round((1 - distance) * 100)}% relevant]\n\n`;
    block += `\`\`\`${chunk.language ?? ''}\n${chunk.content}\n\`\`\`\n\n`;
  }
  return block;
}

export async function retrieveCodeContext(deps: CodeContextDeps, projectRoot: string | null, prompt: string): Promise<string | null> {
  if (!deps.indexingEnabled() || !projectRoot) return null;
  // Without the backend's vector search no text is sent for embedding.
  if (deps.vectorSearchUnavailable?.()) return null;
  try {
    const queryEmbedding = await deps.embedText(prompt);
    const hits = await deps.invoke<unknown>('search_codebase', { projectPath: projectRoot, queryEmbedding, limit: 5 });
    return codeContextBlock(readCodeHits(hits));
  } catch (error) {
    (deps.warn ?? ((m: string, e?: unknown) => console.warn(m, e)))('[Context Retrieval] Failed to retrieve code context:', error);
    return null;
  }
}
