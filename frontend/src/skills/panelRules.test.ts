// The panel's rules that need no screen: the lists, the header texts and a skill dropped on a terminal.
import { describe, expect, it } from 'vitest';
import { attentionLines, catalogList, droppedSkillPrompt, refreshSummary } from './panelRules';
import { createTestService, kUserDir } from './testSupport';
import type { SyncStatus } from './types';

describe('panel rules', () => {
  it('leaves out of the catalogue a skill whose folder name is an installed slug', async () => {
    const t = createTestService();
    t.backend.put(kUserDir, 'sheets', 'SKILL.md', '---\nname: sheets\n---\n');
    const installed = await t.service.listAllInstalled(null);
    const available = await t.service.fetchIndex(true);
    expect(catalogList(available, installed, '').map((skill) => skill.slug)).toEqual(['fence-demo', 'pdf-tools', 'tavro-skill-creator']);
    expect(catalogList(available, installed, 'DEMO').map((skill) => skill.slug)).toEqual(['fence-demo']);
  });

  it.each([
    [{ updated: 2, failed: 1 }, '2 skills updated'],
    [{ updated: 1, failed: 0 }, '1 skill updated'],
    [{ updated: 0, failed: 1 }, 'Refresh failed for 1 skill'],
    [{ updated: 0, failed: 3 }, 'Refresh failed for 3 skills'],
    [{ updated: 0, failed: 0 }, 'All skills up to date'],
  ])('summarises %j as %j', (counts, text) => expect(refreshSummary(counts)).toBe(text));

  it('counts updates and local edits in the attention banner', () => {
    const status = (state: SyncStatus['state'], hasLocalChanges = false) => ({ state, hasLocalChanges }) as SyncStatus;
    expect(attentionLines([status('update-available'), status('bootstrap-required'), status('local-changes', true), null])).toEqual([
      '2 upstream updates available.',
      '1 installed skill has local edits.',
    ]);
    expect(attentionLines([status('local-changes', true), status('local-changes', true)])).toEqual(['2 installed skills have local edits.']);
  });

  it('builds the prompt of a dropped skill from disk when installed under any identity, else from the catalogue', async () => {
    const t = createTestService();
    const entry = (await t.service.fetchIndex(true)).find((skill) => skill.slug === 'fence-demo')!;
    const installed = await t.service.install(entry, null, 'tavro', null);
    await t.service.renameSkillDir(kUserDir, 'fence-demo', 'Fence-Copy');
    t.backend.put(kUserDir, 'Fence-Copy', 'SKILL.md', '---\nname: fence-copy\n---\nlocal text');
    const [moved] = await t.service.listAllInstalled(null);
    const sources = {
      installed: () => [moved!],
      available: () => [] as never[],
      readContent: (skill: typeof installed) => t.service.readContent(skill),
      fetchContent: (skill: Parameters<typeof t.service.fetchContent>[0]) => t.service.fetchContent(skill),
    };
    const payload = { id: 'x', displayName: 'Fence', name: 'fence', slug: 'FENCE-DEMO', sourceUrl: null };
    expect(await droppedSkillPrompt(payload, sources)).toBe('Use this SKILL.md as context for fence-copy:\n\n```markdown\n---\nname: fence-copy\n---\nlocal text\n```');
    const fromCatalog = await droppedSkillPrompt({ ...payload, slug: 'pdf-tools', name: 'PDF Tools' }, sources);
    expect(fromCatalog).toMatch(/^Use this SKILL\.md as context for PDF Tools:\n\n```markdown\n---\nname: pdf-tools/);
    t.backend.put(kUserDir, 'Fence-Copy', 'SKILL.md', '   ');
    expect(await droppedSkillPrompt(payload, sources)).toBeNull();
  });
});
