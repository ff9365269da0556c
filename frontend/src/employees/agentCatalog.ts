// The organization's agent catalog: versioned, tagged artifacts (agents, skills, MCP servers,
// prompts, runtime policies). The service reads and writes entries through the organization API;
// the rest are the screen's rules (grouping, the editor's form, what an update sends).
import { envelopeData, kOrgBase, type EmployeesClient, type QueryValue } from './client';
import { prefixedError } from './errorText';
import { isObject } from './records';

export const kCatalogKinds = ['agent', 'skill', 'mcp_server', 'prompt', 'runtime_policy'] as const;
export type CatalogKind = (typeof kCatalogKinds)[number];

export const kKindLabels: Record<CatalogKind, string> = {
  agent: 'Agent',
  skill: 'Skill',
  mcp_server: 'MCP server',
  prompt: 'Prompt',
  runtime_policy: 'Runtime policy',
};

export const isCatalogKind = (value: unknown): value is CatalogKind => typeof value === 'string' && (kCatalogKinds as readonly string[]).includes(value);

export interface CatalogEntry {
  id: string;
  kind: CatalogKind;
  namespace: string;
  name: string;
  version: string;
  tag: string | null;
  description: string;
  category: string | null;
  deprecated: boolean;
  labels: Record<string, unknown>;
  source: Record<string, unknown>;
  annotations: Record<string, unknown>;
  requires?: Record<string, unknown>;
  trust: Record<string, unknown>;
  organizationId: string | null;
  createdAt: string | null;
  createdByUserId: string | null;
  updatedAt: string | null;
}

type Json = Record<string, unknown>;

// A text member counts only when it is not blank.
const filled = (value: unknown): string | null => (typeof value === 'string' && value.trim() !== '' ? value : null);
const objectOr = (value: unknown, fallback: Json): Json => (isObject(value) && !Array.isArray(value) ? value : fallback);

// An entry without id, name, version or a known kind is dropped.
export function parseEntry(value: unknown): CatalogEntry | null {
  if (!isObject(value)) return null;
  const id = filled(value.id);
  const name = filled(value.name);
  const version = filled(value.version);
  if (id === null || name === null || version === null || !isCatalogKind(value.kind)) return null;
  const requires = isObject(value.requires) ? { requires: value.requires } : {};
  return {
    id,
    kind: value.kind,
    namespace: filled(value.namespace) ?? 'default',
    name,
    version,
    tag: filled(value.tag),
    description: filled(value.description) ?? '',
    category: filled(value.category),
    deprecated: value.deprecated === true,
    labels: objectOr(value.labels, {}),
    source: objectOr(value.source, { type: 'inline' }),
    annotations: objectOr(value.annotations, {}),
    ...requires,
    trust: objectOr(value.trust, {}),
    organizationId: filled(value.organization_id),
    createdAt: filled(value.created_at),
    createdByUserId: filled(value.created_by_user_id),
    updatedAt: filled(value.updated_at),
  };
}

// A list reply is the entries themselves or an object holding them.
export function parseEntries(data: unknown): CatalogEntry[] {
  const rows = Array.isArray(data) ? data : isObject(data) && Array.isArray(data.entries) ? data.entries : [];
  return rows.map(parseEntry).filter((entry): entry is CatalogEntry => entry !== null);
}

const textCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export interface CatalogGroup {
  kind: CatalogKind;
  heading: string;
  entries: CatalogEntry[];
}

// Groups by kind key in alphabetical order; inside a group by namespace, name, then version
// descending compared as text (so "1.9" comes before "1.10").
export function groupEntries(entries: CatalogEntry[]): CatalogGroup[] {
  const kinds = [...kCatalogKinds].sort(textCompare);
  return kinds
    .map((kind) => {
      const members = entries
        .filter((entry) => entry.kind === kind)
        .sort((a, b) => textCompare(a.namespace, b.namespace) || textCompare(a.name, b.name) || textCompare(b.version, a.version));
      return { kind, heading: `${kKindLabels[kind]} (${members.length})`, entries: members };
    })
    .filter((group) => group.entries.length > 0);
}

export function localTime(iso: string | null): string {
  if (iso === null) return '';
  const at = Date.parse(iso);
  return Number.isFinite(at) ? new Date(at).toLocaleString() : iso;
}

export interface CatalogFilters {
  namespace?: string;
  kind?: CatalogKind;
  name?: string;
  tag?: string;
  includeDeprecated?: boolean;
}

export function createAgentCatalog({ client }: { client: EmployeesClient }) {
  async function call(prefix: string, request: Parameters<EmployeesClient['request']>[0]): Promise<unknown> {
    const result = await client.request(request);
    if (result.error !== undefined) throw prefixedError(prefix, result.error, result.response);
    return envelopeData(result.data) ?? result.data;
  }
  const entryOf = (data: unknown, what: string): CatalogEntry => {
    const entry = parseEntry(data);
    if (entry === null) throw new Error(`Catalog ${what} response did not include a valid entry`);
    return entry;
  };
  const path = '/organizations/{organization}/catalog';
  const entryPath = `${path}/{entry}`;

  return {
    async list(organization: string, filters: CatalogFilters = {}): Promise<CatalogEntry[]> {
      const query: Record<string, QueryValue> = {
        namespace: filters.namespace,
        kind: filters.kind,
        name: filters.name,
        tag: filters.tag,
        include_deprecated: filters.includeDeprecated,
      };
      const data = await call('Failed to list catalog entries', { method: 'GET', base: kOrgBase, path, pathParams: { organization }, query });
      return parseEntries(data);
    },
    async get(organization: string, id: string): Promise<CatalogEntry> {
      const data = await call('Failed to load catalog entry', { method: 'GET', base: kOrgBase, path: entryPath, pathParams: { organization, entry: id } });
      return entryOf(data, 'load');
    },
    async resolveTag(organization: string, namespace: string, name: string, tag: string): Promise<CatalogEntry> {
      const data = await call('Failed to resolve catalog tag', {
        method: 'GET',
        base: kOrgBase,
        path: `${path}/{namespace}/{name}/by-tag/{tag}`,
        pathParams: { organization, namespace, name, tag },
      });
      return entryOf(data, 'tag-resolution');
    },
    async create(organization: string, body: Json): Promise<CatalogEntry> {
      const data = await call('Failed to create catalog entry', { method: 'POST', base: kOrgBase, path, pathParams: { organization }, body });
      return entryOf(data, 'create');
    },
    async update(organization: string, id: string, patch: Json): Promise<CatalogEntry> {
      const data = await call('Failed to update catalog entry', { method: 'PATCH', base: kOrgBase, path: entryPath, pathParams: { organization, entry: id }, body: patch });
      return entryOf(data, 'update');
    },
    async delete(organization: string, id: string): Promise<void> {
      await call('Failed to delete catalog entry', { method: 'DELETE', base: kOrgBase, path: entryPath, pathParams: { organization, entry: id } });
    },
  };
}

export type AgentCatalog = ReturnType<typeof createAgentCatalog>;

// The entry editor's fields; JSON members are edited as pretty-printed text.
export interface EntryForm {
  namespace: string;
  kind: CatalogKind;
  name: string;
  version: string;
  tag: string;
  description: string;
  category: string;
  deprecated: boolean;
  labels: string;
  source: string;
}

const pretty = (value: unknown) => JSON.stringify(value, null, 2);
const kDefaultLabels = {};
const kDefaultSource = { type: 'inline' };

export function initialForm(entry: CatalogEntry | null): EntryForm {
  if (entry === null) {
    return { namespace: 'default', kind: 'agent', name: '', version: '', tag: '', description: '', category: '', deprecated: false, labels: pretty(kDefaultLabels), source: pretty(kDefaultSource) };
  }
  return {
    namespace: entry.namespace,
    kind: entry.kind,
    name: entry.name,
    version: entry.version,
    tag: entry.tag ?? '',
    description: entry.description,
    category: entry.category ?? '',
    deprecated: entry.deprecated,
    labels: pretty(entry.labels),
    source: pretty(entry.source),
  };
}

// A blank JSON field means the default; otherwise its parsed value, or undefined when it does not parse.
function parsedJson(text: string, fallback: unknown): { ok: true; value: unknown } | { ok: false } {
  if (text.trim() === '') return { ok: true, value: fallback };
  try {
    return { ok: true, value: JSON.parse(text) as unknown };
  } catch {
    return { ok: false };
  }
}

// The first rule the form breaks, or null.
export function formProblem(form: EntryForm, creating: boolean): string | null {
  if (creating && form.name.trim() === '') return 'Name is required.';
  if (creating && form.version.trim() === '') return 'Version is required.';
  if (!parsedJson(form.labels, kDefaultLabels).ok) return 'Labels must be valid JSON.';
  if (!parsedJson(form.source, kDefaultSource).ok) return 'Source must be valid JSON.';
  return null;
}

const jsonValue = (text: string, fallback: unknown) => {
  const parsed = parsedJson(text, fallback);
  if (!parsed.ok) throw new Error('The form has invalid JSON');
  return parsed.value;
};

export function createBody(form: EntryForm): Json {
  const namespace = form.namespace.trim();
  const tag = form.tag.trim();
  const description = form.description.trim();
  const category = form.category.trim();
  return {
    ...(namespace === '' ? {} : { namespace }),
    name: form.name.trim(),
    version: form.version.trim(),
    ...(tag === '' ? {} : { tag }),
    kind: form.kind,
    ...(description === '' ? {} : { description }),
    ...(category === '' ? {} : { category }),
    source: jsonValue(form.source, kDefaultSource),
    labels: jsonValue(form.labels, kDefaultLabels),
    deprecated: form.deprecated,
  };
}

// Only what changed: a cleared tag or category is said with its clear flag, a description that
// becomes blank is left out, JSON members go when their JSON text differs from the stored one.
export function updateBody(entry: CatalogEntry, form: EntryForm): Json {
  const patch: Json = {};
  const tag = form.tag.trim();
  if (tag !== '' && tag !== entry.tag) patch.tag = tag;
  if (tag === '' && entry.tag !== null) patch.clear_tag = true;
  const description = form.description.trim();
  if (description !== entry.description.trim() && description !== '') patch.description = description;
  const category = form.category.trim();
  if (category !== '' && category !== entry.category) patch.category = category;
  if (category === '' && entry.category !== null) patch.clear_category = true;
  const labels = jsonValue(form.labels, kDefaultLabels);
  if (JSON.stringify(labels) !== JSON.stringify(entry.labels)) patch.labels = labels;
  const source = jsonValue(form.source, kDefaultSource);
  if (JSON.stringify(source) !== JSON.stringify(entry.source)) patch.source = source;
  if (form.deprecated !== entry.deprecated) patch.deprecated = form.deprecated;
  return patch;
}

// The organization the catalog belongs to: the active profile's, or the stored default of the
// sign-in settings, read once per reader and kept.
const storedDefaults = new WeakMap<() => Promise<unknown>, Promise<string | null>>();

export function catalogOrganization(active: string | null, readDefault: () => Promise<unknown>): Promise<string | null> {
  const own = filled(active);
  if (own !== null) return Promise.resolve(own);
  let stored = storedDefaults.get(readDefault);
  if (stored === undefined) {
    stored = Promise.resolve().then(readDefault).then(filled, () => null);
    storedDefaults.set(readDefault, stored);
  }
  return stored;
}
