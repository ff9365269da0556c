// What an employee may call: typed tool refs and their equality, the Gmail connector presets, the
// publisher catalog's operations (derived ids, ambiguity, protection), grants and grant levels, the
// publisher finder and the publisher-actions rule.

export type PermittedAction = { action: string; capability: { kind: 'all' } | { kind: 'specific'; actions: string[] }; expiry?: unknown; parent_lease_ref?: unknown; use_budget?: unknown };
export type ToolRef = Record<string, unknown> & { kind: string; require_approval?: boolean; permitted_actions?: PermittedAction[] };

const str = (value: unknown) => (typeof value === 'string' ? value : '');

function actionKey(action: PermittedAction): string {
  const capability = action.capability.kind === 'all' ? { kind: 'all' } : { kind: 'specific', actions: [...action.capability.actions].sort() };
  return JSON.stringify([action.action, capability, action.expiry ?? null, action.parent_lease_ref ?? null, action.use_budget ?? null]);
}

const sameMultiset = (a: string[], b: string[]) => a.length === b.length && JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
const sameSet = (a: unknown, b: unknown) => {
  const left = new Set(Array.isArray(a) ? a.map(String) : []);
  const right = new Set(Array.isArray(b) ? b.map(String) : []);
  return left.size === right.size && [...left].every((item) => right.has(item));
};

const kIdentity: Record<string, string[]> = {
  publisher: ['publisher_slug', 'operation_id'],
  mcp: ['server_ref', 'tool_name'],
  connector: ['connector_ref', 'capability'],
  remote_agent: ['origin', 'transport', 'auth_mode', 'expected_card_digest', 'timeout_ms'],
  remote_http: ['name', 'endpoint', 'method', 'auth_mode', 'timeout_ms'],
  preset_group: ['preset'],
};

export function sameRef(a: ToolRef, b: ToolRef): boolean {
  if (a.kind !== b.kind) return false;
  const members = kIdentity[a.kind];
  if (members === undefined) return JSON.stringify(a) === JSON.stringify(b);
  if (!members.every((member) => JSON.stringify(a[member] ?? null) === JSON.stringify(b[member] ?? null))) return false;
  if (a.kind === 'publisher' && (str(a.execution_surface) || 'prompt') !== (str(b.execution_surface) || 'prompt')) return false;
  if (a.kind === 'connector' && !sameSet(a.scopes, b.scopes)) return false;
  if ((a.require_approval ?? false) !== (b.require_approval ?? false)) return false;
  return sameMultiset((a.permitted_actions ?? []).map(actionKey), (b.permitted_actions ?? []).map(actionKey));
}

export const sameRefs = (a: ToolRef[], b: ToolRef[]) => a.length === b.length && a.every((ref, index) => sameRef(ref, b[index]!));

export const publisherKey = (ref: ToolRef) => `${str(ref.publisher_slug).trim().toLowerCase()}:${str(ref.operation_id).trim().toLowerCase()}:${str(ref.execution_surface) || 'prompt'}`;

// ---- Gmail presets ----

export const kGmailPresets: Record<'gmail_read' | 'gmail_send_approval', ToolRef> = {
  gmail_read: { kind: 'connector', connector_ref: 'gmail', capability: 'messaging', scopes: ['read'], require_approval: false, permitted_actions: [{ action: 'read', capability: { kind: 'all' } }] },
  gmail_send_approval: {
    kind: 'connector',
    connector_ref: 'gmail',
    capability: 'messaging',
    scopes: ['read', 'send'],
    require_approval: true,
    permitted_actions: [
      { action: 'read', capability: { kind: 'all' } },
      { action: 'send', capability: { kind: 'specific', actions: ['email'] } },
    ],
  },
};

export type ConnectorAccess = 'none' | keyof typeof kGmailPresets;

export function connectorAccessOf(refs: ToolRef[]): ConnectorAccess {
  for (const ref of refs) {
    if (sameRef(ref, kGmailPresets.gmail_read)) return 'gmail_read';
    if (sameRef(ref, kGmailPresets.gmail_send_approval)) return 'gmail_send_approval';
  }
  return 'none';
}

export function withConnectorAccess(refs: ToolRef[], access: ConnectorAccess): ToolRef[] {
  const isPreset = (ref: ToolRef) => sameRef(ref, kGmailPresets.gmail_read) || sameRef(ref, kGmailPresets.gmail_send_approval);
  const rest = refs.filter((ref) => !isPreset(ref));
  return access === 'none' ? rest : [...rest, kGmailPresets[access]];
}

// ---- The catalog's operations ----

export interface Endpoint {
  method: string;
  path: string;
  operation_id?: string | null;
  description?: string | null;
  is_protected?: boolean;
  protection_reason?: string | null;
}

export interface Operation {
  publisherSlug: string;
  operationId: string;
  method: string;
  path: string;
  description: string;
  mutating: boolean;
  grantable: boolean;
  protectionReason: string | null;
  ambiguous: boolean;
}

const cleaned = (text: string) => text.replace(/[^A-Za-z0-9_-]/g, '_');

// "get_api_items_by_id_history" for GET /api/items/{id}/history; the method alone for "/".
export function derivedOperationId(method: string, path: string): string {
  const segments = path.replace(/^\/+/, '').split('/').filter((segment) => segment !== '');
  const parts = segments.map((segment) => {
    const match = /^\{([^}]+)\}(.*)$/.exec(segment);
    return match === null ? cleaned(segment) : `by_${cleaned(match[1]!)}${cleaned(match[2]!)}`;
  });
  return [method.toLowerCase(), ...parts].join('_');
}

export function operationsOf(slug: string, endpoints: Endpoint[]): Operation[] {
  const made = endpoints.map((endpoint) => {
    const given = str(endpoint.operation_id).trim();
    const method = endpoint.method.toUpperCase();
    return {
      publisherSlug: slug,
      operationId: given !== '' ? given : derivedOperationId(method, endpoint.path),
      method,
      path: endpoint.path,
      description: str(endpoint.description),
      mutating: method !== 'GET',
      protectionReason: endpoint.is_protected === true ? str(endpoint.protection_reason) || 'Blocked by the publisher' : null,
    };
  });
  const counts = new Map<string, number>();
  for (const operation of made) counts.set(operation.operationId.toLowerCase(), (counts.get(operation.operationId.toLowerCase()) ?? 0) + 1);
  return made.map((operation) => {
    const ambiguous = (counts.get(operation.operationId.toLowerCase()) ?? 0) > 1;
    return { ...operation, ambiguous, grantable: !ambiguous && operation.protectionReason === null };
  });
}

export function grantRef(operation: Operation): ToolRef {
  return {
    kind: 'publisher',
    publisher_slug: operation.publisherSlug,
    operation_id: operation.operationId,
    require_approval: operation.mutating,
    execution_surface: 'prompt',
    permitted_actions: [{ action: operation.operationId, capability: { kind: 'all' } }],
  };
}

// Adding a publisher grants its writes too only under "allow_mutations".
export function refsForAdded(operations: Operation[], approvalPolicy: string): ToolRef[] {
  return operations.filter((operation) => operation.grantable && (approvalPolicy === 'allow_mutations' || !operation.mutating)).map(grantRef);
}

export type GrantLevel = 'all' | 'read_only' | 'custom';

export function grantLevel(operations: Operation[], refs: ToolRef[]): GrantLevel {
  const granted = new Set(refs.filter((ref) => ref.kind === 'publisher').map((ref) => str(ref.operation_id).toLowerCase()));
  const grantable = operations.filter((operation) => operation.grantable);
  const isGranted = (operation: Operation) => granted.has(operation.operationId.toLowerCase());
  if (grantable.length > 0 && grantable.every(isGranted)) return 'all';
  const readable = grantable.filter((operation) => !operation.mutating);
  if (readable.length > 0 && readable.every(isGranted) && !grantable.some((operation) => operation.mutating && isGranted(operation))) return 'read_only';
  return 'custom';
}

export function writeWarning(approvalPolicy: string, operations: Operation[], refs: ToolRef[]): string | null {
  if (approvalPolicy === 'allow_mutations') return null;
  const granted = new Set(refs.map((ref) => str(ref.operation_id).toLowerCase()));
  const writes = operations.filter((operation) => operation.mutating && granted.has(operation.operationId.toLowerCase())).length;
  if (writes === 0) return null;
  return `Approval policy is Read only — the ${writes} write operation${writes === 1 ? '' : 's'} granted here will not run until it is Allow mutations.`;
}

// ---- The finder ----

export interface CatalogPublisher {
  slug: string;
  name: string;
  description: string | null;
  categories: string[];
  connected: boolean;
  operations: Operation[];
}

const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

// The live catalog: active publishers with their operations; a publisher counts as connected when
// its OAuth provider is among the user's valid connections (none when they cannot be read).
export interface LivePublisher {
  slug: string;
  name: string;
  description?: string | null;
  categories?: string[];
  is_active?: boolean;
  oauth_provider_id?: string | null;
  requires_user_oauth?: boolean;
  logo_url?: string | null;
  endpoints?: unknown[];
}

export interface LivePublisherSource {
  list: () => Promise<LivePublisher[]>;
  connections: () => Promise<Array<{ provider_slug: string; provider_id?: string; is_valid: boolean }>>;
}

export async function liveCatalog(source: LivePublisherSource): Promise<Array<CatalogPublisher & { requiresUserOauth: boolean; logoUrl: string | null }>> {
  const [publishers, connections] = await Promise.all([
    source.list(),
    source.connections().catch((error: unknown) => {
      console.warn('[EmployeePublisherCatalog] OAuth connections unavailable:', error);
      return [];
    }),
  ]);
  const valid = new Set(connections.filter((connection) => connection.is_valid).flatMap((connection) => [connection.provider_id, connection.provider_slug].filter(Boolean)));
  return publishers
    .filter((publisher) => publisher.is_active !== false)
    .map((publisher) => ({
      slug: publisher.slug,
      name: publisher.name || publisher.slug,
      description: typeof publisher.description === 'string' && publisher.description !== '' ? publisher.description : null,
      categories: texts(publisher.categories ?? []),
      connected: typeof publisher.oauth_provider_id === 'string' && valid.has(publisher.oauth_provider_id),
      requiresUserOauth: publisher.requires_user_oauth === true,
      logoUrl: typeof publisher.logo_url === 'string' ? publisher.logo_url : null,
      operations: operationsOf(
        publisher.slug,
        (Array.isArray(publisher.endpoints) ? publisher.endpoints : []).filter(
          (endpoint): endpoint is Endpoint => typeof endpoint === 'object' && endpoint !== null && typeof (endpoint as Endpoint).method === 'string' && typeof (endpoint as Endpoint).path === 'string',
        ),
      ),
    }));
}

export function searchPublishers<T extends CatalogPublisher>(catalog: T[], query: string): T[] {
  const tokens = query.toLowerCase().split(/\s+/).filter((token) => token !== '');
  const matching =
    tokens.length === 0
      ? catalog.filter((publisher) => publisher.connected)
      : catalog.filter((publisher) => {
          const text = [publisher.name, publisher.slug, publisher.description ?? '', ...publisher.categories].join(' ').toLowerCase();
          return tokens.every((token) => text.includes(token));
        });
  const points = (publisher: CatalogPublisher) =>
    tokens.reduce((sum, token) => {
      const name = publisher.name.toLowerCase();
      const slug = publisher.slug.toLowerCase();
      if (name.startsWith(token) || slug.startsWith(token)) return sum + 3;
      if (name.includes(token) || slug.includes(token)) return sum + 2;
      return publisher.categories.some((category) => category.toLowerCase().includes(token)) ? sum + 1 : sum;
    }, 0);
  const grantable = (publisher: CatalogPublisher) => publisher.operations.some((operation) => operation.grantable);
  return [...matching]
    .sort(
      (a, b) =>
        Number(b.connected) - Number(a.connected) || points(b) - points(a) || Number(grantable(b)) - Number(grantable(a)) || a.name.localeCompare(b.name),
    )
    .slice(0, 8);
}

// ---- Merging and the rule ----

// The stored refs with the finder's publisher refs: a stored one stays in place only while the
// finder still has its key (taking the finder's version); new keys are appended.
export function mergeRefs(stored: ToolRef[], finder: ToolRef[]): ToolRef[] {
  const byKey = new Map(finder.map((ref) => [publisherKey(ref), ref]));
  const used = new Set<string>();
  const merged: ToolRef[] = [];
  for (const ref of stored) {
    if (ref.kind !== 'publisher') {
      merged.push(ref);
      continue;
    }
    const key = publisherKey(ref);
    const kept = byKey.get(key);
    if (kept === undefined) continue;
    merged.push(kept);
    used.add(key);
  }
  for (const ref of finder) if (!used.has(publisherKey(ref))) merged.push(ref);
  return merged;
}

const unquote = (text: string) => text.replace(/\s+#.*$/, '').trim().replace(/^(["'])(.*)\1$/, '$2');

// The publishers a skill.spec.yaml's "connectors:" block declares as tavro_publisher.
export function skillSpecPublishers(yaml: string): string[] {
  const lines = yaml.split(/\r?\n/);
  const start = lines.findIndex((line) => /^connectors:\s*(#.*)?$/.test(line));
  if (start < 0) return [];
  const found: string[] = [];
  let entry: Record<string, string> | null = null;
  const flush = () => {
    if (entry !== null && entry.kind === 'tavro_publisher' && entry.publisher) found.push(entry.publisher.toLowerCase());
    entry = null;
  };
  for (const line of lines.slice(start + 1)) {
    if (/^\S/.test(line)) break;
    const inline = /^\s*-?\s*\{(.*)\}\s*(#.*)?$/.exec(line);
    if (inline !== null) {
      flush();
      entry = {};
      for (const pair of inline[1]!.split(',')) {
        const [key, ...value] = pair.split(':');
        if (key !== undefined && value.length > 0) entry[key.trim()] = unquote(value.join(':'));
      }
      flush();
      continue;
    }
    const item = /^\s*(-\s+)?([A-Za-z_]+):\s*(.*)$/.exec(line);
    if (item === null) continue;
    if (item[1] !== undefined) flush();
    entry ??= {};
    entry[item[2]!] = unquote(item[3]!);
  }
  flush();
  return found;
}

export function publisherActionsRule(input: { presets: string[]; approvalPolicy: string; refs: ToolRef[]; specPublishers: string[]; executeScripts: boolean }): string | null {
  if (!input.presets.includes('publisher_actions')) return null;
  if (input.approvalPolicy !== 'allow_mutations') return 'Publisher actions requires the Allow mutations approval policy.';
  const granted = input.refs.some((ref) => ref.kind === 'publisher' && str(ref.publisher_slug).trim() !== '' && str(ref.operation_id).trim() !== '');
  if (granted || (input.executeScripts && input.specPublishers.length > 0)) return null;
  return 'Publisher actions needs publisher authority: grant at least one publisher operation, or bundle a managed skill spec that declares a tavro_publisher connector with script execution on.';
}
