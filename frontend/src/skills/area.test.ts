// The skills area as the shell wires it: the refresh schedule, the run target, and the URL install's
// fetch, which carries credentials to the vendor's origin only.
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { createApiFetch } from '../api/apiFetch';
import { createSkillsArea, kRefreshJitterMs, kRefreshPeriodMs, type SkillsAreaDeps } from './area';
import { createCatalogModel, createSkillsBackend, kApiBase } from './testSupport';

function setup(overrides: Partial<SkillsAreaDeps> = {}) {
  const catalog = createCatalogModel();
  const backend = createSkillsBackend();
  const timers: { callback: () => void; ms: number }[] = [];
  const threads = createStore(() => ({
    threads: [] as { id: string; kind: string; projectRoot?: string | null; cwd?: string | null }[],
    activeThreadId: null as string | null,
  }));
  const projectRoot = createStore(() => ({ rootPath: null as string | null }));
  const deps: SkillsAreaDeps = {
    fetch: catalog.fetch,
    apiBase: kApiBase,
    invoke: backend.invoke,
    desktop: () => true,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    onProfileChange: () => () => undefined,
    signedIn: () => false,
    account: () => null,
    organizations: async () => [],
    threads,
    projectRoot,
    confirm: async () => true,
    alert: () => undefined,
    openEditor: () => undefined,
    report: () => undefined,
    random: () => 0.5,
    setTimer: (callback, ms) => timers.push({ callback, ms }),
    clearTimer: () => undefined,
    ...overrides,
  };
  return { area: createSkillsArea(deps), catalog, backend, timers, threads, projectRoot };
}

const listings = (catalog: ReturnType<typeof createCatalogModel>) =>
  catalog.requestsTo('/skills').filter((request) => !request.url.searchParams.has('mine')).length;

describe('the skills area', () => {
  it('refreshes at start and then every 300 s plus up to 30 s, skipping a round while an agent prompts', async () => {
    let prompting = false;
    const { area, catalog, timers } = setup({ agentPrompting: () => prompting, signedIn: () => true });
    const stop = area.start();
    await vi.waitFor(() => expect(listings(catalog)).toBe(1));
    await area.skills.refresh();
    expect(timers.map((timer) => timer.ms)).toEqual([kRefreshPeriodMs + kRefreshJitterMs / 2]);
    prompting = true;
    timers[0]!.callback();
    expect(timers).toHaveLength(2);
    prompting = false;
    area.service.clearCache();
    timers[1]!.callback();
    await vi.waitFor(() => expect(listings(catalog)).toBe(2));
    stop();
  });

  it('asks the catalogue nothing on a round while signed out', async () => {
    const { area, catalog, timers } = setup();
    area.start()();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(listings(catalog)).toBe(0);
    expect(timers).toHaveLength(1);
  });

  it('runs into the active chat, agent or terminal thread with a project root', () => {
    const { area, threads, projectRoot } = setup();
    area.start();
    expect(area.panel.runTarget()).toBeNull();
    threads.setState({ threads: [{ id: 't1', kind: 'terminal', cwd: '/work/p' }], activeThreadId: 't1' });
    expect(area.panel.runTarget()).toEqual({ kind: 'terminal', threadId: 't1', projectRoot: '/work/p' });
    threads.setState({ threads: [{ id: 'c1', kind: 'chat', projectRoot: null }], activeThreadId: 'c1' });
    expect(area.panel.runTarget()).toBeNull();
    projectRoot.setState({ rootPath: '/open' });
    expect(area.panel.runTarget()).toEqual({ kind: 'chat', threadId: 'c1', projectRoot: '/open' });
    threads.setState({ threads: [{ id: 'e1', kind: 'editor', projectRoot: '/open' }], activeThreadId: 'e1' });
    expect(area.panel.runTarget()).toBeNull();
  });

  it('takes the thread selected between its creation and its start as the run target', () => {
    const { area, threads } = setup();
    threads.setState({ threads: [{ id: 't1', kind: 'terminal', cwd: '/work/p' }], activeThreadId: 't1' });
    const stop = area.start();
    expect(area.panel.runTarget()).toEqual({ kind: 'terminal', threadId: 't1', projectRoot: '/work/p' });
    stop();
  });

  it('fetches a URL install with credentials for the vendor origin only', async () => {
    const sent: Request[] = [];
    const vendorFetch = createApiFetch({
      apiBase: kApiBase,
      send: async (request) => {
        sent.push(request);
        return new Response('', { status: sent.length === 1 || request.url.includes('other.test') ? 401 : 200 });
      },
      auth: { refreshAccessToken: async () => true, getAccessToken: async () => 'vendor-token' },
      stepUp: { requestApproval: async () => false },
    });
    const { area } = setup({ fetch: (input, init) => vendorFetch(input, init) });
    await area.panel.fetchUrl(`${kApiBase}/publishers/tavro-skills/skills/x/download`);
    expect(sent.map((request) => request.headers.get('authorization'))).toEqual([null, 'Bearer vendor-token']);
    sent.length = 0;
    const other = await area.panel.fetchUrl('https://other.test/skills/SKILL.md');
    expect(other.status).toBe(401);
    expect(sent.map((request) => request.headers.get('authorization'))).toEqual([null]);
  });
});
