// Update detection through the real skills store and service over the catalogue model and the
// in-memory skill folders: a managed file whose content hash differs from the recorded one is a
// local change (and keeps the skill from being updated), one written again with the same bytes is
// not; then the comparison of recorded and current hashes on its own.
import { describe, expect, it, vi } from 'vitest';
import { createSkillsStore } from './skillsStore';
import { managedFileChanges, sameLocalState } from './skillUpdates';
import { createTestService, kUserDir, type SkillsBackend } from './testSupport';

function setup() {
  const t = createTestService();
  const skills = createSkillsStore({
    service: t.service,
    projectRoot: () => null,
    activeProfileId: () => t.profile.id,
    signedIn: () => true,
    confirm: vi.fn(async () => true),
    log: () => undefined,
  });
  return { ...t, skills };
}

const kPath = `${kUserDir}/pdf-tools/SKILL.md`;

type Edit = (backend: SkillsBackend) => void;
const rewrite = (path: string, change: (text: string) => string): Edit => (backend) =>
  backend.put(kUserDir, 'pdf-tools', path, change(backend.text(kUserDir, 'pdf-tools', path)!));

describe('update detection through the skills store', () => {
  const rows: [string, Edit, string[]][] = [
    ['SKILL.md written again with the same text', rewrite('SKILL.md', (text) => text), []],
    ['a payload file written again with the same bytes', rewrite('reference.md', (text) => text), []],
    ['SKILL.md with one character changed', rewrite('SKILL.md', (text) => text.replace('PDF Tools', 'PDF Tooks')), ['SKILL.md']],
    ['a payload file with one byte changed', rewrite('reference.md', (text) => text.replace('1', '2')), ['reference.md']],
    ['a script whose bytes alone changed', (backend) => backend.put(kUserDir, 'pdf-tools', 'scripts/extract.py', new Uint8Array([0xff, 0xfe])), ['scripts/extract.py']],
  ];

  it.each(rows)('%s', async (_name, edit, changed) => {
    const s = setup();
    await s.skills.refreshAvailable(true);
    await s.skills.install(s.skills.store.getState().available.find((skill) => skill.slug === 'pdf-tools')!, null, 'tavro');
    edit(s.backend);
    const skill = s.skills.store.getState().installed.find((entry) => entry.path === kPath)!;

    const status = await s.skills.loadSyncStatus(skill, true);
    expect(status).toMatchObject({
      state: changed.length > 0 ? 'local-changes' : 'current',
      hasLocalChanges: changed.length > 0,
      changedLocalFiles: changed,
      missingManagedFiles: [],
    });
    expect(s.skills.store.getState().syncStatuses[kPath]?.state).toBe(status!.state);

    // An upstream update is taken only by a skill without local changes.
    s.catalog.skills.get('pdf-tools')!.skill_md += '\nNew step.\n';
    const before = s.backend.text(kUserDir, 'pdf-tools', 'SKILL.md');
    expect(await s.skills.refresh(true)).toEqual({ updated: changed.length > 0 ? 0 : 1, alreadyCurrent: 0, failed: 0 });
    if (changed.length > 0) expect(s.backend.text(kUserDir, 'pdf-tools', 'SKILL.md')).toBe(before);
    else expect(s.backend.text(kUserDir, 'pdf-tools', 'SKILL.md')).toContain('New step.');
  });
});

describe('comparing the recorded hashes with the files now', () => {
  const recorded = { 'SKILL.md': 'a1', 'reference.md': 'b2', 'scripts/extract.py': 'c3' };

  it.each([
    ['every hash as recorded', { 'SKILL.md': 'a1', 'reference.md': 'b2', 'scripts/extract.py': 'c3' }, [], []],
    ['one hash differing', { 'SKILL.md': 'a1', 'reference.md': 'bX', 'scripts/extract.py': 'c3' }, ['reference.md'], []],
    ['one file unreadable', { 'SKILL.md': 'a1', 'reference.md': 'b2', 'scripts/extract.py': null }, [], ['scripts/extract.py']],
    ['one differing and one unreadable', { 'SKILL.md': 'aX', 'reference.md': null, 'scripts/extract.py': 'c3' }, ['SKILL.md'], ['reference.md']],
  ])('%s', (_name, local, changed, missing) => {
    expect(managedFileChanges(recorded, local)).toEqual({ changed, missing });
  });

  it('takes two readings as the same in any order, and a missing file as unlike any hash', () => {
    expect(sameLocalState({ a: '1', b: null }, { b: null, a: '1' })).toBe(true);
    expect(sameLocalState({ a: '1', b: null }, { a: '1', b: '2' })).toBe(false);
    expect(sameLocalState({ a: '1' }, { a: '1', b: '2' })).toBe(false);
  });
});
