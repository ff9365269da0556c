import { describe, expect, it } from 'vitest';
import {
  connectorAccessOf,
  derivedOperationId,
  grantLevel,
  kGmailPresets,
  mergeRefs,
  operationsOf,
  publisherActionsRule,
  refsForAdded,
  sameRef,
  searchPublishers,
  skillSpecPublishers,
  withConnectorAccess,
  writeWarning,
  type CatalogPublisher,
  type ToolRef,
} from './toolAccess';

const endpoints = [
  { method: 'GET', path: '/items', operation_id: 'get_items' },
  { method: 'GET', path: '/items/all', operation_id: 'GET_ITEMS' },
  { method: 'GET', path: '/api/items/{id}/history' },
  { method: 'POST', path: '/orders' },
  { method: 'DELETE', path: '/orders/{id}', is_protected: true },
];

describe('operations of a publisher', () => {
  it('derives ids and refuses ambiguous and protected ones', () => {
    expect(derivedOperationId('GET', '/api/items/{id}/history')).toBe('get_api_items_by_id_history');
    expect(derivedOperationId('GET', '/')).toBe('get');
    expect(derivedOperationId('PUT', '/a b/{x.y}z')).toBe('put_a_b_by_x_yz');
    const operations = operationsOf('acme', endpoints);
    expect(operations.map((op) => [op.operationId, op.grantable, op.ambiguous])).toEqual([
      ['get_items', false, true],
      ['GET_ITEMS', false, true],
      ['get_api_items_by_id_history', true, false],
      ['post_orders', true, false],
      ['delete_orders_by_id', false, false],
    ]);
    expect(operations[4]!.protectionReason).toBe('Blocked by the publisher');
  });

  it('grants only reads under read-only, and warns of writes granted later', () => {
    const operations = operationsOf('acme', endpoints);
    const readOnly = refsForAdded(operations, 'read_only');
    expect(readOnly.map((ref) => ref.operation_id)).toEqual(['get_api_items_by_id_history']);
    expect(grantLevel(operations, readOnly)).toBe('read_only');
    expect(writeWarning('read_only', operations, readOnly)).toBeNull();
    const all = refsForAdded(operations, 'allow_mutations');
    expect(grantLevel(operations, all)).toBe('all');
    expect(all.find((ref) => ref.operation_id === 'post_orders')).toMatchObject({ require_approval: true, execution_surface: 'prompt' });
    expect(writeWarning('read_only', operations, all)).toBe('Approval policy is Read only — the 1 write operation granted here will not run until it is Allow mutations.');
    expect(grantLevel(operations, all.slice(1))).toBe('custom');
  });
});

describe('refs', () => {
  const ref = (patch: Partial<ToolRef> = {}): ToolRef => ({
    kind: 'connector',
    connector_ref: 'gmail',
    capability: 'messaging',
    scopes: ['read', 'send'],
    permitted_actions: [
      { action: 'send', capability: { kind: 'specific', actions: ['b', 'a'] } },
      { action: 'read', capability: { kind: 'all' } },
    ],
    ...patch,
  });

  it('compares scopes as sets, actions as multisets and approval with absent as false', () => {
    expect(sameRef(ref(), ref({ scopes: ['send', 'read'], permitted_actions: [{ action: 'read', capability: { kind: 'all' } }, { action: 'send', capability: { kind: 'specific', actions: ['a', 'b'] } }] }))).toBe(true);
    expect(sameRef(ref(), ref({ require_approval: false }))).toBe(true);
    expect(sameRef(ref(), ref({ require_approval: true }))).toBe(false);
    expect(sameRef(ref(), ref({ scopes: ['read'] }))).toBe(false);
  });

  it('swaps the Gmail preset and leaves other refs alone', () => {
    const other: ToolRef = { kind: 'mcp', server_ref: 's', tool_name: 't' };
    const refs = withConnectorAccess([other, kGmailPresets.gmail_read], 'gmail_send_approval');
    expect(refs).toEqual([other, kGmailPresets.gmail_send_approval]);
    expect(connectorAccessOf(refs)).toBe('gmail_send_approval');
    expect(withConnectorAccess(refs, 'none')).toEqual([other]);
  });

  it('keeps a stored publisher ref the finder still has, in place; drops the rest; appends new ones', () => {
    const mcp: ToolRef = { kind: 'mcp', server_ref: 's', tool_name: 't' };
    const a: ToolRef = { kind: 'publisher', publisher_slug: 'Acme', operation_id: 'Get_Items' };
    const b: ToolRef = { kind: 'publisher', publisher_slug: 'acme', operation_id: 'post_orders' };
    const finderA = { ...a, require_approval: false, publisher_slug: 'acme', operation_id: 'get_items' };
    const gone: ToolRef = { kind: 'publisher', publisher_slug: 'old', operation_id: 'x' };
    expect(mergeRefs([a, mcp, gone], [finderA, b])).toEqual([finderA, mcp, b]);
  });
});

describe('the finder', () => {
  const publisher = (slug: string, name: string, patch: Partial<CatalogPublisher> = {}): CatalogPublisher => ({
    slug,
    name,
    description: null,
    categories: [],
    connected: false,
    operations: operationsOf(slug, [{ method: 'GET', path: '/x' }]),
    ...patch,
  });

  it('orders connected first, then by points, and shows at most 8', () => {
    const catalog = [
      publisher('weather-data', 'Weather Data', { categories: ['data'] }),
      publisher('datahub', 'DataHub'),
      publisher('metrics', 'Metrics', { categories: ['data'], connected: true }),
      publisher('my-data', 'My Data'),
      ...Array.from({ length: 10 }, (_, i) => publisher(`x${i}`, `Data ${i}`)),
    ];
    const found = searchPublishers(catalog, 'data');
    expect(found).toHaveLength(8);
    // Connected first; then names starting with the token (3 points) before names merely holding it (2).
    expect(found[0]!.slug).toBe('metrics');
    expect(found.slice(1).every((entry) => entry.name.toLowerCase().startsWith('data'))).toBe(true);
    expect(found.map((entry) => entry.slug)).not.toContain('weather-data');
    expect(searchPublishers(catalog.slice(0, 4), 'data').map((entry) => entry.slug)).toEqual(['metrics', 'datahub', 'my-data', 'weather-data']);
    expect(searchPublishers(catalog, '').map((entry) => entry.slug)).toEqual(['metrics']);
    expect(searchPublishers(catalog, 'weather data').map((entry) => entry.slug)).toEqual(['weather-data']);
  });
});

describe('the publisher-actions rule', () => {
  const spec = 'name: x\nconnectors:\n  - kind: tavro_publisher\n    publisher: "Acme" # main\n  - { kind: "other", publisher: "skip" }\n  - { kind: tavro_publisher, publisher: Beta }\nother: 1\n';

  it('reads the managed skill spec', () => {
    expect(skillSpecPublishers(spec)).toEqual(['acme', 'beta']);
  });

  it.each([
    [{ approvalPolicy: 'read_only', executeScripts: true }, 'Publisher actions requires the Allow mutations approval policy.'],
    [{ executeScripts: false }, 'Publisher actions needs publisher authority: grant at least one publisher operation, or bundle a managed skill spec that declares a tavro_publisher connector with script execution on.'],
    [{ executeScripts: true }, null],
  ])('%j', (patch, expected) => {
    expect(publisherActionsRule({ presets: ['publisher_actions'], approvalPolicy: 'allow_mutations', refs: [], specPublishers: skillSpecPublishers(spec), ...patch })).toBe(expected);
  });
});
