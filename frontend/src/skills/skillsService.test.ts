// The skills service against the catalogue model of the shared fixture and the skill commands over
// an in-memory tree: pages, cache ages, retries, whole and split downloads, installs with their
// sync state, update detection, backfill, page storage and publishing.
import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { catalogCall } from './catalogApi';
import { createSkillsService, kIndexKey, profileStorage, readSyncState } from './skillsService';
import { createTestService, kApiBase, kAuthoringDir, kUserDir, memoryStorage } from './testSupport';
import type { CatalogSkill, InstalledSkill } from './types';

const sha = (text: string | Buffer) => createHash('sha256').update(text).digest('hex');

async function installFromCatalog(t: ReturnType<typeof createTestService>, slug: string) {
  const entry = (await t.service.fetchIndex(true)).find((skill) => skill.slug === slug)!;
  return t.service.install(entry, null, 'tavro', null);
}

describe('catalogue pages', () => {
  it('pages with the next offset until the total, and reads every page of 100 for the index', async () => {
    const t = createTestService();
    t.catalog.state.userId = null;
    const first = await t.service.fetchCatalogPage(2, 0);
    expect(first.skills.map((skill) => skill.slug)).toEqual(['fence-demo', 'pdf-tools']);
    expect(first).toMatchObject({ total: 3, nextOffset: 2 });
    const last = await t.service.fetchCatalogPage(2, 2);
    expect(last).toMatchObject({ total: 3, nextOffset: null });
    expect((await t.service.fetchCatalogPage(40, 0, '  pdf ')).skills.map((skill) => skill.slug)).toEqual(['pdf-tools']);
    expect(t.catalog.requests.at(-1)!.url.searchParams.get('q')).toBe('pdf');
    expect(t.catalog.requests[0]!.url.searchParams.has('q')).toBe(false);

    const index = await t.service.fetchIndex(true);
    expect(index.map((skill) => skill.slug)).toEqual(['fence-demo', 'pdf-tools', 'tavro-skill-creator']);
    expect(t.catalog.requestsTo('/skills').at(-1)!.url.searchParams.get('limit')).toBe('100');
  });

  it('makes entries with the catalogue id, source and tags with visibility and status, and titles a bare slug', async () => {
    const t = createTestService();
    const index = await t.service.fetchIndex(true);
    const fence = index.find((skill) => skill.slug === 'fence-demo')!;
    expect(fence).toMatchObject({
      id: 'tavro:fence-demo',
      name: 'Fence Demo',
      source: 'tavro',
      sourceUrl: 'tavro-skills:fence-demo',
      tags: ['demo', 'public', 'listed', 'published'],
      version: '0.1.0',
      publisher: { createdByUserId: 'user-publisher', visibility: 'public', publishStatus: 'published' },
    });
    expect(index.find((skill) => skill.slug === 'sheet-helper')).toMatchObject({ skillFolderName: 'sheets', name: 'Sheet Helper' });
  });

  it('ends the listing at a page that comes back empty before the total, with a warning', async () => {
    const t = createTestService();
    t.catalog.script('GET', '/skills', { status: 200, body: { data: [], pagination: { total: 50 } } });
    expect(await t.service.fetchIndex(true)).toEqual([]);
    expect(t.catalog.requestsTo('/skills')).toHaveLength(1);
    expect(t.logs.some((line) => line.includes('came back empty'))).toBe(true);
  });

  it.each([
    ['an error status', { status: 500, body: { error: { message: 'db down' } } }, 'Failed to list tavro-skills catalog: 500 (db down)'],
    ['an embedded error', { status: 200, body: { data: { status: 403, message: 'nope' } } }, 'Failed to list tavro-skills catalog: 403 (nope)'],
    ['a wrong shape', { status: 200, body: { items: [], a: 1, b: 2, c: 3, d: 4, e: 5 } }, 'Unexpected tavro-skills catalog response: items, a, b, c, d'],
  ])('fails on %s with the catalogue message', async (_label, answer, message) => {
    const t = createTestService();
    t.catalog.script('GET', '/skills', answer);
    await expect(t.service.fetchCatalogPage(40, 0)).rejects.toThrow(message);
  });

  it('finds the list inside nested data, result and body objects', async () => {
    const t = createTestService();
    t.catalog.script('GET', '/skills', {
      status: 200,
      body: { result: { body: JSON.stringify({ data: [{ slug: 'x-y', name: 'X' }], pagination: { total: 1 } }) } },
    });
    expect((await t.service.fetchCatalogPage(40, 0)).skills.map((skill) => skill.slug)).toEqual(['x-y']);
  });
});

describe('retries', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['no answer', 'no-answer' as const, 3],
    ['502', { status: 502 }, 3],
    ['503', { status: 503 }, 3],
    ['504', { status: 504 }, 3],
    ['500', { status: 500 }, 1],
    ['429', { status: 429 }, 1],
  ])('on %s tries $2 times, 250 ms and then 1,000 ms apart', async (_label, failure, attempts) => {
    vi.useFakeTimers();
    const t = createTestService();
    const times: number[] = [];
    const fetch = async (input: string, init?: RequestInit) => {
      times.push(Date.now());
      return t.catalog.fetch(input, init);
    };
    t.catalog.script('GET', '/skills', failure, failure, failure);
    const transport = { fetch, apiBase: kApiBase, sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)) };
    const start = Date.now();
    const done = catalogCall(transport, { path: '/skills' }, 'Failed to list tavro-skills catalog').catch((error: Error) => error);
    await vi.advanceTimersByTimeAsync(249);
    expect(times).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(times).toHaveLength(Math.min(attempts, 2));
    await vi.advanceTimersByTimeAsync(999);
    expect(times).toHaveLength(Math.min(attempts, 2));
    await vi.advanceTimersByTimeAsync(1);
    expect(times.map((at) => at - start)).toEqual([0, 250, 1250].slice(0, attempts));
    const error = (await done) as Error;
    expect(error.message).toMatch(failure === 'no-answer' ? /: no response \(Load failed\)$/ : new RegExp(`: ${(failure as { status: number }).status} `));
  });

  it('answers once a retried request goes through', async () => {
    const t = createTestService();
    t.catalog.script('GET', '/skills', { status: 503 }, 'no-answer');
    expect((await t.service.fetchCatalogPage(40, 0)).total).toBe(4);
    expect(t.clock.sleeps).toEqual([250, 1000]);
  });
});

describe('catalogue cache', () => {
  it.each([
    ['4 minutes old is used without asking', 4 * 60_000, true, 'cached'],
    ['10 minutes old is fetched again', 10 * 60_000, true, 'fetched'],
    ['10 minutes old is served when the catalogue cannot be reached', 10 * 60_000, false, 'cached'],
    ['2 hours old is not served when the catalogue cannot be reached', 2 * 3_600_000, false, 'error'],
  ])('a catalogue cached %s', async (_label, age, reachable, outcome) => {
    const t = createTestService();
    const cached: Partial<CatalogSkill>[] = [{ id: 'tavro:old', slug: 'old' }];
    t.storage.setItem(`${kIndexKey}:p1`, JSON.stringify({ timestamp: t.clock.now - age, data: cached }));
    if (!reachable) t.catalog.script('GET', '/skills', 'no-answer', 'no-answer', 'no-answer');
    const result = t.service.fetchIndex();
    if (outcome === 'error') {
      await expect(result).rejects.toThrow('Failed to list tavro-skills catalog: no response');
      return;
    }
    const slugs = (await result).map((skill) => skill.slug);
    expect(slugs).toEqual(outcome === 'cached' ? ['old'] : ['fence-demo', 'pdf-tools', 'sheet-helper', 'tavro-skill-creator']);
    if (outcome === 'fetched') expect(JSON.parse(t.storage.getItem(`${kIndexKey}:p1`)!).timestamp).toBe(t.clock.now);
  });

  it('clearing drops every key of the index, the legacy one included', () => {
    const t = createTestService();
    for (const key of [`${kIndexKey}:p1`, `${kIndexKey}:no-profile`, kIndexKey, 'tavro:skills_index', 'tavro:skills_index:p1', 'other']) t.storage.setItem(key, 'x');
    t.service.clearCache();
    expect([...t.storage.map.keys()]).toEqual(['other']);
  });
});

describe('page storage keys', () => {
  it.each([
    ['the profile key wins', 'p1', 1, { 'k:p1': 'own', 'k:no-profile': 'np', k: 'bare' }, 'own', { 'k:p1': 'own', 'k:no-profile': 'np', k: 'bare' }],
    ['one profile takes the no-profile value and drops the older keys', 'p1', 1, { 'k:no-profile': 'np', k: 'bare' }, 'np', { 'k:p1': 'np' }],
    ['one profile takes the bare value', 'p1', 1, { k: 'bare' }, 'bare', { 'k:p1': 'bare' }],
    ['an empty profile key counts as none', 'p1', 1, { 'k:p1': '', k: 'bare' }, 'bare', { 'k:p1': 'bare' }],
    ['with several profiles nothing is taken over', 'p1', 2, { 'k:no-profile': 'np', k: 'bare' }, null, { 'k:no-profile': 'np', k: 'bare' }],
    ['no profile reads what was written without one', null, 1, { 'k:no-profile': 'np', k: 'bare' }, 'np', { 'k:no-profile': 'np', k: 'bare' }],
    ['no profile falls back to the bare key', null, 1, { k: 'bare' }, 'bare', { k: 'bare' }],
  ])('%s', (_label, profile, count, initial, value, after) => {
    const storage = memoryStorage(initial as Record<string, string>);
    const keys = profileStorage({ storage, activeProfileId: () => profile, profileCount: () => count });
    expect(keys.read('k')).toBe(value);
    expect(Object.fromEntries(storage.map)).toEqual(after);
  });
});

describe('install', () => {
  it('writes the bundle with a sync state whose hashes are those of the bytes on disk', async () => {
    const t = createTestService();
    const skill = await installFromCatalog(t, 'sheet-helper');
    expect(skill).toMatchObject({ slug: 'sheet-helper', dirName: 'sheet-helper', scope: 'tavro', payloadStatus: 'ready', missingPayloadFiles: [] });
    const state = t.backend.syncState(kUserDir, 'sheet-helper')!;
    const md = t.backend.text(kUserDir, 'sheet-helper', 'SKILL.md')!;
    expect(state).toMatchObject({ version: 1, upstreamSource: 'tavro', upstreamSourceUrl: 'tavro-skills:sheet-helper', syncedAt: t.clock.now });
    expect(state.managedFiles).toEqual({
      'SKILL.md': sha(Buffer.from(md, 'utf8')),
      'data/functions.csv': sha(Buffer.from('bmFtZSxhcmdzClNVTSxyYW5nZQo=', 'base64')),
    });
    expect(state.syncedRevision).toMatch(/^[0-9a-f]{64}$/);
    expect(skill.contentHash).toBe(sha(Buffer.from(md, 'utf8')));
    expect(await t.service.inspectSyncStatus(skill)).toMatchObject({ state: 'current', hasLocalChanges: false, changedLocalFiles: [] });
  });

  it('hashes a SKILL.md with characters beyond ASCII by its UTF-8 bytes, so a fresh install is current', async () => {
    const t = createTestService();
    t.catalog.skills.get('fence-demo')!.skill_md = '---\nname: fence-demo\n---\n# Café ☕ 日本\n';
    const skill = await installFromCatalog(t, 'fence-demo');
    expect(t.backend.syncState(kUserDir, 'fence-demo')!.managedFiles).toEqual({ 'SKILL.md': sha(Buffer.from('---\nname: fence-demo\n---\n# Café ☕ 日本\n', 'utf8')) });
    expect((await t.service.inspectSyncStatus(skill))!.state).toBe('current');
  });

  it('switches to the manifest and four file workers when the single download answers 500', async () => {
    const t = createTestService();
    t.catalog.script('GET', '/skills/pdf-tools/download', { status: 500 });
    const entry = (await t.service.fetchIndex(true)).find((skill) => skill.slug === 'pdf-tools')!;
    const progress: string[] = [];
    const skill = await t.service.install(entry, null, 'tavro', null, (step) => progress.push(`${step.stage}:${step.message}:${step.progressPercent}`));
    expect(t.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(1);
    expect(t.catalog.requestsTo('/skills/pdf-tools/download/file').map((request) => request.url.searchParams.get('path')).sort()).toEqual([
      'reference.md',
      'scripts/extract.py',
    ]);
    expect(progress).toEqual([
      'downloading:Downloading 1 of 2 payload files:57',
      'downloading:Downloading 2 of 2 payload files:100',
      'installing:Installing skill files:null',
    ]);
    expect(t.backend.text(kUserDir, 'pdf-tools', 'scripts/extract.py')).toContain('import sys');
    expect((await t.service.inspectSyncStatus(skill))!.state).toBe('current');
  });

  it('fails with the republished message when a file carries another version than its manifest', async () => {
    const t = createTestService();
    t.catalog.script('GET', '/skills/pdf-tools/download', { status: 500 });
    t.catalog.republishDuringDownload('pdf-tools');
    const entry = (await t.service.fetchIndex(true)).find((skill) => skill.slug === 'pdf-tools')!;
    await expect(t.service.install(entry, null, 'tavro', null)).rejects.toThrow(
      /^Skill pdf-tools was republished during download \(manifest version 1\.2\.0, file (scripts\/extract\.py|reference\.md) is 1\.2\.0-next\)\. Retry the install\.$/,
    );
    expect(t.backend.called('install_skill')).toEqual([]);
  });

  it.each([
    ['the bundle', '/skills/pdf-tools/download', { status: 404, body: { error: { message: 'gone' } } }, 'Failed to download skill pdf-tools: 404 (gone)'],
    ['a wrong-shaped bundle', '/skills/pdf-tools/download', { status: 200, body: { data: { skill: 1 } } }, 'Unexpected tavro-skills bundle response for pdf-tools: data'],
  ])('reports a failure of %s', async (_label, path, answer, message) => {
    const t = createTestService();
    t.catalog.script('GET', path, answer);
    const entry = (await t.service.fetchIndex(true)).find((skill) => skill.slug === 'pdf-tools')!;
    await expect(t.service.install(entry, null, 'tavro', null)).rejects.toThrow(message);
  });

  it('logs missing payload files, downloads and installs once more, and marks the skill failed when they stay missing', async () => {
    const t = createTestService();
    t.backend.hooks.missingPayload = () => ['reference.md'];
    const skill = await installFromCatalog(t, 'pdf-tools');
    expect(skill).toMatchObject({ payloadStatus: 'failed', missingPayloadFiles: ['reference.md'] });
    expect(t.backend.called('install_skill')).toHaveLength(2);
    expect(t.catalog.requestsTo('/skills/pdf-tools/download')).toHaveLength(2);
    expect(t.backend.installLog).toEqual([
      { logPath: `${kUserDir}/.install-log.jsonl`, slug: 'pdf-tools', phase: 'install', missingFiles: ['reference.md'] },
      { logPath: `${kUserDir}/.install-log.jsonl`, slug: 'pdf-tools', phase: 'install', missingFiles: ['reference.md'] },
    ]);
  });

  it('refuses a project install without a project skills folder and any install outside the desktop', async () => {
    const t = createTestService();
    const entry = (await t.service.fetchIndex(true))[0]!;
    await expect(t.service.install(entry, null, 'project', '/p')).rejects.toThrow('No skills directory available for project scope');
    const browser = createTestService({ desktop: () => false });
    await expect(browser.service.install(entry, null, 'tavro', null)).rejects.toThrow('Skills can only be installed in the desktop app');
  });
});

describe('update detection', () => {
  type Setup = (t: ReturnType<typeof createTestService>, skill: InstalledSkill) => Promise<InstalledSkill | void> | void;
  const rows: [string, Setup, Record<string, unknown>][] = [
    ['untouched and published', () => undefined, { state: 'current', updateAvailable: false, hasLocalChanges: false }],
    [
      'an edited SKILL.md',
      (t) => t.backend.put(kUserDir, 'pdf-tools', 'SKILL.md', '# edited\n'),
      { state: 'local-changes', hasLocalChanges: true, changedLocalFiles: ['SKILL.md'] },
    ],
    [
      'a deleted payload file',
      (t) => void t.backend.dirs.get(kUserDir)!.get('pdf-tools')!.delete('reference.md'),
      { state: 'local-changes', missingManagedFiles: ['reference.md'], localManagedState: expect.objectContaining({ 'reference.md': null }) },
    ],
    [
      'a new upstream revision',
      (t) => void (t.catalog.skills.get('pdf-tools')!.skill_md += '\nMore.\n'),
      { state: 'update-available', updateAvailable: true, hasLocalChanges: false },
    ],
    [
      'a null synced revision with untouched files',
      async (t, skill) => {
        const state = { ...skill.syncState!, syncedRevision: null };
        await t.service.writeSyncState(skill, state);
        return { ...skill, syncState: state };
      },
      { state: 'bootstrap-required', updateAvailable: false },
    ],
    [
      'a deleted upstream record',
      (t) => t.catalog.script('GET', '/skills/pdf-tools/download/manifest', { status: 404, body: { error: { message: 'skill not found' } } }),
      { state: 'error', error: 'Failed to download manifest for skill pdf-tools: 404 (skill not found)' },
    ],
  ];

  it.each(rows)('%s', async (_label, setup, expected) => {
    const t = createTestService();
    let skill = await installFromCatalog(t, 'pdf-tools');
    skill = (await setup(t, skill)) ?? skill;
    expect(await t.service.inspectSyncStatus(skill, true)).toMatchObject(expected);
  });

  it('takes the remote revision from its one-hour cache unless fresh, one manifest fetch for concurrent asks', async () => {
    const t = createTestService();
    const skill = await installFromCatalog(t, 'pdf-tools');
    await t.service.inspectSyncStatus(skill);
    expect(t.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(0);
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const manifest = t.catalog.fetch;
    t.catalog.script('GET', '/skills/pdf-tools/download/manifest', async (url) => {
      await gate;
      t.catalog.script('GET', '/skills/pdf-tools/download/manifest');
      return manifest(`${url.origin}${url.pathname}?held=1`);
    });
    const both = Promise.all([t.service.inspectSyncStatus(skill, true), t.service.inspectSyncStatus(skill, true)]);
    await vi.waitFor(() => expect(t.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 20));
    release();
    expect((await both).map((status) => status!.state)).toEqual(['current', 'current']);
    // The held request and the one it made itself.
    expect(t.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(2);
    t.clock.now += 3_600_001;
    await t.service.inspectSyncStatus(skill);
    expect(t.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(3);
  });

  it('a refresh with an expected local state refuses when the files changed since', async () => {
    const t = createTestService();
    const skill = await installFromCatalog(t, 'pdf-tools');
    const status = (await t.service.inspectSyncStatus(skill))!;
    t.backend.put(kUserDir, 'pdf-tools', 'reference.md', 'mine now');
    await expect(t.service.refreshInstalledSkill(skill, status.localManagedState)).rejects.toThrow(
      'pdf-tools changed after the overwrite check. Review the latest local edits and retry refresh.',
    );
    expect(t.backend.text(kUserDir, 'pdf-tools', 'reference.md')).toBe('mine now');
  });

  it('reads only valid sync states of the vendor repository, in their canonical form', () => {
    const base = { version: 1, upstreamSource: 'tavro', upstreamSourceUrl: 'tavro-skills:a', syncedAt: 1, managedFiles: { 'SKILL.md': 'h' } };
    expect(readSyncState(JSON.stringify(base))).toMatchObject({ syncedRevision: null, upstreamSourceUrl: 'tavro-skills:a' });
    expect(
      readSyncState(
        JSON.stringify({ ...base, upstreamSource: 'tavro-ai', upstreamSourceUrl: 'https://raw.githubusercontent.com/tavro-ai/tavro-skills/r1/x/b/SKILL.md' }),
      ),
    ).toMatchObject({ upstreamSource: 'tavro', upstreamSourceUrl: 'tavro-skills:b' });
    for (const broken of [{ version: 2 }, { syncedAt: '1' }, { managedFiles: { a: 1 } }, { upstreamSource: 'github' }, { upstreamSourceUrl: ' ' }]) {
      expect(readSyncState(JSON.stringify({ ...base, ...broken }))).toBeNull();
    }
  });
});

describe('backfill', () => {
  it('gives a matching skill without a state a SKILL.md baseline and rewrites another URL', async () => {
    const t = createTestService();
    t.backend.put(kUserDir, 'sheets', 'SKILL.md', '---\nname: Sheets\n---\n# Sheets\n');
    t.backend.put(kUserDir, 'pdf-tools', 'SKILL.md', '# PDF\n');
    t.backend.put(
      kUserDir,
      'pdf-tools',
      '.tavro-sync.json',
      JSON.stringify({ version: 1, upstreamSource: 'tavro', upstreamSourceUrl: 'tavro-skills:pdf-old', syncedRevision: 'r', syncedAt: 5, managedFiles: { 'SKILL.md': 'h' }, upstreamDeleted: true }),
    );
    t.backend.put(kUserDir, 'mine-only', 'SKILL.md', '# Mine\n');
    const installed = await t.service.listAllInstalled(null);
    const catalog = await t.service.fetchIndex(true);
    expect(await t.service.backfillSyncState(installed, catalog)).toBe(2);
    expect(t.backend.syncState(kUserDir, 'sheets')).toEqual({
      version: 1,
      upstreamSource: 'tavro',
      upstreamSourceUrl: 'tavro-skills:sheet-helper',
      syncedRevision: null,
      syncedAt: t.clock.now,
      managedFiles: { 'SKILL.md': sha('---\nname: Sheets\n---\n# Sheets\n') },
    });
    expect(t.backend.syncState(kUserDir, 'pdf-tools')).toEqual({
      version: 1,
      upstreamSource: 'tavro',
      upstreamSourceUrl: 'tavro-skills:pdf-tools',
      syncedRevision: 'r',
      syncedAt: 5,
      managedFiles: { 'SKILL.md': 'h' },
    });
    expect(t.backend.syncState(kUserDir, 'mine-only')).toBeNull();
  });
});

describe('listing', () => {
  it('lists authoring, user, Claude and project skills, hiding an authored copy the user folder has and excluded skills', async () => {
    const t = createTestService();
    t.backend.put(kAuthoringDir, 'draft', 'SKILL.md', '---\nname: draft\n---\n');
    t.backend.put(kAuthoringDir, 'shared', 'SKILL.md', '---\nname: shared\n---\n');
    t.backend.put(kUserDir, 'shared', 'SKILL.md', '---\nname: shared\n---\n');
    t.backend.put(kUserDir, 'hidden', 'SKILL.md', '---\nname: hidden\nexclude-hosts: [tavro-desktop]\n---\n');
    t.backend.put('/home/u/.claude/skills', 'claude-one', 'SKILL.md', '# Claude One\n');
    t.backend.put('/p/skills', 'proj', 'SKILL.md', '# Proj\n');
    t.backend.put(kUserDir, 'empty', 'notes.txt', 'no skill here');
    const listed = await t.service.listAllInstalled('/p');
    expect(listed.map((skill) => `${skill.scope}:${skill.dirName}`)).toEqual(['tavro:draft', 'tavro:shared', 'claude:claude-one', 'project:proj']);
    expect(listed[1]).toMatchObject({ skillsDir: kUserDir, authoringPath: `${kAuthoringDir}/shared/SKILL.md`, id: 'local:shared' });
  });

  it('answers an empty list when the listing fails', async () => {
    const t = createTestService({ invoke: async () => Promise.reject('disk gone') });
    expect(await t.service.listInstalled(kUserDir, 'tavro')).toEqual([]);
  });
});

describe('publishing', () => {
  it('sends SKILL.md and the payload files but never the user state files', async () => {
    const t = createTestService();
    for (const [path, content] of [
      ['SKILL.md', '---\nname: notes-kit\ndescription: Notes\n---\n# Notes Kit\n'],
      ['.env', 'API_KEY=secret'],
      ['.env.example', 'API_KEY='],
      ['logs/x', 'log'],
      ['scripts/run.py', 'print(1)'],
      ['.tavro-recording/raw.json', '{}'],
    ] as const) {
      t.backend.put(kAuthoringDir, 'notes-kit', path, content);
    }
    const [skill] = await t.service.listAllInstalled(null);
    await t.service.publishLocalSkill(skill!, { visibility: 'private' });
    const [sent] = t.catalog.requestsTo('/skills').filter((request) => request.method === 'POST');
    const body = sent!.body as { files: { path: string; content_b64: string }[] } & Record<string, unknown>;
    expect(body.files.map((file) => file.path)).toEqual(['.env.example', 'scripts/run.py']);
    expect(body).toMatchObject({ slug: 'notes-kit', name: 'Notes Kit', visibility: 'private', discoverability: 'listed', version: '0.1.0', publish_now: true });
    expect(JSON.stringify(body)).not.toContain(Buffer.from('API_KEY=secret').toString('base64'));

    t.backend.put(kAuthoringDir, 'notes-kit', 'config.json', '{"token":"t"}');
    await t.service.publishNewVersion(skill!, { version: '0.2.0', changelog: 'c' });
    const version = t.catalog.requestsTo('/skills/notes-kit/versions')[0]!.body as { files: { path: string }[] };
    expect(version.files.map((file) => file.path)).toEqual(['.env.example', 'scripts/run.py']);
  });

  it('makes the organization folder and the Git identity before a public publish', async () => {
    const organizations = vi.fn(async () => [{ id: 'org-12345678-abc', name: 'Acme Labs, Inc.', slug: null }]);
    const t = createTestService({
      account: () => ({ userId: 'user-skills', name: 'Sky', email: 'sky@acme.test', defaultOrgId: 'org-12345678-abc' }),
      organizations,
    });
    const folderPath = '/organizations/org-12345678-abc/folder';
    t.catalog.script('GET', folderPath, { status: 404 }, { status: 200, body: { data: { folder_slug: 'acme-labs-inc' } } });
    t.catalog.script('POST', folderPath, { status: 201, body: { data: {} } });
    t.catalog.script('GET', '/git-identity', { status: 404 }, { status: 200, body: { data: {} } });
    t.catalog.script('PUT', '/git-identity', { status: 200, body: { data: {} } });
    t.backend.put(kAuthoringDir, 'pub', 'SKILL.md', '---\nname: pub\n---\n# Pub\n');
    const [skill] = await t.service.listAllInstalled(null);
    await t.service.publishLocalSkill(skill!, { visibility: 'public' });
    expect(t.catalog.requestsTo(folderPath).find((request) => request.method === 'POST')!.body).toEqual({ folder_slug: 'acme-labs-inc' });
    expect(t.catalog.requestsTo('/git-identity').find((request) => request.method === 'PUT')!.body).toEqual({ display_name: 'Sky', git_email: 'sky@acme.test' });
    expect(t.catalog.requestsTo('/skills').find((request) => request.method === 'POST')!.body).toMatchObject({ visibility: 'public' });
  });

  it.each([
    ['no default organization', { defaultOrgId: null }, [], 'Public or paid skills require a default organization before publishing.'],
    ['a folder lookup refused', {}, [['GET', { status: 403 }]], 'You do not have permission to inspect the organization skill folder. Ask an organization admin before publishing publicly.'],
    ['a folder name in use', {}, [['GET', { status: 404 }], ['POST', { status: 409 }]], 'The organization skill folder "acme" is already used. Configure a different organization folder before publishing.'],
    ['a failing folder lookup', {}, [['GET', { status: 500 }]], 'Failed to load organization folder details (status=500)'],
  ] as const)('refuses a public publish on %s', async (_label, account, answers, message) => {
    const reports: string[] = [];
    const t = createTestService({
      account: () => ({ userId: 'u', name: 'Sky', email: 's@a.test', defaultOrgId: 'org-1', ...account }),
      organizations: async () => [{ id: 'org-1', name: 'Acme', slug: 'acme' }],
      report: (kind) => reports.push(kind),
    });
    for (const [method, answer] of answers) t.catalog.script(method, '/organizations/org-1/folder', answer);
    t.backend.put(kAuthoringDir, 'pub', 'SKILL.md', '# Pub\n');
    const [skill] = await t.service.listAllInstalled(null);
    await expect(t.service.publishLocalSkill(skill!, { visibility: 'paid' })).rejects.toThrow(message);
    expect(reports).toEqual(message.includes('status=500') ? ['SkillPublishOrgFolderLoadFailure'] : []);
    expect(t.catalog.requestsTo('/skills')).toHaveLength(0);
  });
});

describe('the vendor fetch', () => {
  it('asks the catalogue under the vendor base through the given fetch', async () => {
    const seen: string[] = [];
    const t = createTestService();
    const service = createSkillsService({
      fetch: async (input, init) => {
        seen.push(input);
        return t.catalog.fetch(input, init);
      },
      apiBase: kApiBase,
      invoke: t.backend.invoke,
      desktop: () => true,
      activeProfileId: () => null,
      profileCount: () => 0,
      storage: memoryStorage(),
    });
    await service.fetchCatalogPage(40, 80, 'a b');
    expect(seen).toEqual([`${kApiBase}/publishers/tavro-skills/skills?limit=40&offset=80&q=a+b`]);
  });
});
