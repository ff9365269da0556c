// The records of the skills area: catalogue entries, installed skills, sync states and statuses,
// revisions and install progress.

export type SkillScope = 'tavro' | 'claude' | 'project';

export interface PublisherInfo {
  createdByUserId: string | null;
  ownerUserId: string | null;
  visibility: string | null;
  discoverability: string | null;
  publishStatus: string | null;
}

export interface CatalogSkill {
  id: string;
  slug: string;
  skillFolderName: string | null;
  folderSlug: string | null;
  name: string;
  description: string;
  source: 'tavro' | 'local';
  sourceUrl: string;
  tags: string[];
  version: string | null;
  lastModified: string | null;
  author?: string | null;
  publisher: PublisherInfo;
}

export interface SyncState {
  version: 1;
  upstreamSource: string;
  upstreamSourceUrl: string;
  syncedRevision: string | null;
  syncedAt: number;
  managedFiles: Record<string, string>;
  upstreamDeleted?: boolean;
}

export interface InstalledSkill {
  id: string;
  slug: string;
  name: string;
  displayName: string;
  description: string;
  tags: string[];
  excludeHosts: string[];
  includes: string[];
  version: string | null;
  author: string | null;
  source: 'local';
  scope: SkillScope;
  skillsDir: string;
  dirName: string;
  path: string;
  authoringPath?: string;
  installedAt: number | null;
  enabled: boolean;
  contentHash: string;
  upstreamSource?: string;
  upstreamSourceUrl?: string;
  syncState?: SyncState;
  payloadStatus?: 'ready' | 'failed';
  missingPayloadFiles?: string[];
}

export interface Revision {
  sha: string;
  shortSha: string;
  committedAt: string | null;
  message: string | null;
  changedFiles: string[];
}

export type SyncStateKind = 'current' | 'bootstrap-required' | 'update-available' | 'local-changes' | 'error';

export interface SyncStatus {
  state: SyncStateKind;
  updateAvailable: boolean;
  hasLocalChanges: boolean;
  syncedRevision: string | null;
  remoteRevision: Revision | null;
  changedLocalFiles: string[];
  localManagedState: Record<string, string | null>;
  missingManagedFiles: string[];
  error?: string;
}

export interface InstallProgress {
  stage: 'downloading' | 'installing';
  downloadedBytes: number;
  totalBytes: number | null;
  progressPercent: number | null;
  filesCompleted: number;
  filesTotal: number;
  currentFile: string | null;
  message: string;
}

export type ProgressCallback = (progress: InstallProgress) => void;

export interface RefreshCounts {
  updated: number;
  alreadyCurrent: number;
  failed: number;
}
