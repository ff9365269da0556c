// The publisher catalog client: the vendor's publisher listing mapped into catalog entries, and
// the profile's account connections the toolset screens colour publishers by.
import type { PricedPublisher } from './pricing';

export type CatalogFetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface McpDiscovery {
  last_attempt_at: string | null;
  last_success_at: string | null;
  error: string | null;
}

export interface CatalogPublisher extends PricedPublisher {
  id: string;
  slug: string;
  name: string;
  resource_name: string;
  resource_description: string;
  description: string;
  logo_url: string | null;
  total_transactions: number;
  unique_agents_served: number;
  categories: string[];
  capabilities: string[];
  endpoints: unknown[];
  api_url: string | null;
  mcp_endpoint: string | null;
  mcp_discovery: McpDiscovery | null;
  is_verified: boolean;
  is_active: boolean;
  oauth_provider_id: string | null;
  // Whether each user must connect their own account before the publisher's tools run.
  requires_user_oauth?: boolean;
  // Headers a caller may pass through to the publisher (a bring-your-own key).
  allowed_passthrough_headers?: string[];
}

export interface OAuthConnection {
  id: string;
  provider_slug: string;
  // The provider's id; a publisher names its provider by id ("oauth_provider_id").
  provider_id?: string;
  is_valid: boolean;
  is_default?: boolean;
}

export interface CatalogOptions {
  fetch: CatalogFetch;
  apiBase: string;
  // Scopes the listing to a profile (the bridge's profile), when set.
  scopedProfileId?: () => string | null;
}

const kPageSize = 100;
const kScopedProfileHeader = 'x-tavro-scoped-profile';

type Json = Record<string, unknown>;

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

function priceOf(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

// Terminal escapes and control or invisible formatting characters become blanks.
// eslint-disable-next-line no-control-regex
const kEscapes = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)?|\u001b[@-_]/g;
const kInvisible = /[\p{Cc}\p{Cf}\u2028\u2029]/gu;

export function cleanDiscoveryError(value: string): string {
  return value.replace(kEscapes, ' ').replace(kInvisible, ' ').replace(/\s+/g, ' ').trim().slice(0, 500);
}

function discoveryOf(value: unknown): McpDiscovery | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const record = value as Json;
  const error = text(record['error']);
  const cleaned = error === null ? null : cleanDiscoveryError(error);
  return {
    last_attempt_at: text(record['last_attempt_at']),
    last_success_at: text(record['last_success_at']),
    error: cleaned === '' ? null : cleaned,
  };
}

function publisherType(raw: Json): CatalogPublisher['publisher_type'] {
  if (raw['publisher_category'] === 'database') return 'database';
  if (raw['integration_type'] === 'mcp') return 'mcp';
  if (raw['publisher_category'] === 'compute') return 'compute';
  return 'api';
}

function firstNonEmpty(...lists: string[][]): string[] {
  return lists.find((list) => list.length > 0) ?? [];
}

export function mapPublisher(raw: Json, apiBase: string): CatalogPublisher {
  const pricing = Array.isArray(raw['pricing']) && typeof raw['pricing'][0] === 'object' && raw['pricing'][0] !== null
    ? (raw['pricing'][0] as Json)
    : {};
  const logo = text(raw['logo_url']);
  const billing = raw['billing_model'];
  const resourceDescription = text(raw['resource_description']) ?? '';
  const capabilities = strings(raw['capabilities']);
  return {
    id: text(raw['id']) ?? '',
    slug: text(raw['slug']) ?? '',
    name: text(raw['name']) ?? '',
    resource_name: text(raw['resource_name']) ?? '',
    resource_description: resourceDescription,
    description: resourceDescription || text(raw['description']) || '',
    logo_url: logo !== null && logo.startsWith('/') ? `${apiBase}${logo}` : logo,
    publisher_type: publisherType(raw),
    billing_model: billing === 'x402_per_request' || billing === 'prepaid_credits' ? billing : null,
    price_per_call: priceOf(pricing['price_per_call']),
    base_price_per_1000_rows: priceOf(pricing['base_price_per_1000_rows']),
    price_per_execution: priceOf(pricing['price_per_execution']),
    total_transactions: typeof raw['total_queries'] === 'number' ? raw['total_queries'] : 0,
    unique_agents_served: typeof raw['unique_agents_served'] === 'number' ? raw['unique_agents_served'] : 0,
    categories: firstNonEmpty(strings(raw['categories']), capabilities, strings(raw['use_cases'])),
    capabilities,
    endpoints: Array.isArray(raw['endpoints']) ? raw['endpoints'] : [],
    api_url: text(raw['api_url']),
    mcp_endpoint: text(raw['mcp_endpoint']),
    mcp_discovery: discoveryOf(raw['mcp_discovery']),
    is_verified: raw['is_verified'] === true,
    is_active: raw['is_active'] !== false,
    oauth_provider_id: text(raw['oauth_provider_id']),
    requires_user_oauth: raw['requires_user_oauth'] === true,
    allowed_passthrough_headers: strings(raw['allowed_passthrough_headers']),
  };
}

// The detail of a failure: the error's message, an error object's message, detail or error
// text, the HTTP status, else "unknown error".
export function failureDetail(error: unknown): string {
  if (error instanceof Error && error.message !== '') return error.message;
  if (typeof error === 'object' && error !== null) {
    const record = error as Json;
    for (const name of ['message', 'detail', 'error']) {
      const value = text(record[name]);
      if (value !== null && value !== '') return value;
    }
    if (typeof record['status'] === 'number') return `HTTP ${record['status']}`;
  }
  return 'unknown error';
}

class HttpFailure extends Error {
  constructor(readonly status: number, readonly body: unknown) {
    super('');
  }
}

function bodyDetail(failure: HttpFailure): string {
  const body = failure.body;
  if (typeof body === 'object' && body !== null) {
    const nested = (body as Json)['error'];
    const fromBody = failureDetail(typeof nested === 'object' && nested !== null ? nested : body);
    if (fromBody !== 'unknown error') return fromBody;
  }
  return `HTTP ${failure.status}`;
}

function detailOf(error: unknown): string {
  return error instanceof HttpFailure ? bodyDetail(error) : failureDetail(error);
}

export interface PublisherCatalog {
  list: () => Promise<CatalogPublisher[]>;
  get: (slug: string) => Promise<CatalogPublisher>;
  search: (query: string) => Promise<CatalogPublisher[]>;
  suggest: (query: string) => Promise<CatalogPublisher[]>;
  listByCategory: (category: string) => Promise<CatalogPublisher[]>;
  connections: () => Promise<OAuthConnection[]>;
}

export function createPublisherCatalog(options: CatalogOptions): PublisherCatalog {
  const headers = (): Record<string, string> => {
    const profile = options.scopedProfileId?.() ?? null;
    return profile === null ? {} : { [kScopedProfileHeader]: profile };
  };
  const getJson = async (path: string): Promise<unknown> => {
    const response = await options.fetch(`${options.apiBase}${path}`, { headers: headers() });
    const body: unknown = await response.json().catch(() => null);
    if (!response.ok) throw new HttpFailure(response.status, body);
    return body;
  };
  const unwrap = (body: unknown): unknown =>
    typeof body === 'object' && body !== null && !Array.isArray(body) && 'data' in body ? (body as Json)['data'] : body;

  // Every page, entries kept by slug; a page that adds nothing while more are announced is a
  // vendor fault that would otherwise loop for ever.
  const listing = async (search: string | null): Promise<CatalogPublisher[]> => {
    const bySlug = new Map<string, CatalogPublisher>();
    for (let offset = 0; ; ) {
      const query = new URLSearchParams({ limit: String(kPageSize), offset: String(offset) });
      if (search !== null) query.set('search', search);
      let page: Json;
      try {
        page = (await getJson(`/publishers?${query.toString()}`)) as Json;
      } catch (error) {
        console.warn('[Catalog] publisher listing failed:', error);
        throw new Error('Publisher catalog is unavailable');
      }
      const entries = Array.isArray(page?.['data']) ? (page['data'] as Json[]) : [];
      if (entries.length === 0) break;
      let added = 0;
      for (const raw of entries) {
        const entry = mapPublisher(raw, options.apiBase);
        if (entry.slug === '' || bySlug.has(entry.slug)) continue;
        bySlug.set(entry.slug, entry);
        added++;
      }
      const pagination = page['pagination'] as Json | undefined;
      if (pagination?.['has_more'] !== true) break;
      if (added === 0) throw new Error('Publisher catalog pagination did not advance');
      offset += entries.length;
    }
    return [...bySlug.values()];
  };
  const failing = async <T>(prefix: string, work: () => Promise<T>): Promise<T> => {
    try {
      return await work();
    } catch (error) {
      throw new Error(`${prefix}: ${detailOf(error)}`);
    }
  };

  const catalog: PublisherCatalog = {
    list: () => failing('Failed to list publishers', () => listing(null)),
    get: (slug) =>
      failing('Failed to get publisher', async () => {
        let body: unknown;
        try {
          body = unwrap(await getJson(`/publishers/${encodeURIComponent(slug)}`));
        } catch (error) {
          if (error instanceof HttpFailure && bodyDetail(error) === `HTTP ${error.status}` && error.status === 404) {
            throw new Error('not found');
          }
          throw error;
        }
        if (typeof body !== 'object' || body === null) throw new Error('not found');
        return mapPublisher(body as Json, options.apiBase);
      }),
    search: (query) =>
      query.trim() === '' ? catalog.list() : failing('Failed to search publishers', () => listing(query.trim())),
    suggest: async (query) => {
      if (query.trim() === '') return [];
      return failing('Failed to search publishers', async () => {
        const body = unwrap(await getJson(`/publishers/suggest?${new URLSearchParams({ query: query.trim() }).toString()}`));
        const found = typeof body === 'object' && body !== null ? (body as Json)['publishers'] : undefined;
        return (Array.isArray(found) ? (found as Json[]) : []).map((raw) => {
          const capabilities = strings(raw['capabilities']);
          const pricing = Array.isArray(raw['pricing']) ? raw['pricing'] : [];
          const firstPrice = typeof pricing[0] === 'object' && pricing[0] !== null ? (pricing[0] as Json) : {};
          return mapPublisher(
            {
              slug: raw['slug'],
              name: raw['name'],
              description: raw['description'],
              capabilities,
              categories: capabilities,
              pricing: [{ base_price_per_1000_rows: firstPrice['base_price_per_1000_rows'] }],
              mcp_discovery: raw['mcp_discovery'],
            },
            options.apiBase,
          );
        });
      });
    },
    listByCategory: (category) => failing('Failed to list publishers by category', () => listing(category)),
    connections: async () => {
      const body = unwrap(await getJson('/oauth/connections'));
      return Array.isArray(body) ? (body as OAuthConnection[]) : [];
    },
  };
  return catalog;
}

// How a publisher's provider stands among the profile's connections.
export type ConnectionState = 'connected' | 'expired' | 'none';

export function connectionState(providerSlug: string | null, connections: OAuthConnection[]): ConnectionState {
  if (providerSlug === null) return 'none';
  const mine = connections.filter((connection) => connection.provider_slug === providerSlug);
  if (mine.some((connection) => connection.is_valid)) return 'connected';
  return mine.length > 0 ? 'expired' : 'none';
}

// The toolset screens' search: name, description, slug or a category contains the query.
export function matchesQuery(publisher: CatalogPublisher, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (needle === '') return true;
  return [publisher.name, publisher.description, publisher.slug, ...publisher.categories].some((field) =>
    field.toLowerCase().includes(needle),
  );
}
