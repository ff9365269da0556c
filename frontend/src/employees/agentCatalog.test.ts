import { describe, expect, it, vi } from 'vitest';
import { catalogOrganization, createAgentCatalog, createBody, formProblem, groupEntries, initialForm, parseEntries, parseEntry, updateBody, type EntryForm } from './agentCatalog';
import { json, scriptedVendor } from './testVendor';

const raw = (extra: Record<string, unknown> = {}) => ({ id: 'e1', kind: 'agent', name: 'planner', version: '1.0', ...extra });

describe('catalog entries', () => {
  it('drops an entry without id, name, version or a known kind, and fills the defaults', () => {
    const entries = parseEntries([
      raw({ id: 'ok' }),
      raw({ id: 'odd', kind: 'workflow' }),
      raw({ id: '   ' }),
      raw({ id: 'no-name', name: '' }),
      raw({ id: 'no-version', version: undefined }),
      'not an object',
    ]);
    expect(entries.map((entry) => entry.id)).toEqual(['ok']);
    expect(entries[0]).toMatchObject({ namespace: 'default', tag: null, description: '', category: null, deprecated: false, labels: {}, source: { type: 'inline' }, annotations: {}, trust: {} });
    expect(parseEntries({ entries: [raw({ tag: '  ', namespace: ' ' })] })[0]).toMatchObject({ tag: null, namespace: 'default' });
  });

  it('groups by kind key and orders by namespace, name, then version descending as text', () => {
    const entries = parseEntries([
      raw({ id: 'a', kind: 'skill', name: 'zeta' }),
      raw({ id: 'b', version: '1.10' }),
      raw({ id: 'c', version: '1.9' }),
      raw({ id: 'd', name: 'alpha', version: '0.1' }),
      raw({ id: 'e', kind: 'mcp_server', namespace: 'ops', name: 'db' }),
      raw({ id: 'f', namespace: 'aaa', name: 'zz' }),
      raw({ id: 'g', kind: 'runtime_policy', name: 'strict' }),
    ]);
    const groups = groupEntries(entries);
    expect(groups.map((group) => group.heading)).toEqual(['Agent (4)', 'MCP server (1)', 'Runtime policy (1)', 'Skill (1)']);
    expect(groups[0]!.entries.map((entry) => entry.id)).toEqual(['f', 'd', 'c', 'b']);
  });
});

const form = (patch: Partial<EntryForm> = {}): EntryForm => ({ ...initialForm(null), name: 'planner', version: '2.0', ...patch });

describe('the entry form', () => {
  it.each([
    ['no name', form({ name: '  ' }), true, 'Name is required.'],
    ['no version', form({ version: '' }), true, 'Version is required.'],
    ['name checked before version', form({ name: '', version: '' }), true, 'Name is required.'],
    ['labels that do not parse', form({ labels: '{"a":' }), true, 'Labels must be valid JSON.'],
    ['a source that does not parse', form({ source: 'inline' }), false, 'Source must be valid JSON.'],
    ['blank JSON fields', form({ labels: ' ', source: '' }), true, null],
    ['an edit does not need the read-only fields', form({ name: '', version: '' }), false, null],
  ])('%s', (_name, given, creating, expected) => {
    expect(formProblem(given, creating)).toBe(expected);
  });

  it('creates with the blanks left out and the JSON defaults for blank fields', () => {
    expect(createBody(form({ namespace: '  ', tag: ' ', description: '', category: '', labels: '', source: '' }))).toEqual({
      name: 'planner',
      version: '2.0',
      kind: 'agent',
      source: { type: 'inline' },
      labels: {},
      deprecated: false,
    });
    expect(createBody(form({ namespace: ' ops ', tag: 'stable', kind: 'prompt', labels: '{"team": "a"}' }))).toMatchObject({ namespace: 'ops', tag: 'stable', kind: 'prompt', labels: { team: 'a' } });
  });

  const stored = parseEntry(raw({ tag: 'stable', description: 'Plans work', category: 'ops', labels: { team: 'a' }, source: { type: 'git', url: 'x' } }))!;
  it.each([
    ['nothing changed, JSON only reformatted', { labels: '{"team":"a"}' }, {}],
    ['a cleared tag', { tag: '  ' }, { clear_tag: true }],
    ['a new tag', { tag: 'beta' }, { tag: 'beta' }],
    ['a cleared category', { category: '' }, { clear_category: true }],
    ['a description made blank is left out', { description: ' ' }, {}],
    ['a changed description', { description: 'Plans more' }, { description: 'Plans more' }],
    ['changed labels and source', { labels: '{"team":"b"}', source: '' }, { labels: { team: 'b' }, source: { type: 'inline' } }],
    ['deprecation', { deprecated: true }, { deprecated: true }],
  ])('updates with only what changed: %s', (_name, patch, expected) => {
    expect(updateBody(stored, { ...initialForm(stored), ...patch })).toEqual(expected);
  });

  it('leaves out a tag the entry never had when it stays blank', () => {
    const untagged = parseEntry(raw())!;
    expect(updateBody(untagged, initialForm(untagged))).toEqual({});
  });
});

describe('the catalog service', () => {
  it('lists with the filters and says which call failed', async () => {
    const vendor = scriptedVendor([
      { method: 'GET', path: '/organizations/org%201/catalog', answers: [json({ data: [raw(), raw({ id: 'x', kind: 'bogus' })] }), json({ message: 'catalog offline' }, 503)] },
    ]);
    const catalog = createAgentCatalog({ client: vendor.client });
    expect((await catalog.list('org 1', { kind: 'agent', includeDeprecated: true })).map((entry) => entry.id)).toEqual(['e1']);
    expect(new URL(vendor.sent[0]!.url).search).toBe('?kind=agent&include_deprecated=true');
    await expect(catalog.list('org 1')).rejects.toThrow('Failed to list catalog entries: catalog offline');
  });

  it.each([
    ['get', (c: ReturnType<typeof createAgentCatalog>) => c.get('o', 'e1'), 'GET', '/organizations/o/catalog/e1', 'Catalog load response did not include a valid entry'],
    ['resolveTag', (c: ReturnType<typeof createAgentCatalog>) => c.resolveTag('o', 'ops', 'a/b', 'v 1'), 'GET', '/organizations/o/catalog/ops/a%2Fb/by-tag/v%201', 'Catalog tag-resolution response did not include a valid entry'],
    ['create', (c: ReturnType<typeof createAgentCatalog>) => c.create('o', {}), 'POST', '/organizations/o/catalog', 'Catalog create response did not include a valid entry'],
    ['update', (c: ReturnType<typeof createAgentCatalog>) => c.update('o', 'e1', {}), 'PATCH', '/organizations/o/catalog/e1', 'Catalog update response did not include a valid entry'],
  ])('%s refuses a reply without a valid entry', async (_name, run, method, path, message) => {
    const vendor = scriptedVendor([{ method, path, answers: [json({ data: { id: 'e1', kind: 'workflow', name: 'n', version: '1' } })] }]);
    await expect(run(createAgentCatalog({ client: vendor.client }))).rejects.toThrow(message);
  });

  it.each([
    ['update', (c: ReturnType<typeof createAgentCatalog>) => c.update('o', 'e1', {}), 'PATCH', 'Failed to update catalog entry: read only'],
    ['delete', (c: ReturnType<typeof createAgentCatalog>) => c.delete('o', 'e1'), 'DELETE', 'Failed to delete catalog entry: read only'],
    ['get', (c: ReturnType<typeof createAgentCatalog>) => c.get('o', 'e1'), 'GET', 'Failed to load catalog entry: read only'],
  ])('%s failures carry their prefix', async (_name, run, method, message) => {
    const vendor = scriptedVendor([{ method, path: '/organizations/o/catalog/e1', answers: [json({ message: 'read only' }, 403)] }]);
    await expect(run(createAgentCatalog({ client: vendor.client }))).rejects.toThrow(message);
  });
});

describe('the catalog organization', () => {
  it("takes the profile's organization, else the stored default read once", async () => {
    const read = vi.fn(async () => 'org-default');
    expect(await catalogOrganization('org-own', read)).toBe('org-own');
    expect(read).not.toHaveBeenCalled();
    expect(await catalogOrganization(null, read)).toBe('org-default');
    expect(await catalogOrganization('', read)).toBe('org-default');
    expect(read).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a blank value', async () => '  '],
    ['a failed read', async () => Promise.reject(new Error('store locked'))],
    ['a value that is not text', async () => 42],
  ])('has none for %s', async (_name, read) => {
    expect(await catalogOrganization(null, read)).toBeNull();
  });
});
