// Embeddings through the vendor's embeddings publisher. The backend stores and searches vectors
// but does not compute them, so the page embeds texts and hands the vectors over.
import { vendorHeaders, type VendorDeps } from '../providers/models';
import { readPublisherReply } from '../core/envelope';

export const kEmbeddingModel = 'text-embedding-3-small';
export const kMaxBatchTexts = 500;
export const kMaxBatchChars = 150_000;
export const kNotAuthenticatedText = 'Not authenticated - please log in';

// Batches of at most 500 texts and 150,000 characters; a longer text forms a batch by itself.
export function batchTexts<T>(items: T[], textOf: (item: T) => string): T[][] {
  const batches: T[][] = [];
  let current: T[] = [];
  let chars = 0;
  for (const item of items) {
    const length = textOf(item).length;
    if (current.length > 0 && (current.length >= kMaxBatchTexts || chars + length > kMaxBatchChars)) {
      batches.push(current);
      current = [];
      chars = 0;
    }
    current.push(item);
    chars += length;
  }
  if (current.length > 0) batches.push(current);
  return batches;
}

export function estimateEmbeddingCostUsd(texts: number, chars: number): number {
  return Math.max(Math.ceil(texts / kMaxBatchTexts), Math.ceil(chars / kMaxBatchChars)) * 0.001;
}

export interface EmbeddingEntry {
  embedding: number[];
  [key: string]: unknown;
}

export function createEmbeddingsClient(deps: VendorDeps) {
  const embedTexts = async (texts: string[]): Promise<EmbeddingEntry[]> => {
    const url = `${deps.apiBase}/publishers/openai-embeddings/embeddings`;
    let headers: Record<string, string>;
    try {
      headers = await vendorHeaders(deps, url, true);
    } catch {
      throw new Error(kNotAuthenticatedText);
    }
    const response = await deps.fetch(url, {
      method: 'POST',
      headers,
      body: JSON.stringify({ input: texts, model: kEmbeddingModel }),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`Embedding publisher API error: ${response.status} - ${text}`);
    let answer: unknown = null;
    try {
      answer = JSON.parse(text) as unknown;
    } catch {
      answer = null;
    }
    const reply = readPublisherReply(answer);
    if (reply.status !== null && reply.status !== 200) throw new Error(`Embedding publisher upstream error: ${reply.status}`);
    // {data: […]} alone reads as a data envelope: its list is the body.
    const body = reply.body;
    if (Array.isArray(body)) return body as EmbeddingEntry[];
    const data = typeof body === 'object' && body !== null ? (body as { data?: unknown }).data : undefined;
    return Array.isArray(data) ? (data as EmbeddingEntry[]) : [];
  };
  return {
    embedTexts,
    async embedText(text: string): Promise<number[]> {
      const [first] = await embedTexts([text]);
      if (first === undefined || !Array.isArray(first.embedding)) throw new Error('Embedding publisher returned no embedding');
      return first.embedding;
    },
  };
}

export type EmbeddingsClient = ReturnType<typeof createEmbeddingsClient>;
