// The vendor's document reader for the agent composer: a document attached to a prompt is sent
// as Base64 and comes back as its text, which goes into the prompt ahead of the typed message.
import { readPublisherReply, unwrapData } from '../core/envelope';

export const kDocReaderPath = '/publishers/tavro-docreader/process';
export const kDocReaderSignInText = 'Document processing requires a Tavro account. Sign in to continue.';
export const kDocReaderBalanceText = 'Insufficient VezarEvezu balance. Add funds to process documents.';

export interface DocumentReaderDeps {
  apiBase: string;
  fetch: (url: string, init?: RequestInit) => Promise<Response>;
  // True when the backend carries the request with the profile's own credentials.
  isProxied: (url: string) => boolean;
  getToken: (profileId: string | null) => Promise<string | null>;
  activeProfileId: () => string | null;
  // The shown balance, from a refusal for want of funds.
  noteBalance?: (availableBalanceAtomic: string) => void;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const nonEmpty = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);

function partText(part: unknown): string | null {
  if (typeof part === 'string') return nonEmpty(part);
  if (isRecord(part)) return nonEmpty(part.text) ?? nonEmpty(part.content);
  return null;
}

const joined = (parts: unknown[]): string | null => {
  const texts = parts.map(partText).filter((text): text is string => text !== null);
  return texts.length === 0 ? null : texts.join('\n\n');
};

// The first non-empty of the payload's text, content (text, {text|content} or a list) and pages.
export function documentText(payload: unknown): string | null {
  if (!isRecord(payload)) return nonEmpty(payload);
  const text = nonEmpty(payload.text);
  if (text !== null) return text;
  const content = Array.isArray(payload.content) ? joined(payload.content) : partText(payload.content);
  if (content !== null) return content;
  return Array.isArray(payload.pages) ? joined(payload.pages) : null;
}

function balanceOf(body: unknown): string | null {
  let value: unknown = body;
  if (typeof body === 'string') {
    try {
      value = JSON.parse(body) as unknown;
    } catch {
      return /"?availableBalanceAtomic"?\s*:\s*"?(\d+)/.exec(body)?.[1] ?? null;
    }
  }
  const record = isRecord(value) ? value : null;
  const found = record?.availableBalanceAtomic ?? (isRecord(record?.error) ? record.error.availableBalanceAtomic : undefined);
  return typeof found === 'string' || typeof found === 'number' ? String(found) : null;
}

function serviceMessage(body: unknown): string | null {
  if (!isRecord(body)) return nonEmpty(body);
  return nonEmpty(body.message) ?? nonEmpty(body.error) ?? (isRecord(body.error) ? nonEmpty(body.error.message) : null);
}

export function createDocumentReader(deps: DocumentReaderDeps) {
  const refuseForFunds = (body: unknown): never => {
    const balance = balanceOf(body);
    if (balance !== null) deps.noteBalance?.(balance);
    throw new Error(kDocReaderBalanceText);
  };

  return async function readDocument(document: { name: string; base64: string }): Promise<string> {
    const url = `${deps.apiBase}${kDocReaderPath}`;
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (!deps.isProxied(url)) {
      const token = await deps.getToken(deps.activeProfileId()).catch(() => null);
      if (token === null) throw new Error(kDocReaderSignInText);
      headers.Authorization = `Bearer ${token}`;
    }
    const response = await deps.fetch(url, { method: 'POST', headers, body: JSON.stringify({ file: document.base64 }) });
    const text = await response.text();
    if (response.status === 402) refuseForFunds(text);
    if (response.status === 401) throw new Error(kDocReaderSignInText);
    if (!response.ok) throw new Error(`DocReader error ${response.status}: ${text}`);
    let answer: unknown = text;
    try {
      answer = JSON.parse(text) as unknown;
    } catch {
      // A plain text answer is the document's text.
    }
    const reply = readPublisherReply(unwrapData(answer));
    if (reply.status !== null && reply.status >= 400) {
      if (reply.status === 402) refuseForFunds(reply.body);
      if (reply.status === 401) throw new Error(kDocReaderSignInText);
      const message = serviceMessage(reply.body);
      throw new Error(
        message === null ? `DocReader service failed (${reply.status}). Try again later.` : `DocReader service failed (${reply.status}): ${message}`,
      );
    }
    const read = documentText(reply.body);
    if (read === null) throw new Error(`DocReader returned no content for ${document.name}`);
    return read;
  };
}

export type ReadDocument = ReturnType<typeof createDocumentReader>;
