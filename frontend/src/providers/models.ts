// The model catalogs the vendor serves: the public Tavro Models list (one cache for the page)
// and the organization's private models (one cache per profile, falling back to the policy's
// list when the catalog cannot be read).
import { readPublisherReply } from '../core/envelope';
import type { ModelEntry } from './catalog';
import { policyOf, privateModelsAttested, type PrivateChatPolicy } from './policy';

export const kCatalogTtlMs = 300_000;
export const kCatalogTimeoutMs = 15_000;
export const kNotAuthenticated = 'Not authenticated with Tavro';

export interface VendorDeps {
  apiBase: string;
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  // Proxied requests get the profile's token from the backend; the others need the caller's.
  isProxied: (url: string) => boolean;
  getToken: (profileId: string | null) => Promise<string | null>;
  now?: () => number;
}

export async function vendorHeaders(
  deps: VendorDeps,
  url: string,
  withBody: boolean,
  profileId: string | null = null,
): Promise<Record<string, string>> {
  const headers: Record<string, string> = {};
  if (withBody) headers['content-type'] = 'application/json';
  if (!deps.isProxied(url)) {
    const token = await deps.getToken(profileId);
    if (!token) throw new Error(kNotAuthenticated);
    headers.authorization = `Bearer ${token}`;
  }
  return headers;
}

async function jsonOf(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return text === '' ? null : (JSON.parse(text) as unknown);
  } catch {
    return text;
  }
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// The list inside a catalog answer: the publisher envelope's body, then its data envelope.
function catalogList(answer: unknown): unknown {
  const body = readPublisherReply(answer).body;
  return isRecord(body) && 'data' in body ? body.data : body;
}

export async function fetchTavroModelCatalog(deps: VendorDeps): Promise<ModelEntry[]> {
  const url = `${deps.apiBase}/publishers/tavro-models/models`;
  const response = await deps.fetch(url, {
    method: 'GET',
    headers: await vendorHeaders(deps, url, false),
    signal: AbortSignal.timeout(kCatalogTimeoutMs),
  });
  if (!response.ok) throw new Error(`Tavro model catalog failed: ${response.status}`);
  const list = catalogList(await jsonOf(response));
  if (!Array.isArray(list) || list.length === 0) throw new Error('Tavro model catalog returned no models');
  const models = (list as unknown[]).flatMap((entry): ModelEntry[] => {
    if (!isRecord(entry) || typeof entry.id !== 'string') return [];
    if (entry.id.trim().toLowerCase().endsWith(':batch')) return [];
    return [
      {
        id: entry.id,
        name: typeof entry.name === 'string' && entry.name !== '' ? entry.name : entry.id,
        contextWindow: typeof entry.context_length === 'number' ? entry.context_length : 128_000,
      },
    ];
  });
  if (models.length === 0) throw new Error('Tavro model catalog returned no chat models');
  return models;
}

export function createTavroModelCatalog(deps: VendorDeps) {
  const now = deps.now ?? Date.now;
  let cached: { models: ModelEntry[]; at: number } | null = null;
  let inFlight: Promise<ModelEntry[]> | null = null;
  return {
    fetch: () => fetchTavroModelCatalog(deps),
    load(): Promise<ModelEntry[]> {
      if (cached !== null && now() - cached.at < kCatalogTtlMs) return Promise.resolve(cached.models);
      inFlight ??= fetchTavroModelCatalog(deps)
        .then((models) => {
          if (models.length === 0) throw new Error('Tavro model catalog returned no models');
          cached = { models, at: now() };
          return models;
        })
        .finally(() => {
          inFlight = null;
        });
      return inFlight;
    },
  };
}

function trimmedIds(values: unknown[]): string[] {
  return values.flatMap((value) => (typeof value === 'string' && value.trim() !== '' ? [value.trim()] : []));
}

// The organization's own choice of models, used when the private catalog cannot be read.
export function policyModelList(policy: PrivateChatPolicy | null): ModelEntry[] {
  if (policy === null) return [];
  const ids = Array.isArray(policy.ordered_model_ids)
    ? trimmedIds(policy.ordered_model_ids)
    : trimmedIds([policy.model_id, ...(Array.isArray(policy.fallback_models) ? policy.fallback_models : [])]);
  const seen = new Set<string>();
  const unique = ids.filter((id) => {
    const key = id.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return unique.map((id, index) => ({
    id,
    name: id,
    contextWindow: 0,
    description: index === 0 ? 'Organization default' : 'Organization fallback',
  }));
}

function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  if (isRecord(error)) {
    for (const key of ['message', 'detail', 'error'])
      if (typeof error[key] === 'string' && error[key] !== '') return error[key] as string;
  }
  return 'unknown error';
}

export interface PrivateModelsDeps extends VendorDeps {
  activeProfileId: () => string | null;
  requireProfileId: () => string;
  policy: () => unknown;
}

const kScopedProfile = 'x-tavro-scoped-profile';

export function createPrivateModelsService(deps: PrivateModelsDeps) {
  const now = deps.now ?? Date.now;
  const cache = new Map<string, { models: ModelEntry[]; at: number; degraded: boolean }>();
  const base = `${deps.apiBase}/publishers/tavro-private-models`;

  const request = async (path: string, init: RequestInit, profileId: string | undefined, withBody: boolean) => {
    const url = `${base}${path}`;
    const headers = await vendorHeaders(deps, url, withBody, profileId ?? null);
    if (profileId !== undefined) headers[kScopedProfile] = profileId;
    const response = await deps.fetch(url, { ...init, headers });
    const answer = await jsonOf(response);
    if (!response.ok) {
      const reply = readPublisherReply(answer).body;
      throw isRecord(reply) ? reply : new Error(`HTTP ${response.status}`);
    }
    return answer;
  };

  const degradedList = (profileId: string): ModelEntry[] | null => {
    if (profileId !== deps.activeProfileId()) return null;
    const list = policyModelList(policyOf(deps.policy()));
    if (list.length === 0) return null;
    cache.set(profileId, { models: list, at: now(), degraded: true });
    return list;
  };

  const load = async (profile: string, profileId: string | undefined): Promise<ModelEntry[]> => {
    let answer: unknown;
    try {
      answer = await request('/models', { method: 'GET' }, profileId, false);
    } catch (error) {
      const fallback = degradedList(profile);
      if (fallback !== null) return fallback;
      throw new Error(`Failed to load private models: ${errorMessage(error)}`);
    }
    const list = catalogList(answer);
    const models = (Array.isArray(list) ? (list as unknown[]) : []).flatMap((entry): ModelEntry[] => {
      if (!isRecord(entry) || typeof entry.id !== 'string') return [];
      const display = typeof entry.display_name === 'string' ? entry.display_name.trim() : '';
      return [
        {
          id: entry.id,
          name: display || entry.id,
          contextWindow: 0,
          description: entry.recommended === true ? 'Recommended' : 'Private model',
        },
      ];
    });
    if (models.length === 0) {
      const fallback = degradedList(profile);
      if (fallback !== null) return fallback;
    }
    if (profileId !== undefined || deps.activeProfileId() === profile)
      cache.set(profile, { models, at: now(), degraded: false });
    return models;
  };
  // One request a profile at a time: callers that ask while it runs share its answer, so a second
  // request cannot land after the first and replace a degraded list with another answer.
  const inFlight = new Map<string, Promise<ModelEntry[]>>();

  return {
    listAvailable(force = false, profileId?: string): Promise<ModelEntry[]> {
      const profile = profileId ?? deps.requireProfileId();
      const hit = cache.get(profile);
      if (!force && hit !== undefined && now() - hit.at < kCatalogTtlMs) return Promise.resolve(hit.models);
      const key = `${profile}\n${profileId === undefined ? 'active' : 'scoped'}`;
      const running = inFlight.get(key);
      if (running !== undefined) return running;
      const loading = load(profile, profileId).finally(() => inFlight.delete(key));
      inFlight.set(key, loading);
      return loading;
    },
    isDegraded: (profileId?: string) => cache.get(profileId ?? deps.activeProfileId() ?? '')?.degraded === true,
    clearCache: (profileId?: string) => {
      if (profileId === undefined) cache.clear();
      else cache.delete(profileId);
    },
    attested: () => privateModelsAttested(policyOf(deps.policy())),
    async sendPrivateChat(input: {
      model: string;
      messages: unknown[];
      tools?: unknown[];
      owningProfileId?: string;
    }): Promise<{
      content: string;
      toolCalls: { id: string; function: { name: string; arguments: string } }[];
      billing: { cost: number | null; asset_symbol: string | null; payment_source: string | null };
    }> {
      let answer: unknown;
      try {
        answer = await request(
          '/chat/completions',
          {
            method: 'POST',
            body: JSON.stringify({ model: input.model, messages: input.messages, stream: false, tools: input.tools }),
          },
          input.owningProfileId,
          true,
        );
      } catch (error) {
        const message = errorMessage(error);
        throw new Error(message === 'unknown error' ? 'Private chat request failed' : message);
      }
      if (answer === null || answer === undefined) throw new Error('Private chat request returned no response');
      const reply = readPublisherReply(answer);
      const body = isRecord(reply.body) ? reply.body : {};
      const choice = Array.isArray(body.choices) && isRecord(body.choices[0]) ? body.choices[0] : {};
      const message = isRecord(choice.message) ? choice.message : {};
      const content =
        typeof message.content === 'string'
          ? message.content
          : Array.isArray(message.content)
            ? (message.content as unknown[])
                .flatMap((part) => (isRecord(part) && typeof part.text === 'string' ? [part.text] : []))
                .join('')
            : '';
      const toolCalls = (Array.isArray(message.tool_calls) ? (message.tool_calls as unknown[]) : []).flatMap((call) => {
        if (!isRecord(call) || typeof call.id !== 'string' || !isRecord(call.function)) return [];
        const { name, arguments: args } = call.function;
        if (typeof name !== 'string' || typeof args !== 'string') return [];
        return [{ id: call.id, function: { name, arguments: args } }];
      });
      return {
        content,
        toolCalls,
        billing: { cost: reply.cost, asset_symbol: reply.assetSymbol, payment_source: reply.paymentSource },
      };
    },
  };
}

export type PrivateModelsService = ReturnType<typeof createPrivateModelsService>;
