// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { render } from '../test/render';
import { EditorPublishButton, editorPublishTarget, type EditorPublishDeps } from './EditorPublish';
import type { CatalogSkill, InstalledSkill } from './types';

const skill = (slug: string, extra: Partial<InstalledSkill> = {}): InstalledSkill =>
  ({ id: slug, slug, name: slug, displayName: slug, description: '', tags: [], skillsDir: '/home/u/.tavro/skills', dirName: slug, path: `/home/u/.tavro/skills/${slug}/SKILL.md`, version: '0.1.0', ...extra }) as InstalledSkill;
const entry = (slug: string, createdBy: string | null): CatalogSkill =>
  ({ id: `tavro:${slug}`, slug, skillFolderName: null, name: slug, publisher: { createdByUserId: createdBy, ownerUserId: createdBy, visibility: 'public', discoverability: null, publishStatus: null } }) as unknown as CatalogSkill;

const kInstalled = [skill('mine'), skill('theirs'), skill('fresh'), skill('drafted', { authoringPath: '/home/u/.tavro/authoring/drafted/SKILL.md' })];
const kCatalog = [entry('mine', 'u1'), entry('theirs', 'u2')];

describe('the editor publish button', () => {
  it.each<[string, string | null]>([
    ['/home/u/.tavro/skills/fresh/SKILL.md', 'publish'],
    ['/home/u/.tavro/skills/fresh/scripts/run.sh', 'publish'],
    ['/home/u/.tavro/authoring/drafted/notes.md', 'publish'],
    ['/home/u/.tavro/skills/mine/SKILL.md', 'update'],
    ['/home/u/.tavro/skills/theirs/SKILL.md', null],
    ['/home/u/.tavro/skills/freshly/SKILL.md', null],
    ['/work/project/src/a.ts', null],
  ])('%s gives %s', (path, kind) => {
    expect(editorPublishTarget(path, kInstalled, kCatalog, 'u1')?.kind ?? null).toBe(kind);
  });

  const deps = (signedIn: boolean): EditorPublishDeps =>
    ({
      skills: { store: createStore(() => ({ installed: kInstalled, available: kCatalog })), refresh: async () => undefined, replaceInstalled: () => undefined },
      service: {},
      signedIn: () => signedIn,
      currentUserId: () => 'u1',
    }) as unknown as EditorPublishDeps;

  it('opens the first-publish dialog, and says "Publish update" for the user\'s own skill', async () => {
    const view = await render(<EditorPublishButton deps={deps(true)} filePath="/home/u/.tavro/skills/fresh/SKILL.md" />);
    const button = view.container.querySelector('[data-testid="editor-publish"]') as HTMLButtonElement;
    expect([button.textContent, button.title]).toEqual(['Publish', 'Publish this skill to Tavro Skills']);
    await act(async () => button.click());
    expect(document.body.textContent).toContain('Publish to Tavro Skills');
    const own = await render(<EditorPublishButton deps={deps(true)} filePath="/home/u/.tavro/skills/mine/SKILL.md" />);
    const update = own.container.querySelector('[data-testid="editor-publish"]') as HTMLButtonElement;
    expect([update.textContent, update.title]).toEqual(['Publish update', 'Publish a new version to Tavro Skills']);
  });

  it('shows nothing signed out', async () => {
    const view = await render(<EditorPublishButton deps={deps(false)} filePath="/home/u/.tavro/skills/fresh/SKILL.md" />);
    expect(view.container.querySelector('[data-testid="editor-publish"]')).toBeNull();
  });
});
