// The editor header's publish button for a skill's own files: "Publish" while the skill's slug is
// not in the catalog, "Publish update" when the catalog entry is the signed-in user's, nothing for
// a skill someone else published. It opens the skills screens' publish dialogs for that skill.
import { useState } from 'react';
import { useStore } from 'zustand';
import { PublishDialog, PublishUpdateDialog } from './SkillDialogs';
import { catalogMatches, type SkillsService } from './skillsService';
import type { SkillsStore } from './skillsStore';
import type { CatalogSkill, InstalledSkill } from './types';

export interface EditorPublishDeps {
  skills: SkillsStore;
  service: SkillsService;
  signedIn: () => boolean;
  currentUserId: () => string | null;
}

export type PublishTarget = { kind: 'publish'; skill: InstalledSkill } | { kind: 'update'; skill: InstalledSkill; record: CatalogSkill };

const folderOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '');
const inside = (path: string, folder: string) => folder !== '' && (path === folder || path.startsWith(`${folder}/`) || path.startsWith(`${folder}\\`));

export function editorPublishTarget(
  filePath: string,
  installed: readonly InstalledSkill[],
  available: readonly CatalogSkill[],
  userId: string | null,
): PublishTarget | null {
  const skill = installed.find(
    (candidate) =>
      inside(filePath, `${candidate.skillsDir}/${candidate.dirName}`) ||
      (candidate.authoringPath !== undefined && inside(filePath, folderOf(candidate.authoringPath))),
  );
  if (skill === undefined) return null;
  const record = available.find((entry) => catalogMatches(entry, skill) && entry.publisher.createdByUserId !== null) ?? null;
  if (record === null) return { kind: 'publish', skill };
  return userId !== null && record.publisher.createdByUserId === userId ? { kind: 'update', skill, record } : null;
}

export function EditorPublishButton({ deps, filePath }: { deps: EditorPublishDeps; filePath: string }) {
  const state = useStore(deps.skills.store);
  const [open, setOpen] = useState<PublishTarget | null>(null);
  const target = deps.signedIn() ? editorPublishTarget(filePath, state.installed, state.available, deps.currentUserId()) : null;
  const reload = async () => {
    await deps.skills.refresh().catch((error: unknown) => console.warn('[Skills] Refreshing after a publish failed:', error));
  };
  return (
    <>
      {target !== null ? (
        <button
          type="button"
          className="button"
          data-testid="editor-publish"
          title={target.kind === 'publish' ? 'Publish this skill to Tavro Skills' : 'Publish a new version to Tavro Skills'}
          onClick={() => setOpen(target)}
        >
          {target.kind === 'publish' ? 'Publish' : 'Publish update'}
        </button>
      ) : null}
      {open?.kind === 'publish' ? (
        <PublishDialog
          skill={open.skill}
          onClose={() => setOpen(null)}
          onPublish={async (visibility, version) => {
            await deps.service.publishLocalSkill(open.skill, { visibility, version });
            const installed = await deps.service.installPublishedSkill(open.skill);
            deps.skills.replaceInstalled(installed);
            await reload();
          }}
        />
      ) : null}
      {open?.kind === 'update' ? (
        <PublishUpdateDialog
          skill={open.skill}
          record={open.record}
          onClose={() => setOpen(null)}
          onPublish={async (version, changelog) => {
            await deps.service.publishNewVersion(open.skill, { version, changelog });
            await reload();
          }}
        />
      ) : null}
    </>
  );
}
