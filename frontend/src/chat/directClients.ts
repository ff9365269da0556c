// The page's own clients for chat models, used where the page talks to a model without the
// backend orchestrator: Tavro Models and private models through the vendor fetch, Anthropic and
// OpenAI through the shell's allow-listed HTTP client. Keys and tokens are never logged.
import { findProvider, kBuiltInModels, tavroModelId, type ModelEntry } from '../providers/catalog';
import { withModelRetry } from './modelRetry';
import { readSseJson } from '../api/sse';
import {
  contentText,
  noteBalance,
  postTavroCompletion,
  readTavroResponse,
  unwrapTavroEnvelope,
  type TavroCompletionDeps,
} from '../providers/tavroCompletions';

export const kAnthropicApi = 'https://api.anthropic.com';
export const kOpenAiApi = 'https://api.openai.com';
const kOAuthRefreshWindowMs = 300_000;

export interface ChatRequestMessage {
  role: string;
  content: unknown;
}

export interface ChatRequest {
  messages: ChatRequestMessage[];
  model: string;
  stream: boolean;
  maxTokens?: number;
  tools?: unknown[];
  tool_choice?: unknown;
  provider?: { sort: string };
}

export interface SelectedContextForRequest {
  file?: string;
  range?: { startLine: number; endLine: number };
  content: string;
}

interface OAuthCredentials {
  accessToken: string;
  refreshToken?: string;
  expiresAt?: number;
  tokenType?: string;
  scope?: string;
  validatedAt?: number;
}

export interface DirectClientDeps {
  tavro: TavroCompletionDeps;
  // The shell's HTTP client (outside hosts on its allow-list).
  httpFetch: (input: string, init?: RequestInit) => Promise<Response>;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  requireProfileId: () => string;
  activeProvider: () => string;
  hasTavroToken: () => Promise<boolean>;
  tavroCatalog: () => Promise<ModelEntry[]>;
  privateModels: {
    listAvailable: () => Promise<ModelEntry[]>;
    sendPrivateChat: (input: { model: string; messages: unknown[]; tools?: unknown[] }) => Promise<{ content: string }>;
  };
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
  log?: (message: string, ...details: unknown[]) => void;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

async function jsonOrNull(response: Response): Promise<unknown> {
  try {
    return (await response.json()) as unknown;
  } catch {
    return null;
  }
}

function errorMessageOf(answer: unknown): string | null {
  return isRecord(answer) && isRecord(answer.error) && typeof answer.error.message === 'string' ? answer.error.message : null;
}

// Anthropic takes the system text apart and images as its own blocks.
function anthropicBody(request: ChatRequest): Record<string, unknown> {
  let system: string | undefined;
  const messages: ChatRequestMessage[] = [];
  for (const message of request.messages) {
    if (message.role === 'system' && system === undefined) {
      system = Array.isArray(message.content)
        ? message.content.map((part) => (isRecord(part) && typeof part.text === 'string' ? part.text : '')).join('\n')
        : String(message.content ?? '');
      continue;
    }
    const content = Array.isArray(message.content)
      ? message.content.map((part) => {
          if (!isRecord(part) || part.type !== 'image_url' || !isRecord(part.image_url)) return part;
          const url = String(part.image_url.url ?? '');
          const data = /^data:([^;,]+);base64,(.*)$/s.exec(url);
          return data
            ? { type: 'image', source: { type: 'base64', media_type: data[1], data: data[2] } }
            : { type: 'image', source: { type: 'url', url } };
        })
      : message.content;
    messages.push({ role: message.role, content });
  }
  return {
    model: request.model,
    messages,
    max_tokens: request.maxTokens ?? 4_096,
    ...(system !== undefined ? { system } : {}),
    ...(request.stream ? { stream: true } : {}),
  };
}

const kOpenAiNames: Record<string, string> = {
  'gpt-4o': 'GPT-4o',
  'gpt-4o-mini': 'GPT-4o Mini',
  'gpt-4-turbo': 'GPT-4 Turbo',
  'gpt-4-turbo-preview': 'GPT-4 Turbo Preview',
  'gpt-4': 'GPT-4',
  'gpt-3.5-turbo': 'GPT-3.5 Turbo',
  o1: 'o1',
  'o1-mini': 'o1 Mini',
  'o1-preview': 'o1 Preview',
};
const kOpenAiWindows: Record<string, number> = { 'gpt-4': 8_192, 'gpt-3.5-turbo': 16_385, o1: 200_000 };
const kOpenAiOrder = ['gpt-4o', 'gpt-4o-mini', 'o1', 'o1-mini', 'gpt-4-turbo'];

export function openAiModelList(ids: string[]): ModelEntry[] {
  const chat = ids.filter(
    (id) =>
      (id.includes('gpt') || id.startsWith('o1') || id.includes('turbo')) &&
      !['instruct', 'vision', 'audio', 'realtime'].some((word) => id.includes(word)),
  );
  const rank = (id: string) => {
    const index = kOpenAiOrder.findIndex((key) => id.includes(key));
    return index < 0 ? kOpenAiOrder.length : index;
  };
  return chat
    .map((id, position) => ({ id, position }))
    .sort((a, b) => rank(a.id) - rank(b.id) || a.position - b.position)
    .map(({ id }) => ({ id, name: kOpenAiNames[id] ?? id, contextWindow: kOpenAiWindows[id] ?? 128_000 }));
}

export function buildChatRequest(
  prompt: string,
  model: string,
  selectedContext?: SelectedContextForRequest,
  history: { role: string; content: string }[] = [],
  providerSort?: string,
): ChatRequest {
  const messages: ChatRequestMessage[] = [];
  if (selectedContext && selectedContext.content.trim() !== '') {
    const where = [
      selectedContext.file ? ` from ${selectedContext.file}` : '',
      selectedContext.range ? ` lines ${selectedContext.range.startLine}-${selectedContext.range.endLine}` : '',
    ].join('');
    messages.push({
      role: 'system',
      content: `The user selected the following context${where}. Use it when responding.\n\n<context>\n${selectedContext.content}\n</context>`,
    });
  }
  for (const entry of history) if (entry.role === 'user' || entry.role === 'assistant') messages.push({ role: entry.role, content: entry.content });
  messages.push({ role: 'user', content: prompt });
  return { messages, model, stream: false, ...(providerSort ? { provider: { sort: providerSort } } : {}) };
}

export function createDirectClients(deps: DirectClientDeps) {
  const now = deps.now ?? Date.now;
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));

  const credential = async (providerId: string): Promise<{ kind: 'bearer' | 'key'; value: string }> => {
    const provider = findProvider(providerId);
    const profileId = deps.requireProfileId();
    if (provider?.auth === 'oauth' && provider.oauth) {
      const stored = await deps.invoke<unknown>('get_oauth_credentials', { profileId, provider: providerId });
      let credentials: OAuthCredentials | null = null;
      try {
        const parsed: unknown = typeof stored === 'string' ? JSON.parse(stored) : stored;
        if (isRecord(parsed) && typeof parsed.accessToken === 'string') credentials = parsed as unknown as OAuthCredentials;
      } catch {
        credentials = null;
      }
      if (credentials === null) throw new Error(`OAuth credentials not found for ${providerId}. Please sign in again.`);
      if (credentials.refreshToken && (credentials.expiresAt ?? 0) - now() < kOAuthRefreshWindowMs) {
        try {
          const response = await deps.httpFetch(provider.oauth.tokenUrl, {
            method: 'POST',
            headers: { 'content-type': 'application/x-www-form-urlencoded' },
            body: new URLSearchParams({
              grant_type: 'refresh_token',
              refresh_token: credentials.refreshToken,
              client_id: provider.oauth.clientId,
            }).toString(),
          });
          if (!response.ok) throw new Error(`token endpoint answered ${response.status}`);
          const fresh = (await response.json()) as Record<string, unknown>;
          credentials = {
            ...credentials,
            accessToken: String(fresh.access_token),
            ...(typeof fresh.refresh_token === 'string' ? { refreshToken: fresh.refresh_token } : {}),
            ...(typeof fresh.expires_in === 'number' ? { expiresAt: now() + fresh.expires_in * 1_000 } : {}),
          };
          await deps.invoke('store_oauth_credentials', { profileId, provider: providerId, credentials: JSON.stringify(credentials) });
        } catch (error) {
          log('Token refresh failed, attempting with existing token:', error instanceof Error ? error.message : 'refresh error');
        }
      }
      return { kind: 'bearer', value: credentials.accessToken };
    }
    const key = await deps.invoke<unknown>('get_provider_key', { profileId, provider: providerId }).catch(() => null);
    if (typeof key !== 'string' || key === '') {
      throw new Error(`No API key configured for ${providerId}. Please add your API key in Settings > AI Providers.`);
    }
    return { kind: 'key', value: key };
  };

  // ---- Tavro Models

  const tavroBody = (request: ChatRequest, stream: boolean) => ({
    model: tavroModelId(request.model),
    messages: request.messages,
    stream,
    ...(stream ? {} : { tools: request.tools, tool_choice: request.tool_choice }),
    ...(request.provider ? { provider: request.provider } : {}),
  });

  const sendTavro = async (request: ChatRequest): Promise<string> => {
    const response = await postTavroCompletion(deps.tavro, tavroBody(request, false));
    const answer = await readTavroResponse(deps.tavro, response);
    const { body } = unwrapTavroEnvelope(answer);
    const choice = isRecord(body) && Array.isArray(body.choices) && isRecord(body.choices[0]) ? body.choices[0] : null;
    const fromMessage = choice && isRecord(choice.message) ? contentText(choice.message.content) : null;
    if (fromMessage !== null) return fromMessage;
    const fromDelta = choice && isRecord(choice.delta) ? contentText(choice.delta.content) : null;
    if (fromDelta !== null) return fromDelta;
    if (isRecord(body) && typeof body.content === 'string') return body.content;
    return JSON.stringify(answer);
  };

  async function* streamTavro(request: ChatRequest): AsyncGenerator<string, void> {
    const response = await postTavroCompletion(deps.tavro, tavroBody(request, true));
    if (!response.ok) {
      const text = await response.text();
      log('[Tavro Stream Error]', { status: response.status, body: text, model: request.model });
      noteBalance(deps.tavro, response.status, text);
      throw new Error(`Tavro streaming failed: ${response.status} - ${text}`);
    }
    for await (const event of readSseJson(response.body)) {
      const { body } = unwrapTavroEnvelope(event);
      let piece: unknown = isRecord(body) && isRecord(body.delta) ? body.delta.content : null;
      if (typeof piece !== 'string' && isRecord(body) && Array.isArray(body.choices) && isRecord(body.choices[0])) {
        const delta = body.choices[0].delta;
        piece = isRecord(delta) ? delta.content : null;
      }
      if (typeof piece === 'string' && piece !== '') yield piece;
    }
  }

  // ---- Anthropic

  const anthropicHeaders = async (providerId: string): Promise<Record<string, string>> => {
    const auth = await credential(providerId);
    return {
      'content-type': 'application/json',
      'anthropic-version': '2023-06-01',
      ...(auth.kind === 'key' ? { 'x-api-key': auth.value } : { authorization: `Bearer ${auth.value}` }),
    };
  };

  const sendAnthropic = async (request: ChatRequest): Promise<string> => {
    const response = await deps.httpFetch(`${kAnthropicApi}/v1/messages`, {
      method: 'POST',
      headers: await anthropicHeaders('anthropic'),
      body: JSON.stringify(anthropicBody({ ...request, stream: false })),
    });
    const answer = await jsonOrNull(response);
    if (!response.ok) throw new Error(errorMessageOf(answer) ?? `Anthropic API error: ${response.status}`);
    const blocks = isRecord(answer) && Array.isArray(answer.content) ? answer.content : [];
    const block = blocks.find((b) => isRecord(b) && b.type === 'text');
    return isRecord(block) && typeof block.text === 'string' ? block.text : '';
  };

  async function* streamAnthropic(request: ChatRequest): AsyncGenerator<string, void> {
    const response = await deps.httpFetch(`${kAnthropicApi}/v1/messages`, {
      method: 'POST',
      headers: await anthropicHeaders('anthropic'),
      body: JSON.stringify(anthropicBody({ ...request, stream: true })),
    });
    if (!response.ok) {
      const answer = await jsonOrNull(response);
      throw new Error(errorMessageOf(answer) ?? `Anthropic streaming failed: ${response.status}`);
    }
    for await (const event of readSseJson(response.body)) {
      if (!isRecord(event)) continue;
      if (event.type === 'message_stop') return;
      if (event.type === 'content_block_delta' && isRecord(event.delta) && typeof event.delta.text === 'string') yield event.delta.text;
    }
  }

  // ---- OpenAI

  const openAiHeaders = async (): Promise<Record<string, string>> => {
    const auth = await credential('openai');
    return { 'content-type': 'application/json', authorization: `Bearer ${auth.value}` };
  };

  const sendOpenAi = async (request: ChatRequest): Promise<string> => {
    const response = await deps.httpFetch(`${kOpenAiApi}/v1/chat/completions`, {
      method: 'POST',
      headers: await openAiHeaders(),
      body: JSON.stringify({ model: request.model, messages: request.messages, max_tokens: request.maxTokens }),
    });
    const answer = await jsonOrNull(response);
    if (!response.ok) throw new Error(errorMessageOf(answer) ?? `OpenAI API error: ${response.status}`);
    const choice = isRecord(answer) && Array.isArray(answer.choices) ? answer.choices[0] : null;
    return isRecord(choice) && isRecord(choice.message) ? (contentText(choice.message.content) ?? '') : '';
  };

  async function* streamOpenAi(request: ChatRequest): AsyncGenerator<string, void> {
    const response = await deps.httpFetch(`${kOpenAiApi}/v1/chat/completions`, {
      method: 'POST',
      headers: await openAiHeaders(),
      body: JSON.stringify({ model: request.model, messages: request.messages, max_tokens: request.maxTokens, stream: true }),
    });
    if (!response.ok) {
      const answer = await jsonOrNull(response);
      throw new Error(errorMessageOf(answer) ?? `OpenAI streaming failed: ${response.status}`);
    }
    for await (const event of readSseJson(response.body)) {
      const choice = isRecord(event) && Array.isArray(event.choices) ? event.choices[0] : null;
      const piece = isRecord(choice) && isRecord(choice.delta) ? choice.delta.content : null;
      if (typeof piece === 'string' && piece !== '') yield piece;
    }
  }

  // ---- dispatch

  const sendProviderMessage = async (provider: string, request: ChatRequest): Promise<string> => {
    switch (provider) {
      case 'tavro':
        return sendTavro(request);
      case 'tavro-private':
        return (await deps.privateModels.sendPrivateChat({ model: request.model, messages: request.messages, ...(request.tools ? { tools: request.tools } : {}) })).content;
      case 'anthropic':
        return sendAnthropic(request);
      case 'openai':
        return sendOpenAi(request);
      default:
        throw new Error(`Unknown provider: ${provider}`);
    }
  };

  async function* streamProviderMessage(provider: string, request: ChatRequest): AsyncGenerator<string, void> {
    switch (provider) {
      case 'tavro':
        yield* streamTavro(request);
        return;
      case 'tavro-private': {
        const text = await sendProviderMessage(provider, request);
        if (text !== '') yield text;
        return;
      }
      case 'anthropic':
        yield* streamAnthropic(request);
        return;
      case 'openai':
        yield* streamOpenAi(request);
        return;
      default:
        throw new Error(`Unknown provider: ${provider}`);
    }
  }

  const openAiModels = async (): Promise<ModelEntry[]> => {
    try {
      const response = await deps.httpFetch(`${kOpenAiApi}/v1/models`, { method: 'GET', headers: await openAiHeaders() });
      if (!response.ok) return kBuiltInModels.openai ?? [];
      const answer = await jsonOrNull(response);
      const ids = isRecord(answer) && Array.isArray(answer.data) ? answer.data.flatMap((m) => (isRecord(m) && typeof m.id === 'string' ? [m.id] : [])) : [];
      const list = openAiModelList(ids);
      return list.length > 0 ? list : (kBuiltInModels.openai ?? []);
    } catch {
      return kBuiltInModels.openai ?? [];
    }
  };

  return {
    sendProviderMessage,
    streamProviderMessage,
    streamActiveProviderMessage: (request: ChatRequest) => streamProviderMessage(deps.activeProvider(), request),
    buildChatRequest,
    async validateProviderKey(provider: string, key: string): Promise<boolean> {
      try {
        switch (provider) {
          case 'tavro':
            return await deps.hasTavroToken();
          case 'tavro-private':
            return true;
          case 'anthropic': {
            const response = await deps.httpFetch(`${kAnthropicApi}/v1/messages`, {
              method: 'POST',
              headers: { 'content-type': 'application/json', 'anthropic-version': '2023-06-01', 'x-api-key': key },
              body: JSON.stringify({ model: 'claude-3-haiku-20240307', max_tokens: 1, messages: [{ role: 'user', content: 'Hi' }] }),
            });
            return response.ok || response.status === 400;
          }
          case 'openai': {
            const response = await deps.httpFetch(`${kOpenAiApi}/v1/models`, { method: 'GET', headers: { authorization: `Bearer ${key}` } });
            return response.ok;
          }
          default:
            return false;
        }
      } catch {
        return false;
      }
    },
    async listModels(provider: string): Promise<ModelEntry[]> {
      switch (provider) {
        case 'tavro':
          return deps.tavroCatalog();
        case 'tavro-private':
          return deps.privateModels.listAvailable();
        case 'openai':
          return openAiModels();
        default:
          return kBuiltInModels[provider] ?? [];
      }
    },
    sendChatWithRetry(
      prompt: string,
      model: string,
      provider: string,
      selectedContext?: SelectedContextForRequest,
      onRetry?: (attempt: number) => void,
      history?: { role: string; content: string }[],
      providerSort?: string,
    ): Promise<string> {
      const request = buildChatRequest(prompt, model, selectedContext, history, provider === 'tavro' ? providerSort : undefined);
      return withModelRetry(() => sendProviderMessage(provider, request), {
        ...(deps.sleep ? { sleep: deps.sleep } : {}),
        exhaustedText: 'Chat request failed',
        onRetry: (attempt) => onRetry?.(attempt),
      });
    },
  };
}

export type DirectClients = ReturnType<typeof createDirectClients>;
