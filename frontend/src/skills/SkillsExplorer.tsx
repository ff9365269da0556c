// The skills panel: the catalogue and the installed skills in three tabs, installs with their
// progress, sync and refresh, running a skill in the active thread, and the four dialogs.
import { useInfiniteQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import {
  attentionLines,
  catalogList,
  dispatchRunSkill,
  displayNameOf,
  installDragReset,
  installedList,
  kCatalogPageSize,
  pasteIntoTerminal,
  refreshSummary,
  runTooltip,
  scopeLetter,
  startSkillDrag,
  statusBadge,
  type PanelTab,
  type RunTarget,
} from './panelRules';
import { CreateSkillDialog, ManageDialog, PublishDialog, PublishUpdateDialog } from './SkillDialogs';
import { authoredSlug, formatBytes, parseSkillMd, skillNamesOf } from './skillText';
import { catalogMatches, upstreamSlugOf, type SkillsService } from './skillsService';
import { needsSync, type SkillsStore } from './skillsStore';
import type { CatalogSkill, InstallProgress, InstalledSkill } from './types';
import './skills.css';
import { Icon } from '../frame/icons';
import { Tabs } from '../frame/components/Tabs';

export interface SkillsPanelDeps {
  skills: SkillsStore;
  service: SkillsService;
  runTarget: () => RunTarget | null;
  subscribeTarget: (listener: () => void) => () => void;
  currentUserId: () => string | null;
  profileId: () => string | null;
  openEditor: (path: string, folder: string) => void;
  fetchUrl: (url: string) => Promise<Response>;
  alert: (message: string) => void;
  events?: EventTarget;
}

export const SkillsPanelContext = createContext<SkillsPanelDeps | null>(null);

const kCreatorSlug = 'tavro-skill-creator';
const kLoadMoreMarginPx = 240;
const kFillMarginPx = 80;
const kSummaryMs = 4000;

const failureText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function ProgressBar({ progress }: { progress: InstallProgress }) {
  const right =
    progress.totalBytes !== null && progress.totalBytes > 0
      ? `${progress.progressPercent ?? 0}%`
      : progress.stage === 'installing'
        ? 'Installing'
        : 'Downloading';
  const tooltip =
    progress.totalBytes !== null && progress.totalBytes > 0 ? `${formatBytes(progress.downloadedBytes)} / ${formatBytes(progress.totalBytes)}` : undefined;
  return (
    <div className="skills-progress" title={tooltip} role="progressbar" aria-valuenow={progress.progressPercent ?? undefined}>
      <div className="skills-progress-bar" style={{ width: `${progress.progressPercent ?? 0}%` }} />
      <span className="skills-progress-message">{progress.message}</span>
      <span className="skills-progress-right">{right}</span>
    </div>
  );
}

export function SkillsExplorer({ panelMode = false, collapsed = false }: { panelMode?: boolean; collapsed?: boolean }) {
  const deps = useContext(SkillsPanelContext);
  if (deps === null) return null;
  return <Explorer deps={deps} panelMode={panelMode} collapsed={collapsed} />;
}

function Explorer({ deps, panelMode, collapsed }: { deps: SkillsPanelDeps; panelMode: boolean; collapsed: boolean }) {
  const { skills, service } = deps;
  const events = deps.events ?? window;
  const state = useStore(skills.store);
  const target = useSyncExternalStore(deps.subscribeTarget, deps.runTarget);
  const queryClient = useQueryClient();
  const [tab, setTab] = useState<PanelTab>('all');
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [content, setContent] = useState<{ id: string; text: string | null; failed: boolean } | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [progress, setProgress] = useState<Record<string, InstallProgress>>({});
  const [failure, setFailure] = useState<{ slug: string; message: string } | null>(null);
  const [incomplete, setIncomplete] = useState<{ slug: string; missing: string[] } | null>(null);
  const [summary, setSummary] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [publishing, setPublishing] = useState<InstalledSkill | null>(null);
  const [updating, setUpdating] = useState<InstalledSkill | null>(null);
  const [managing, setManaging] = useState<CatalogSkill | null>(null);
  const [urlField, setUrlField] = useState<string | null>(null);
  const [urlError, setUrlError] = useState<string | null>(null);
  // The rows wait for the installed skills, and the skill creator a first opening installs: drawn
  // before them, the catalogue rows would move down under the pointer as they come in above.
  const [opening, setOpening] = useState(true);
  const list = useRef<HTMLDivElement>(null);
  const trimmed = search.trim();
  const profileId = deps.profileId();

  const catalog = useInfiniteQuery({
    queryKey: ['skills-catalog', profileId, trimmed],
    queryFn: ({ pageParam }) => service.fetchCatalogPage(kCatalogPageSize, pageParam, trimmed),
    initialPageParam: 0,
    getNextPageParam: (page) => page.nextOffset ?? undefined,
    enabled: tab === 'all',
    retry: false,
  });

  // Catalogue pages join the store's available skills.
  useEffect(() => {
    const pages = catalog.data?.pages;
    if (pages === undefined) return;
    const known = new Map(skills.store.getState().available.map((skill) => [skill.slug, skill]));
    let added = false;
    for (const page of pages) {
      for (const skill of page.skills) {
        if (known.get(skill.slug) !== skill) {
          known.set(skill.slug, skill);
          added = true;
        }
      }
    }
    if (added) skills.setAvailableCatalog([...known.values()]);
  }, [catalog.data, skills]);

  const installSkill = useCallback(
    async (entry: CatalogSkill, quiet = false) => {
      const text = await service.fetchContent(entry);
      if (!text) throw new Error(`No SKILL.md content available for ${entry.slug}`);
      const installed = await skills.install(entry, text, 'tavro', (step) => {
        if (!quiet) setProgress((known) => ({ ...known, [entry.id]: step }));
      });
      await skills.loadSyncStatus(installed);
      return installed;
    },
    [service, skills],
  );

  // On opening: the installed list, the built-in skill creator, every sync status.
  useEffect(() => {
    let live = true;
    const cleanup = installDragReset(window);
    void (async () => {
      const installed = await skills.refreshInstalled();
      if (!live) return;
      if (installed.some((skill) => skill.slug === kCreatorSlug || upstreamSlugOf(skill) === kCreatorSlug)) setOpening(false);
      else {
        const creator: CatalogSkill = {
          id: `tavro:${kCreatorSlug}`,
          slug: kCreatorSlug,
          skillFolderName: kCreatorSlug,
          folderSlug: null,
          name: 'Skill Creator',
          description: '',
          source: 'tavro',
          sourceUrl: `tavro-skills:${kCreatorSlug}`,
          tags: ['meta', 'creation'],
          version: null,
          lastModified: null,
          publisher: { createdByUserId: null, ownerUserId: null, visibility: null, discoverability: null, publishStatus: null },
        };
        await installSkill(creator, true).catch((error: unknown) => console.warn('[Skills] Installing the skill creator failed:', error));
        if (live) setOpening(false);
      }
      if (live) await skills.refreshAllSyncStatuses();
    })();
    return () => {
      live = false;
      cleanup();
    };
  }, [skills, installSkill]);

  const statuses = state.syncStatuses;
  const installedShown = useMemo(
    () => installedList(state.installed, state.available, statuses, tab, search),
    [state.installed, state.available, statuses, tab, search],
  );
  const catalogShown = useMemo(() => (tab === 'all' ? catalogList(state.available, state.installed, search) : []), [tab, state.available, state.installed, search]);
  const needsSyncCount = state.installed.filter((skill) => needsSync(statuses[skill.path])).length;
  const attention = attentionLines(state.installed.map((skill) => statuses[skill.path]));
  const userId = deps.currentUserId();
  const recordOf = (skill: InstalledSkill) => state.available.find((entry) => catalogMatches(entry, skill) && entry.publisher.createdByUserId !== null) ?? null;
  const ownRecord = (skill: InstalledSkill) => {
    const record = recordOf(skill);
    return record !== null && userId !== null && record.publisher.createdByUserId === userId ? record : null;
  };

  // Paging: near the end of the list, or while the list does not fill its box.
  const fetchMore = useCallback(() => {
    if (tab === 'all' && catalog.hasNextPage && !catalog.isFetchingNextPage) void catalog.fetchNextPage();
  }, [tab, catalog]);
  useEffect(() => {
    const box = list.current;
    if (!opening && box !== null && box.scrollHeight > 0 && box.scrollHeight <= box.clientHeight + kFillMarginPx) fetchMore();
  }, [opening, catalogShown.length, fetchMore]);
  const onScroll = () => {
    const box = list.current;
    if (box !== null && box.scrollHeight - box.scrollTop - box.clientHeight <= kLoadMoreMarginPx) fetchMore();
  };

  const select = async (id: string, load: () => Promise<string | null>) => {
    if (selected === id) {
      setSelected(null);
      return;
    }
    setSelected(id);
    setContent({ id, text: null, failed: false });
    try {
      const text = await load();
      setContent({ id, text, failed: false });
    } catch {
      setContent({ id, text: null, failed: true });
    }
  };

  const install = async (entry: CatalogSkill) => {
    setBusyId(entry.id);
    setFailure(null);
    setIncomplete(null);
    setProgress((known) => ({ ...known, [entry.id]: { stage: 'downloading', downloadedBytes: 0, totalBytes: null, progressPercent: null, filesCompleted: 0, filesTotal: 0, currentFile: null, message: 'Preparing skill download' } }));
    try {
      const installed = await installSkill(entry);
      const missing = await service.validatePayload(installed).catch(() => []);
      if (missing.length > 0) setIncomplete({ slug: entry.slug, missing });
    } catch (error) {
      setFailure({ slug: entry.slug, message: failureText(error) });
    } finally {
      setBusyId(null);
      setProgress((known) => {
        const next = { ...known };
        delete next[entry.id];
        return next;
      });
    }
  };

  const uninstall = async (skill: InstalledSkill) => {
    setBusyId(skill.id);
    try {
      await skills.remove(skill);
      setSelected(null);
    } catch (error) {
      console.warn('[Skills] Uninstall failed:', error);
    } finally {
      setBusyId(null);
    }
  };

  const run = async (skill: InstalledSkill) => {
    if (target === null) return;
    setBusyId(skill.id);
    setFailure(null);
    try {
      if (target.kind === 'terminal') {
        const text = await service.readContent(skill);
        if (!text) throw new Error(`Could not read SKILL.md for ${skill.slug}`);
        await pasteIntoTerminal(events, target.threadId, skill.name, text);
      } else {
        dispatchRunSkill(events, target.kind, target.threadId, skill);
      }
    } catch (error) {
      setFailure({ slug: skill.slug, message: failureText(error) });
    } finally {
      setBusyId(null);
    }
  };

  const sync = async (skill: InstalledSkill) => {
    setBusyId(skill.id);
    try {
      const outcome = await skills.syncInstalledSkill(skill);
      if (outcome.outcome === 'untracked' || outcome.outcome === 'error') deps.alert(outcome.message);
    } catch (error) {
      deps.alert(failureText(error));
    } finally {
      setBusyId(null);
    }
  };

  const refresh = async () => {
    setBusyId('refresh');
    void queryClient.refetchQueries({ queryKey: ['skills-catalog'] });
    try {
      const counts = await skills.refresh(true);
      await skills.refreshAllSyncStatuses(true);
      setSummary(refreshSummary(counts));
    } catch (error) {
      setSummary(failureText(error));
    } finally {
      setBusyId(null);
    }
  };
  useEffect(() => {
    if (summary === null) return;
    const timer = setTimeout(() => setSummary(null), kSummaryMs);
    return () => clearTimeout(timer);
  }, [summary]);

  const installFromUrl = async (text: string) => {
    setUrlError(null);
    try {
      const url = new URL(text.trim());
      const response = await deps.fetchUrl(url.toString());
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const body = await response.text();
      const parsed = parseSkillMd(body);
      const fromName = parsed.frontMatter.values.name;
      const lastSegment = (url.pathname.split('/').filter(Boolean).at(-1) ?? '').replace(/\.md$/i, '').toLowerCase().replace(/ /g, '-');
      const slug = fromName ? authoredSlug(fromName) : authoredSlug(lastSegment);
      const names = skillNamesOf(slug, parsed);
      await skills.install(
        { id: `url:${slug}`, slug, name: names.displayName, description: parsed.frontMatter.values.description ?? 'Installed from URL', source: 'local', sourceUrl: url.toString() },
        body,
        'tavro',
      );
      setUrlField(null);
      setTab('installed');
    } catch (error) {
      console.warn('[Skills] Install from URL failed:', error);
      setUrlError(failureText(error));
    }
  };

  const reloadCatalog = async () => {
    await queryClient.refetchQueries({ queryKey: ['skills-catalog'] });
    await skills.refreshAvailable(true).catch(() => undefined);
    await skills.refreshOwnedSkills();
  };

  const dragPayload = (skill: { id: string; slug: string; name: string; sourceUrl?: string | null }, displayName: string) => ({
    id: skill.id,
    displayName,
    name: skill.name,
    slug: skill.slug,
    sourceUrl: skill.sourceUrl ?? null,
  });

  const loadingFirst = tab === 'all' && catalog.isLoading && state.available.length === 0;
  const empty = opening || (installedShown.length === 0 && catalogShown.length === 0);
  const emptyText =
    opening || state.isLoading || loadingFirst
      ? 'Loading skills...'
      : trimmed !== ''
        ? 'No matching skills'
        : tab === 'needs-sync'
          ? 'All installed skills are up to date'
          : tab === 'installed'
            ? 'No skills installed'
            : 'No skills available';
  const loaded = catalog.data?.pages.reduce((sum, page) => sum + page.skills.length, 0) ?? 0;
  const total = catalog.data?.pages.at(-1)?.total ?? 0;

  if (collapsed) return null;
  return (
    <section className={`skills-explorer${panelMode ? ' skills-explorer-pane' : ''}`} aria-label="Skills">
      <div className="skills-toolbar">
        <input type="search" placeholder="Search skills" aria-label="Search skills" value={search} onChange={(event) => setSearch(event.target.value)} />
        <button type="button" title="Refresh skills (bypass cache)" aria-label="Refresh skills (bypass cache)" onClick={() => void refresh()} disabled={busyId === 'refresh'}>
          <Icon name="refresh" />
        </button>
        <button type="button" onClick={() => setCreating(true)}>
          Create skill
        </button>
        <button type="button" onClick={() => setUrlField('')}>
          Install from URL...
        </button>
      </div>
      {urlField !== null ? (
        <input
          className="skills-url"
          aria-label="Skill URL"
          autoFocus
          value={urlField}
          onChange={(event) => setUrlField(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void installFromUrl(urlField);
            if (event.key === 'Escape') {
              setUrlField(null);
              setUrlError(null);
            }
          }}
        />
      ) : null}
      {urlField !== null && urlError !== null ? (
        <p className="skills-url-error" role="alert">
          {`Could not install from the URL: ${urlError}`}
        </p>
      ) : null}
      <Tabs
        value={tab}
        onValueChange={(value) => setTab(value as PanelTab)}
        label="Skills"
        listClassName="skills-tabs"
        panels={false}
        tabs={[
          { value: 'all', label: 'All' },
          { value: 'installed', label: `Installed (${state.installed.length})` },
          ...(needsSyncCount > 0 ? [{ value: 'needs-sync', label: `Needs sync (${needsSyncCount})` }] : []),
        ]}
      />
      {attention.length > 0 ? (
        <div className="skills-banner skills-attention" role="status">
          <strong>Skill sync attention needed</strong>
          {attention.map((line) => (
            <span key={line}>{line}</span>
          ))}
        </div>
      ) : null}
      {summary !== null ? <div className="skills-summary" role="status">{summary}</div> : null}
      {failure !== null ? (
        <div className="skills-banner skills-failure" role="alert">
          <strong>{`Install failed: ${failure.slug}`}</strong>
          <span>{failure.message}</span>
          <button type="button" aria-label="Dismiss" onClick={() => setFailure(null)}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}
      {incomplete !== null ? (
        <div className="skills-banner skills-incomplete" role="alert">
          <strong>{`Incomplete install: ${incomplete.slug}`}</strong>
          <span>Missing files referenced in SKILL.md:</span>
          <ul>
            {incomplete.missing.slice(0, 5).map((file) => (
              <li key={file}>{file}</li>
            ))}
          </ul>
          {incomplete.missing.length > 5 ? <span>{`...and ${incomplete.missing.length - 5} more`}</span> : null}
          <button type="button" aria-label="Dismiss" onClick={() => setIncomplete(null)}>
            <Icon name="close" />
          </button>
        </div>
      ) : null}
      {tab === 'all' && (state.availableError !== null || catalog.error !== null) ? (
        <div className="skills-catalog-error" role="alert">
          {catalog.error !== null ? failureText(catalog.error) : state.availableError}
        </div>
      ) : null}
      <div className="skills-list" ref={list} onScroll={onScroll}>
        {empty ? <p className="skills-empty">{emptyText}</p> : null}
        {opening ? null : installedShown.map((skill) => {
          const status = statuses[skill.path];
          const name = displayNameOf(skill, state.available);
          const record = recordOf(skill);
          const own = ownRecord(skill);
          const badge = statusBadge(status);
          const open = selected === skill.id;
          return (
            <div
              key={skill.path}
              className="skills-row"
              data-skill={skill.slug}
              data-kind="installed"
              draggable
              onDragStart={(event) => startSkillDrag(event.dataTransfer, dragPayload(skill, name))}
            >
              <button type="button" className="skills-row-head" onClick={() => void select(skill.id, () => service.readContent(skill))}>
                <span className="skills-name">{name}</span>
                <span className="skills-scope" title={scopeLetter[skill.scope][1]}>
                  {scopeLetter[skill.scope][0]}
                </span>
                {badge !== null ? <span className="skills-badge">{badge}</span> : null}
                {own !== null ? <span className="skills-yours">Yours</span> : null}
                {state.checking[skill.path] ? <span className="skills-checking">Checking...</span> : null}
              </button>
              <p className="skills-description">{skill.description}</p>
              <p className="skills-meta">
                {skill.author ?? ''} {skill.version ? `v${skill.version}` : ''}
              </p>
              <div className="skills-actions">
                <button type="button" disabled={target === null || busyId === skill.id} title={runTooltip(target)} onClick={() => void run(skill)}>
                  Run
                </button>
                {record === null ? (
                  <button type="button" onClick={() => setPublishing(skill)}>
                    Publish
                  </button>
                ) : own !== null ? (
                  <>
                    <button type="button" onClick={() => setUpdating(skill)}>
                      Publish a new version
                    </button>
                    <button type="button" onClick={() => setManaging(own)}>
                      Manage
                    </button>
                  </>
                ) : null}
              </div>
              {open ? (
                <div className="skills-detail">
                  {skill.tags.length > 0 ? <p className="skills-tags">{skill.tags.join(', ')}</p> : null}
                  {upstreamSlugOf(skill) !== null ? (
                    <div className="skills-upstream">
                      <strong>Upstream sync</strong>
                      <button type="button" onClick={() => void sync(skill)} disabled={busyId === skill.id}>
                        {busyId === skill.id ? 'Refreshing...' : 'Refresh from upstream'}
                      </button>
                      <p>{`Local revision: ${skill.syncState?.syncedRevision?.slice(0, 7) ?? 'unknown'}`}</p>
                      <p>{`Remote revision: ${status?.remoteRevision?.shortSha ?? 'unavailable'}`}</p>
                      {status?.remoteRevision?.message ? <p>{status.remoteRevision.message}</p> : null}
                      {(
                        [
                          ['Upstream changed files', status?.remoteRevision?.changedFiles ?? []],
                          ['Local file changes', status?.changedLocalFiles ?? []],
                          ['Missing managed files', status?.missingManagedFiles ?? []],
                        ] as const
                      )
                        .filter(([, files]) => files.length > 0)
                        .map(([label, files]) => (
                          <div key={label}>
                            <span>{label}</span>
                            <ul>
                              {files.slice(0, 6).map((file) => (
                                <li key={file}>{file}</li>
                              ))}
                            </ul>
                          </div>
                        ))}
                      {status?.error ? <p className="skills-status-error">{status.error}</p> : null}
                    </div>
                  ) : null}
                  <pre className="skills-content">
                    {content?.id !== skill.id || (content.text === null && !content.failed) ? 'Loading content...' : content.failed ? 'Failed to load content.' : content.text}
                  </pre>
                  <button
                    type="button"
                    title="Remove the local SKILL.md folder. Does not affect the published record on Tavro Skills."
                    disabled={busyId === skill.id}
                    onClick={() => void uninstall(skill)}
                  >
                    {busyId === skill.id ? 'Uninstalling...' : 'Uninstall'}
                  </button>
                </div>
              ) : null}
            </div>
          );
        })}
        {opening ? null : catalogShown.map((entry) => {
          const running = progress[entry.id];
          const open = selected === entry.id;
          return (
            <div
              key={entry.id}
              className="skills-row"
              data-skill={entry.slug}
              data-kind="catalog"
              draggable
              onDragStart={(event) => startSkillDrag(event.dataTransfer, dragPayload(entry, entry.name))}
            >
              <button type="button" className="skills-row-head" onClick={() => void select(entry.id, () => service.fetchContent(entry))}>
                <span className="skills-name">{entry.name}</span>
                {userId !== null && entry.publisher.createdByUserId === userId ? <span className="skills-yours">Yours</span> : null}
              </button>
              <p className="skills-description">{entry.description}</p>
              <p className="skills-meta">{entry.author ?? entry.source}</p>
              {entry.tags.length > 0 ? <p className="skills-tags">{entry.tags.slice(0, 3).join(', ')}</p> : null}
              {running !== undefined ? <ProgressBar progress={running} /> : null}
              <button type="button" title="Install this skill locally" disabled={busyId === entry.id} onClick={() => void install(entry)}>
                {running === undefined ? 'Install' : running.stage === 'installing' ? 'Installing...' : 'Downloading...'}
              </button>
              {open ? (
                <div className="skills-detail">
                  <p className="skills-tags">{entry.tags.join(', ')}</p>
                  <p>{`Author: ${entry.author ?? ''}`}</p>
                  {entry.version ? <p>{`v${entry.version}`}</p> : null}
                  <p>{`Source: ${entry.sourceUrl}`}</p>
                  <pre className="skills-content">
                    {content?.id !== entry.id || (content.text === null && !content.failed) ? 'Loading content...' : content.failed ? 'Failed to load content.' : content.text}
                  </pre>
                </div>
              ) : null}
            </div>
          );
        })}
        {tab === 'all' && catalog.data !== undefined && !opening ? (
          catalog.isFetchingNextPage ? (
            <p className="skills-paging">Loading more skills...</p>
          ) : catalog.hasNextPage ? (
            <button type="button" className="skills-paging" onClick={fetchMore}>
              Load more
            </button>
          ) : (
            <p className="skills-paging">{`${loaded} of ${total} skills loaded`}</p>
          )
        ) : null}
      </div>
      {creating ? (
        <CreateSkillDialog
          onClose={() => setCreating(false)}
          onCreate={async (name, description) => {
            const path = await service.createSkillFolder(name, description || null, authoredSlug(name));
            await skills.refreshInstalled();
            setTab('installed');
            deps.openEditor(path, path.replace(/[\\/]SKILL\.md$/, ''));
          }}
        />
      ) : null}
      {publishing !== null ? (
        <PublishDialog
          skill={publishing}
          onClose={() => setPublishing(null)}
          onPublish={async (visibility, version) => {
            await service.publishLocalSkill(publishing, { visibility, version });
            const installed = await service.installPublishedSkill(publishing);
            skills.replaceInstalled(installed);
            await skills.refreshInstalled();
            await reloadCatalog();
          }}
        />
      ) : null}
      {updating !== null ? (
        <PublishUpdateDialog
          skill={updating}
          record={ownRecord(updating)}
          onClose={() => setUpdating(null)}
          onPublish={async (version, changelog) => {
            await service.publishNewVersion(updating, { version, changelog });
            await reloadCatalog();
          }}
        />
      ) : null}
      {managing !== null ? (
        <ManageDialog
          record={managing}
          recorded={managing.tags.includes('recorded')}
          onClose={() => setManaging(null)}
          onVisibility={async (visibility) => {
            await service.updatePublishedMetadata(managing.slug, { visibility });
            setManaging({ ...managing, publisher: { ...managing.publisher, visibility } });
            await reloadCatalog();
          }}
          onDelete={async () => {
            await service.deletePublishedSkill(managing.slug);
            skills.setAvailableCatalog(skills.store.getState().available.filter((entry) => entry.slug !== managing.slug));
            await reloadCatalog();
          }}
        />
      ) : null}
    </section>
  );
}
