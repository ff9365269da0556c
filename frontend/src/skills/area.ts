// The skills area as the shell makes it: the service over the vendor fetch and the skill commands,
// the store, what the panel needs, and the refresh schedule (at start, then every 300 s plus up
// to 30 s, the installed list again when the open project changes, the selections of the active
// project and thread when either changes).
import { createSkillsService, type SkillsAccount, type SkillsOrganization } from './skillsService';
import { createSkillsStore, type ConfirmOptions } from './skillsStore';
import { runTargetOf, type RunTarget } from './panelRules';
import type { SkillsPanelDeps } from './SkillsExplorer';
import type { StoreApi } from 'zustand/vanilla';
import { createThreadSkills } from './threadSkills';
import type { EditorPublishDeps } from './EditorPublish';

export const kRefreshPeriodMs = 300_000;
export const kRefreshJitterMs = 30_000;

interface ThreadsLike {
  threads: { id: string; kind: string; projectRoot?: string | null; cwd?: string | null }[];
  activeThreadId: string | null;
}

export interface SkillsAreaDeps {
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  apiBase: string;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  desktop: () => boolean;
  activeProfileId: () => string | null;
  profileCount: () => number;
  onProfileChange: (listener: () => void) => () => void;
  signedIn: () => boolean;
  account: () => SkillsAccount | null;
  organizations: () => Promise<SkillsOrganization[]>;
  threads: StoreApi<ThreadsLike>;
  projectRoot: StoreApi<{ rootPath: string | null }>;
  confirm: (message: string, options: ConfirmOptions) => Promise<boolean>;
  alert: (message: string) => void;
  openEditor: (path: string, folder: string) => void;
  report: (kind: string, message: string) => void;
  // A local agent session is prompting: that round of the schedule is skipped.
  agentPrompting?: () => boolean;
  random?: () => number;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export type SkillsArea = ReturnType<typeof createSkillsArea>;

export function createSkillsArea(deps: SkillsAreaDeps) {
  const service = createSkillsService({
    fetch: deps.fetch,
    apiBase: deps.apiBase,
    invoke: deps.invoke,
    desktop: deps.desktop,
    activeProfileId: deps.activeProfileId,
    profileCount: deps.profileCount,
    storage: {
      getItem: (key) => globalThis.localStorage?.getItem(key) ?? null,
      setItem: (key, value) => globalThis.localStorage?.setItem(key, value),
      removeItem: (key) => globalThis.localStorage?.removeItem(key),
    },
    account: deps.account,
    organizations: deps.organizations,
    report: deps.report,
  });
  const skills = createSkillsStore({
    service,
    projectRoot: () => deps.projectRoot.getState().rootPath,
    activeProfileId: deps.activeProfileId,
    signedIn: deps.signedIn,
    confirm: deps.confirm,
  });

  let target: RunTarget | null = null;
  const targetListeners = new Set<() => void>();
  const computeTarget = () => {
    const { threads, activeThreadId } = deps.threads.getState();
    const next = runTargetOf(
      threads.find((thread) => thread.id === activeThreadId),
      deps.projectRoot.getState().rootPath,
    );
    if (next?.kind !== target?.kind || next?.threadId !== target?.threadId || next?.projectRoot !== target?.projectRoot) {
      target = next;
      for (const listener of targetListeners) listener();
    }
  };
  computeTarget();

  const panel: SkillsPanelDeps = {
    skills,
    service,
    runTarget: () => target,
    subscribeTarget: (listener) => {
      targetListeners.add(listener);
      return () => targetListeners.delete(listener);
    },
    currentUserId: () => deps.account()?.userId ?? null,
    profileId: deps.activeProfileId,
    openEditor: deps.openEditor,
    // Through the vendor fetch, which gives credentials to the vendor's own origin only.
    fetchUrl: (url) => deps.fetch(url),
    alert: deps.alert,
  };

  const log = (what: string) => (error: unknown) => console.warn(`[SkillsStore] ${what} failed:`, error);

  // Starts the schedule and the listeners; answers their cleanup.
  function start(): () => void {
    const setTimer = deps.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
    const clearTimer = deps.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
    const random = deps.random ?? Math.random;
    let timer: unknown = null;
    let stopped = false;
    const round = () => {
      // Signed out there is no vendor session to ask the catalogue with; a sign-in refreshes.
      if (deps.agentPrompting?.() !== true && deps.signedIn()) void skills.refresh().catch(log('Scheduled refresh'));
      if (!stopped) timer = setTimer(round, kRefreshPeriodMs + Math.floor(random() * kRefreshJitterMs));
    };
    round();

    const context = () => {
      const root = target?.projectRoot ?? deps.projectRoot.getState().rootPath;
      void skills.ensureContextLoaded(root, target?.threadId ?? null).catch(log('Loading the selections'));
    };
    const cleanups = [
      deps.threads.subscribe((state, previous) => {
        if (state.activeThreadId === previous.activeThreadId && state.threads === previous.threads) return;
        const before = target;
        computeTarget();
        if (before !== target) context();
      }),
      deps.projectRoot.subscribe((state, previous) => {
        if (state.rootPath === previous.rootPath) return;
        computeTarget();
        void skills.refreshInstalled().catch(log('Listing the skills'));
        if (state.rootPath !== null) void skills.loadProjectConfig(state.rootPath, true).catch(log('Loading the project selection'));
        context();
      }),
      deps.onProfileChange(() => skills.profileChanged()),
    ];
    // A thread selected since the area was made, before these listeners, counts too.
    computeTarget();
    context();
    return () => {
      stopped = true;
      if (timer !== null) clearTimer(timer);
      for (const cleanup of cleanups) cleanup();
    };
  }

  // What the chat and agent composers get of the skills: drops and the recent skill's sync.
  const threads = createThreadSkills({
    skills,
    fetchContent: (skill) => service.fetchContent(skill),
    readContent: (skill) => service.readContent(skill),
  });

  // What the editor header's publish button reads.
  const editorPublish: EditorPublishDeps = {
    skills,
    service,
    signedIn: deps.signedIn,
    currentUserId: () => deps.account()?.userId ?? null,
  };

  return { service, skills, panel, threads, start, editorPublish };
}
