// The skills store over the test service: its refresh (owned skills, backfill, automatic updates
// that leave local edits alone, deleted upstream records, the move to the slug's folder), manual
// sync and its questions, and the project and thread selections.
import { describe, expect, it, vi } from 'vitest';
import { createSkillsStore, syncQuestion, type SkillsStoreDeps } from './skillsStore';
import { kEnabledKey } from './skillsService';
import { createTestService, kUserDir } from './testSupport';
import type { SyncStatus } from './types';

function setup(overrides: Partial<SkillsStoreDeps> = {}) {
  const t = createTestService();
  const confirm = vi.fn(async () => true);
  const state = { signedIn: true, projectRoot: null as string | null };
  const skills = createSkillsStore({
    service: t.service,
    projectRoot: () => state.projectRoot,
    activeProfileId: () => t.profile.id,
    signedIn: () => state.signedIn,
    confirm,
    log: () => undefined,
    ...overrides,
  });
  return { ...t, skills, confirm, state };
}

async function installed(s: ReturnType<typeof setup>, slug: string) {
  await s.skills.refreshAvailable(true);
  const entry = s.skills.store.getState().available.find((skill) => skill.slug === slug)!;
  return s.skills.install(entry, null, 'tavro');
}

describe('store refresh', () => {
  it('merges the user own skills, and skips them signed out or on 401 and 403', async () => {
    const s = setup();
    s.catalog.state.userId = null;
    s.catalog.script('GET', '/skills', { status: 200, body: { data: [], pagination: { total: 0 } } });
    await s.skills.refreshAvailable(true);
    s.catalog.state.userId = 'user-skills';
    await s.skills.refreshOwnedSkills();
    expect(s.skills.store.getState().available.map((skill) => skill.slug)).toEqual(['sheet-helper']);

    for (const status of [401, 403]) {
      s.skills.setAvailableCatalog([]);
      s.catalog.script('GET', '/skills', { status });
      await s.skills.refreshOwnedSkills();
      expect(s.skills.store.getState().available).toEqual([]);
    }
    s.state.signedIn = false;
    const asked = s.catalog.requests.length;
    await s.skills.refreshOwnedSkills();
    expect(s.catalog.requests.length).toBe(asked);
  });

  it('updates a managed skill with an upstream update, but never one with local edits', async () => {
    const s = setup();
    await installed(s, 'pdf-tools');
    await installed(s, 'fence-demo');
    s.backend.put(kUserDir, 'fence-demo', 'SKILL.md', '# my own edits\n');
    s.catalog.skills.get('pdf-tools')!.skill_md += '\nNew step.\n';
    s.catalog.skills.get('fence-demo')!.skill_md += '\nNew step.\n';

    expect(await s.skills.refresh(true)).toEqual({ updated: 1, alreadyCurrent: 0, failed: 0 });
    expect(s.backend.text(kUserDir, 'pdf-tools', 'SKILL.md')).toContain('New step.');
    expect(s.backend.text(kUserDir, 'fence-demo', 'SKILL.md')).toBe('# my own edits\n');
    const statuses = s.skills.store.getState().syncStatuses;
    expect(statuses[`${kUserDir}/pdf-tools/SKILL.md`]?.state).toBe('current');
    expect(statuses[`${kUserDir}/fence-demo/SKILL.md`]?.state).toBe('local-changes');
  });

  it('downloads a skill needing its first sync, marks a deleted upstream record, and counts failures', async () => {
    const s = setup();
    s.backend.put(kUserDir, 'sheets', 'SKILL.md', '---\nname: Sheet Helper\nslug: sheet-helper\n---\n# Sheet Helper\n');
    await installed(s, 'pdf-tools');
    await installed(s, 'fence-demo');
    s.catalog.skills.delete('pdf-tools');
    s.catalog.script('GET', '/skills/fence-demo/download/manifest', { status: 500 }, { status: 500 });

    const counts = await s.skills.refresh(true);
    // The backfilled copy needed a first sync and now lives in the folder of its slug.
    expect(counts).toEqual({ updated: 1, alreadyCurrent: 0, failed: 1 });
    expect(s.backend.dirs.get(kUserDir)!.has('sheets')).toBe(false);
    expect(s.backend.text(kUserDir, 'sheet-helper', 'data/functions.csv')).toBe('name,args\nSUM,range\n');
    expect(s.backend.syncState(kUserDir, 'sheet-helper')!.syncedRevision).toMatch(/^[0-9a-f]{64}$/);
    expect(s.backend.syncState(kUserDir, 'pdf-tools')!.upstreamDeleted).toBe(true);

    const manifests = s.catalog.requestsTo('/skills/pdf-tools/download/manifest').length;
    await s.skills.refresh(true);
    expect(s.catalog.requestsTo('/skills/pdf-tools/download/manifest')).toHaveLength(manifests);
  });

  it('joins a refresh already running', async () => {
    const s = setup();
    const [first, second] = [s.skills.refresh(), s.skills.refresh()];
    expect(first).toBe(second);
    await first;
    expect(s.catalog.requestsTo('/skills').filter((request) => !request.url.searchParams.has('mine'))).toHaveLength(1);
  });

  it('leaves the installed skills as they were when the catalogue answers the wrong shape or an error', async () => {
    for (const answer of [
      { status: 200, body: { nothing: true } },
      { status: 500, body: { error: { message: 'down' } } },
    ]) {
      const s = setup();
      await installed(s, 'pdf-tools');
      s.service.clearCache();
      s.catalog.script('GET', '/skills', answer);
      await s.skills.refresh();
      const state = s.skills.store.getState();
      expect(state.availableError).toMatch(answer.status === 200 ? /^Unexpected tavro-skills catalog response: nothing$/ : /^Failed to list tavro-skills catalog: 500 \(down\)$/);
      expect(state.installed.map((skill) => skill.slug)).toEqual(['pdf-tools']);
      expect(s.backend.text(kUserDir, 'pdf-tools', 'reference.md')).toContain('Reference');
    }
  });

  it('shares one install of a scope and slug between concurrent callers', async () => {
    const s = setup();
    await s.skills.refreshAvailable(true);
    const entry = s.skills.store.getState().available.find((skill) => skill.slug === 'pdf-tools')!;
    const [a, b] = await Promise.all([s.skills.install(entry, null, 'tavro'), s.skills.install(entry, null, 'tavro')]);
    expect(a).toBe(b);
    expect(s.backend.called('install_skill')).toHaveLength(1);
    expect(s.skills.store.getState().installed.map((skill) => skill.enabled)).toEqual([true]);
  });
});

describe('manual sync', () => {
  const status = (patch: Partial<SyncStatus>): SyncStatus => ({
    state: 'current',
    updateAvailable: false,
    hasLocalChanges: false,
    syncedRevision: 'aaaaaaaaaaaaaaaaaaaa',
    remoteRevision: null,
    changedLocalFiles: [],
    localManagedState: {},
    missingManagedFiles: [],
    ...patch,
  });

  it.each([
    [
      'local changes',
      status({ state: 'local-changes', hasLocalChanges: true, changedLocalFiles: ['a', 'b', 'c', 'd', 'e', 'f', 'g'], missingManagedFiles: ['h', 'i'] }),
      'Overwrite local skill changes?',
      'warning',
      'Local changes were detected in Kit.\n\na\nb\nc\nd\ne\nf\ng\nh\n...and 1 more\n\nOverwrite local skill files with upstream?',
    ],
    ['bootstrap', status({ state: 'bootstrap-required', syncedRevision: null }), 'Sync skill?', 'info', 'Kit needs an initial sync to download its skill files. Sync now?'],
    [
      'an update',
      status({ state: 'update-available', updateAvailable: true, remoteRevision: { sha: 'bbbbbbbbbbbbbbbbbbbb', shortSha: 'b', committedAt: null, message: null, changedFiles: [] } }),
      'Sync skill?',
      'info',
      'An update is available for Kit (aaaaaaaaaaaa → bbbbbbbbbbbb).\n\nSync now to update to the latest published version?',
    ],
    ['current', status({}), 'Sync skill?', 'info', 'Kit is already up to date. Re-download the latest skill files anyway?'],
  ])('asks about %s', (_label, given, title, kind, message) => {
    expect(syncQuestion('Kit', given)).toEqual({ title, kind, message });
  });

  it('asks before overwriting local edits, and overwrites only when accepted', async () => {
    const s = setup();
    const skill = await installed(s, 'pdf-tools');
    s.backend.put(kUserDir, 'pdf-tools', 'reference.md', 'mine');
    await s.skills.loadSyncStatus(skill, true);
    s.confirm.mockResolvedValueOnce(false);
    expect(await s.skills.syncInstalledSkill(skill)).toEqual({ outcome: 'cancelled' });
    expect(s.backend.text(kUserDir, 'pdf-tools', 'reference.md')).toBe('mine');
    expect(s.confirm).toHaveBeenLastCalledWith(expect.stringContaining('reference.md'), { title: 'Overwrite local skill changes?', kind: 'warning' });

    expect((await s.skills.syncInstalledSkill(skill)).outcome).toBe('synced');
    expect(s.backend.text(kUserDir, 'pdf-tools', 'reference.md')).toContain('Reference');
    expect(s.skills.store.getState().syncStatuses[skill.path]?.state).toBe('current');
  });

  it('refuses an untracked skill and one whose state cannot be verified', async () => {
    const s = setup();
    s.backend.put(kUserDir, 'own', 'SKILL.md', '---\nname: own\n---\n');
    const [own] = await s.skills.refreshInstalled();
    expect(await s.skills.syncInstalledSkill(own!)).toEqual({
      outcome: 'untracked',
      message: 'own is not tracked against an upstream Tavro skill revision, so Tavro will not refresh it automatically.',
    });
    const skill = await installed(s, 'pdf-tools');
    s.catalog.script('GET', '/skills/pdf-tools/download/manifest', { status: 503 }, { status: 503 }, { status: 503 });
    expect(await s.skills.syncInstalledSkill(skill)).toEqual({
      outcome: 'error',
      message:
        'Tavro could not verify the current sync state for pdf-tools.\n\nFailed to download manifest for skill pdf-tools: 503 (scripted 503)\n\nSync has been blocked to avoid overwriting local files without a verified baseline.',
    });
    expect(s.confirm).not.toHaveBeenCalled();
  });
});

describe('selections', () => {
  async function withSkills() {
    const s = setup();
    s.state.projectRoot = '/p';
    for (const slug of ['alpha', 'beta', 'gamma']) s.backend.put(kUserDir, slug, 'SKILL.md', `---\nname: ${slug}\n---\n`);
    s.backend.put('/p/skills', 'local-one', 'SKILL.md', '---\nname: local-one\n---\n');
    s.storage.setItem(`${kEnabledKey}:p1`, JSON.stringify({ [`${kUserDir}/gamma/SKILL.md`]: false }));
    await s.skills.refreshInstalled();
    return s;
  }
  const slugs = (skills: { slug: string }[]) => skills.map((skill) => skill.slug);

  it('uses the enabled skills without a project selection, the project selection with one, and the thread selection over both', async () => {
    const s = await withSkills();
    await s.skills.ensureContextLoaded('/p', 't1');
    expect(slugs(s.skills.getThreadSkills('/p', 't1'))).toEqual(['alpha', 'beta', 'local-one']);

    s.backend.projectConfigs.set('/p', JSON.stringify({ version: 1, skills: { enabled: [' tavro:gamma ', 'tavro:gamma', 'project:local-one', 'tavro:missing'] } }));
    await s.skills.loadProjectConfig('/p', true);
    expect(slugs(s.skills.getProjectSkills('/p'))).toEqual(['gamma', 'local-one']);
    expect(slugs(s.skills.getThreadSkills('/p', 't1'))).toEqual(['gamma', 'local-one']);

    s.backend.threadSkills.set('/p\nt1', [`${kUserDir}/beta/SKILL.md`]);
    await s.skills.loadThreadSkills('/p', 't1', true);
    expect(slugs(s.skills.getThreadSkills('/p', 't1'))).toEqual(['beta']);
    // Refs that match nothing leave the thread without skills; no fallback to the project.
    s.backend.threadSkills.set('/p\nt1', ['tavro:nothing']);
    await s.skills.loadThreadSkills('/p', 't1', true);
    expect(s.skills.getThreadSkills('/p', 't1')).toEqual([]);
    expect(s.skills.getThreadSkills(null, 't1')).toEqual([]);
  });

  it('counts a project file of another form as no selection, and drops skills whose payload failed', async () => {
    const s = await withSkills();
    s.backend.projectConfigs.set('/p', JSON.stringify({ skills: ['tavro:alpha'] }));
    await s.skills.loadProjectConfig('/p', true);
    expect(slugs(s.skills.getProjectSkills('/p'))).toEqual(['alpha', 'beta', 'local-one']);
    const beta = s.skills.store.getState().installed.find((skill) => skill.slug === 'beta')!;
    s.skills.replaceInstalled({ ...beta, payloadStatus: 'failed' });
    expect(slugs(s.skills.getProjectSkills('/p'))).toEqual(['alpha', 'local-one']);
  });

  it('removing a skill rewrites the selections that name it, clearing one that then equals the enabled set', async () => {
    const s = await withSkills();
    s.backend.projectConfigs.set('/p', JSON.stringify({ version: 1, skills: { enabled: ['tavro:alpha', 'tavro:beta', 'project:local-one'] } }));
    s.backend.projectConfigs.set('/q', JSON.stringify({ version: 1, skills: { enabled: ['tavro:alpha', 'tavro:gamma'] } }));
    s.backend.threadSkills.set('/p\nt1', ['tavro:alpha', 'tavro:beta']);
    await s.skills.loadProjectConfig('/p');
    await s.skills.loadProjectConfig('/q');
    await s.skills.loadThreadSkills('/p', 't1');
    const alpha = s.skills.store.getState().installed.find((skill) => skill.slug === 'alpha')!;
    s.skills.select(alpha.id);
    await s.skills.remove(alpha);
    expect(s.backend.projectConfigs.has('/p')).toBe(false);
    expect(JSON.parse(s.backend.projectConfigs.get('/q')!)).toEqual({ version: 1, skills: { enabled: ['tavro:gamma'] } });
    expect(s.backend.threadSkills.get('/p\nt1')).toEqual(['tavro:beta']);
    expect(s.backend.dirs.get(kUserDir)!.has('alpha')).toBe(false);
    expect(s.skills.store.getState().selectedId).toBeNull();
  });

  it('gives the thread skills a line each in the compact manifest, and none without skills', async () => {
    const s = await withSkills();
    s.backend.threadSkills.set('/p\nt1', ['tavro:beta', 'tavro:alpha']);
    const manifest = await s.skills.getThreadSkillsManifest('/p', 't1');
    const lines = manifest!.split('\n').filter((line) => line.startsWith('- '));
    expect(lines).toHaveLength(2);
    expect(lines.some((line) => line.startsWith('- beta: Beta') && line.endsWith(`(${kUserDir}/beta/SKILL.md)`))).toBe(true);
    expect(manifest!.length).toBeLessThan((await s.skills.getThreadSkillsContent('/p', 't1')).length);
    s.backend.threadSkills.set('/p\nt2', []);
    expect(await s.skills.getThreadSkillsManifest('/p', 't2')).toBeNull();
  });

  it('renders the thread skills as the prompt text', async () => {
    const s = await withSkills();
    s.backend.threadSkills.set('/p\nt1', ['tavro:beta']);
    const text = await s.skills.getThreadSkillsContent('/p', 't1');
    expect(text.startsWith('\n\n# Active Skills\n\n## Skill: Beta\n')).toBe(true);
    expect(text).toContain(`open \`${kUserDir}/beta/SKILL.md\``);
  });
});
