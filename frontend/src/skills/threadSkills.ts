// The skills a chat or agent composer reaches through the shell: the sync of a thread's recent
// skill, and a skill dragged from the panel onto the composer, installed first when it is not.
import { carriesSkill, dispatchRunSkill, readSkillDrag } from './panelRules';
import type { SkillsStore } from './skillsStore';
import type { CatalogSkill, InstalledSkill } from './types';

export interface ThreadSkillsDeps {
  skills: SkillsStore;
  fetchContent: (skill: CatalogSkill) => Promise<string>;
  readContent: (skill: InstalledSkill) => Promise<string | null>;
  target?: EventTarget;
}

const upstreamSlug = (skill: InstalledSkill) => skill.syncState?.upstreamSourceUrl.replace(/^tavro-skills:/, '').toLowerCase();

// The installed skill of that identity: slug, upstream slug or folder name, in any case.
export function installedByIdentity(installed: readonly InstalledSkill[], slug: string): InstalledSkill | undefined {
  const wanted = slug.toLowerCase();
  return installed.find((skill) => skill.slug.toLowerCase() === wanted || upstreamSlug(skill) === wanted || skill.dirName.toLowerCase() === wanted);
}

export function createThreadSkills(deps: ThreadSkillsDeps) {
  const { skills } = deps;
  const installed = () => skills.store.getState().installed;
  return {
    subscribe: (listener: () => void) => skills.store.subscribe(() => listener()),
    // The composer's list: an installed skill whose payload failed is not offered.
    entries: () =>
      installed().map((skill) => ({
        slug: skill.slug,
        commandName: skill.slug,
        displayName: skill.displayName,
        enabled: skill.enabled && skill.payloadStatus !== 'failed',
      })),
    // The installed skill a typed name invokes, the list read again once when none does.
    async resolve(name: string): Promise<{ slug: string; content: string | null } | null> {
      const find = () => {
        const skill = installedByIdentity(installed(), name);
        return skill !== undefined && skill.enabled && skill.payloadStatus !== 'failed' ? skill : undefined;
      };
      let skill = find();
      if (skill === undefined) {
        await skills.refreshInstalled();
        skill = find();
      }
      if (skill === undefined) return null;
      let content: string | null = null;
      try {
        content = await deps.readContent(skill);
      } catch (error) {
        console.warn('[AgentChat] Failed to load skill content:', error);
      }
      return { slug: skill.slug, content };
    },
    needsSync: (slug: string) => {
      const skill = installedByIdentity(installed(), slug);
      return skill !== undefined && skills.skillNeedsSync(skill);
    },
    async sync(slug: string) {
      const skill = installedByIdentity(installed(), slug);
      if (skill === undefined) throw new Error(`/${slug} is not installed`);
      const result = await skills.syncInstalledSkill(skill);
      return result.outcome === 'untracked' || result.outcome === 'error'
        ? { outcome: result.outcome, message: result.message }
        : { outcome: result.outcome };
    },
    carries: (transfer: DataTransfer | null) => carriesSkill(transfer),
    async drop(transfer: DataTransfer | null, kind: 'chat' | 'agent', threadId: string): Promise<boolean> {
      const payload = readSkillDrag(transfer);
      if (payload === null) return false;
      // The list read again once first, as for a typed name: a skill on disk that the page has not
      // listed yet is taken as it is, not installed over from the catalogue.
      let skill = installedByIdentity(installed(), payload.slug);
      if (skill === undefined) {
        await skills.refreshInstalled();
        skill = installedByIdentity(installed(), payload.slug);
      }
      if (skill === undefined) {
        const available = skills.store.getState().available;
        // A skill the catalogue has not listed here is rebuilt from its slug and address.
        const catalog: CatalogSkill = available.find((entry) => entry.slug === payload.slug || entry.id === payload.id) ?? {
          id: payload.id || `tavro:${payload.slug}`,
          slug: payload.slug,
          skillFolderName: null,
          folderSlug: null,
          name: payload.displayName,
          description: '',
          source: 'tavro',
          sourceUrl: payload.sourceUrl ?? `tavro-skills:${payload.slug}`,
          tags: [],
          version: null,
          lastModified: null,
          publisher: { createdByUserId: null, ownerUserId: null, visibility: null, discoverability: null, publishStatus: null },
        };
        const content = await deps.fetchContent(catalog);
        skill = await skills.install(catalog, content, 'tavro');
      }
      dispatchRunSkill(deps.target ?? window, kind, threadId, skill);
      return true;
    },
  };
}

export type ThreadSkills = ReturnType<typeof createThreadSkills>;
