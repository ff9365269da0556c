// A pasted assistant reply as a reviewed draft, and the two ways out: the archive download and the
// save into the local skill folder.
import { buildSkillBundle, provenanceFile, writeTar, type RecordingSkillBundle } from './bundle';
import { draftReadiness, kNoDraftJson, normaliseDraft, parseReply, type DraftReadiness, type RecordingSkillDraft } from './drafts';
import type { RedactionFinding } from './scanner';
import type { RecordingSession } from './types';

export interface DraftReview {
  draft: RecordingSkillDraft;
  readiness: DraftReadiness;
  bundle: RecordingSkillBundle & { fileCount: number };
  parsedAtMs: number;
}

export function reviewReply(
  reply: string,
  session: RecordingSession,
  extraFindings: readonly RedactionFinding[] = [],
  now: number = Date.now(),
): DraftReview | { error: string } {
  const parsed = parseReply(reply);
  if (parsed === undefined) return { error: kNoDraftJson };
  const draft = normaliseDraft(parsed.value, session, extraFindings, now);
  const bundle = buildSkillBundle(draft);
  return { draft, readiness: draftReadiness(draft), bundle: { ...bundle, fileCount: bundle.files.length }, parsedAtMs: now };
}

export const kTarMime = 'application/x-tar';

// What a download needs of the page; the tests hand in a recorder.
export interface DownloadPort {
  save: (file: Blob, name: string) => void;
}

export function browserDownload(): DownloadPort {
  return {
    save: (file, name) => {
      const url = URL.createObjectURL(file);
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      link.click();
      URL.revokeObjectURL(url);
    },
  };
}

export function downloadBundle(review: DraftReview, port: DownloadPort = browserDownload()): void {
  if (!review.readiness.canPublish) return;
  const archive = writeTar(review.bundle.files, review.bundle.slug, 0);
  port.save(new Blob([archive as BlobPart], { type: kTarMime }), `${review.bundle.slug}.tar`);
}

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

export interface SavedSkill {
  slug: string;
  path: string;
  fileCount: number;
}

// `invoke` is null outside the desktop shell.
export async function saveSkillBundle(draft: RecordingSkillDraft, invoke: Invoke | null): Promise<SavedSkill> {
  if (invoke === null) throw new Error('Recording skill bundles can only be saved in Tavro Desktop.');
  const readiness = draftReadiness(draft);
  if (!readiness.canPublish) throw new Error(['Recording skill draft is not ready to save.', ...readiness.blockingReasons].join(' '));
  const bundle = buildSkillBundle(draft);
  const skill = bundle.files.find((file) => file.path === 'SKILL.md');
  if (skill === undefined) throw new Error('Generated recording skill bundle is missing SKILL.md.');
  const extraFiles = [...bundle.files.filter((file) => file !== skill), provenanceFile(draft, bundle.slug)];
  const skillsDir = await invoke('get_tavro_skill_authoring_dir', {});
  const path = await invoke('create_skill_bundle_folder', { skillsDir, slug: bundle.slug, content: skill.content, extraFiles: JSON.stringify(extraFiles) });
  return { slug: bundle.slug, path: String(path), fileCount: bundle.files.length + 1 };
}
