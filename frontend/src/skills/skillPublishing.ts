// Authoring and publishing: a new skill folder for the user's own skill, what a publish sends (the
// SKILL.md and payload files, never the user's own files), the organization folder and Git author
// identity a public or paid publish needs first, new versions, metadata and deletion.
import { SkillsApiError } from './catalogApi';
import type { SkillFolders } from './skillFolders';
import type { SkillInstaller } from './skillInstall';
import type { SkillsContext } from './skillsContext';
import { isPublishable, kSourcePrefix } from './skillText';
import { upstreamSlugOf } from './skillUpdates';
import type { InstalledSkill, ProgressCallback } from './types';

const kebabFolder = (text: string) =>
  text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 96)
    .replace(/-+$/g, '');

export type SkillPublishing = ReturnType<typeof createSkillPublishing>;

export function createSkillPublishing(
  ctx: SkillsContext,
  folders: Pick<SkillFolders, 'getAuthoringDir' | 'readContent'>,
  installer: Pick<SkillInstaller, 'install'>,
) {
  const { deps, call, invoke, requireDesktop } = ctx;

  async function createSkillFolder(name: string, description: string | null, slug: string) {
    requireDesktop('Skills can only be created in the desktop app');
    const skillsDir = await folders.getAuthoringDir();
    return invoke<string>('create_skill_folder', { skillsDir, slug, name, description });
  }

  async function prerequisite<T>(step: () => Promise<T>, failure: string, kind: string): Promise<T> {
    try {
      return await step();
    } catch (error) {
      if (error instanceof SkillsApiError && error.status !== null && ![401, 403, 404, 409].includes(error.status)) {
        const message = `${failure} (status=${error.status})`;
        deps.report?.(kind, message);
        throw new Error(message);
      }
      throw error;
    }
  }

  async function ensurePublicPrerequisites() {
    const account = deps.account?.() ?? null;
    const orgId = account?.defaultOrgId ?? null;
    if (orgId === null || orgId === '') throw new Error('Public or paid skills require a default organization before publishing.');
    let hasFolder = false;
    try {
      await prerequisite(
        () => call({ path: `/organizations/${encodeURIComponent(orgId)}/folder` }, 'Failed to load organization folder details'),
        'Failed to load organization folder details',
        'SkillPublishOrgFolderLoadFailure',
      );
      hasFolder = true;
    } catch (error) {
      if (!(error instanceof SkillsApiError)) throw error;
      if (error.status === 403) {
        throw new Error('You do not have permission to inspect the organization skill folder. Ask an organization admin before publishing publicly.');
      }
      if (error.status !== 404 && error.status !== 409) throw error;
    }
    if (!hasFolder) {
      const organizations = (await deps.organizations?.()) ?? [];
      const org = organizations.find((candidate) => candidate.id === orgId);
      if (org === undefined) throw new Error('Public or paid skills require the default organization to be available before publishing.');
      const folder = kebabFolder(org.slug ?? org.name) || `org-${orgId.slice(0, 8)}`;
      try {
        await prerequisite(
          () => call({ method: 'POST', path: `/organizations/${encodeURIComponent(orgId)}/folder`, body: { folder_slug: folder } }, 'Failed to create organization skill folder'),
          'Failed to create organization skill folder',
          'SkillPublishOrgFolderCreateFailure',
        );
      } catch (error) {
        if (error instanceof SkillsApiError && error.status === 403) {
          throw new Error('You do not have permission to create the organization skill folder. Ask an organization admin before publishing publicly.');
        }
        if (error instanceof SkillsApiError && error.status === 409) {
          throw new Error(`The organization skill folder "${folder}" is already used. Configure a different organization folder before publishing.`);
        }
        throw error;
      }
      await prerequisite(
        () => call({ path: `/organizations/${encodeURIComponent(orgId)}/folder` }, 'Failed to verify organization skill folder'),
        'Failed to verify organization skill folder',
        'SkillPublishOrgFolderVerifyFailure',
      );
    }
    try {
      await prerequisite(
        () => call({ path: '/git-identity' }, 'Failed to load Git author identity details'),
        'Failed to load Git author identity details',
        'SkillPublishAuthorIdentityLoadFailure',
      );
      return;
    } catch (error) {
      if (!(error instanceof SkillsApiError) || error.status !== 404) throw error;
    }
    const email = account?.email ?? '';
    const displayName = account?.name || email;
    if (email === '' || displayName === '') throw new Error('Public or paid skills require an account name and email for Git author attribution.');
    await prerequisite(
      () => call({ method: 'PUT', path: '/git-identity', body: { display_name: displayName, git_email: email } }, 'Failed to configure Git author identity'),
      'Failed to configure Git author identity',
      'SkillPublishAuthorIdentityUpsertFailure',
    );
    await prerequisite(
      () => call({ path: '/git-identity' }, 'Failed to verify Git author identity'),
      'Failed to verify Git author identity',
      'SkillPublishAuthorIdentityVerifyFailure',
    );
  }

  // What a publish sends: the SKILL.md text and the payload files, never the user's own files.
  async function publishPayload(skill: InstalledSkill) {
    const content = await folders.readContent(skill);
    if (typeof content !== 'string' || content === '') throw new Error(`Could not read SKILL.md for ${skill.slug}`);
    const listed = (await invoke<{ path: string; contentB64: string }[]>('list_skill_payload_files', {
      skillsDir: skill.skillsDir,
      slug: skill.dirName,
    })) ?? [];
    const files = listed.filter((file) => isPublishable(file.path)).map((file) => ({ path: file.path, content_b64: file.contentB64 }));
    return { content, files };
  }

  async function publishLocalSkill(skill: InstalledSkill, options: { visibility: string; version?: string; discoverability?: string }) {
    requireDesktop('Skills can only be published from the desktop app');
    if (options.visibility === 'public' || options.visibility === 'paid') await ensurePublicPrerequisites();
    const { content, files } = await publishPayload(skill);
    const { json } = await call(
      {
        method: 'POST',
        path: '/skills',
        body: {
          slug: skill.slug,
          name: skill.displayName,
          description: skill.description,
          visibility: options.visibility,
          discoverability: options.discoverability ?? 'listed',
          skill_md: content,
          files: files.length === 0 ? null : files,
          version: options.version ?? '0.1.0',
          publish_now: true,
        },
      },
      `Failed to publish skill ${skill.slug}`,
    );
    return json;
  }

  async function publishNewVersion(skill: InstalledSkill, options: { version: string; changelog?: string }) {
    requireDesktop('Skills can only be published from the desktop app');
    const slug = upstreamSlugOf(skill) ?? skill.slug;
    const { content, files } = await publishPayload(skill);
    const { json } = await call(
      {
        method: 'POST',
        path: `/skills/${encodeURIComponent(slug)}/versions`,
        body: { version: options.version, skill_md: content, files, changelog: options.changelog ?? '' },
      },
      `Failed to publish version of ${slug}`,
    );
    return json;
  }

  async function installPublishedSkill(skill: Pick<InstalledSkill, 'slug' | 'displayName' | 'description'>, onProgress?: ProgressCallback) {
    return installer.install(
      { id: `tavro:${skill.slug}`, slug: skill.slug, name: skill.displayName, description: skill.description, source: 'tavro', sourceUrl: `${kSourcePrefix}${skill.slug}` },
      null,
      'tavro',
      null,
      onProgress,
    );
  }

  async function updatePublishedMetadata(slug: string, patch: { visibility: string }) {
    const { json } = await call({ method: 'PATCH', path: `/skills/${encodeURIComponent(slug)}`, body: patch }, `Failed to update skill ${slug}`);
    return json;
  }

  async function deletePublishedSkill(slug: string) {
    await call({ method: 'DELETE', path: `/skills/${encodeURIComponent(slug)}` }, `Failed to delete skill ${slug}`);
  }

  return { createSkillFolder, publishLocalSkill, installPublishedSkill, publishNewVersion, updatePublishedMetadata, deletePublishedSkill };
}
