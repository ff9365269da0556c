// @vitest-environment happy-dom
// The skills panel over the catalogue model and the in-memory skill commands: tabs, paging at 40,
// install progress, the failure, incomplete and refresh banners, the version checks, running a
// skill into a terminal, and the built-in skill creator.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { kTerminalPasteEvent, type RunTarget } from './panelRules';
import { SkillsExplorer, SkillsPanelContext, type SkillsPanelDeps } from './SkillsExplorer';
import { createSkillsStore } from './skillsStore';
import { createTestService, kUserDir } from './testSupport';

function setup(options: { target?: RunTarget | null; withCreator?: boolean } = {}) {
  const t = createTestService();
  const skills = createSkillsStore({
    service: t.service,
    projectRoot: () => null,
    activeProfileId: () => 'p1',
    signedIn: () => true,
    confirm: async () => true,
    log: () => undefined,
  });
  if (options.withCreator !== false) {
    // Already there under another folder name, with the creator's slug.
    t.backend.put(kUserDir, 'creator-copy', 'SKILL.md', '---\nname: Skill Creator\nslug: tavro-skill-creator\n---\n# Skill Creator\n');
  }
  const events = new EventTarget();
  const alerts: string[] = [];
  const deps: SkillsPanelDeps = {
    skills,
    service: t.service,
    runTarget: () => options.target ?? null,
    subscribeTarget: () => () => undefined,
    currentUserId: () => 'user-skills',
    profileId: () => 'p1',
    openEditor: vi.fn(),
    fetchUrl: (url) => t.catalog.fetch(url),
    alert: (text) => alerts.push(text),
    events,
  };
  return { ...t, skills, deps, events, alerts };
}

async function mount(s: ReturnType<typeof setup>, { loaded = true } = {}) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = await render(
    <QueryClientProvider client={client}>
      <SkillsPanelContext.Provider value={s.deps}>
        <SkillsExplorer />
      </SkillsPanelContext.Provider>
    </QueryClientProvider>,
  );
  if (loaded) await waitFor(() => !view.container.textContent!.includes('Loading skills...'));
  return view.container;
}

// The catalog and the skill folder answer over real I/O, so this waits in real time.
async function waitFor(check: () => boolean, what = 'condition') {
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    if (check()) return;
    await settle();
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const rows = (container: HTMLElement, kind: 'installed' | 'catalog') =>
  [...container.querySelectorAll(`.skills-row[data-kind="${kind}"]`)].map((row) => row.getAttribute('data-skill'));
const button = (container: HTMLElement, text: string, scope: ParentNode = container) => {
  const found = [...scope.querySelectorAll('button')].find(
    (candidate) => candidate.textContent === text || candidate.title === text || candidate.getAttribute('aria-label') === text,
  );
  if (found === undefined) throw new Error(`no button ${text}`);
  return found;
};
const click = (element: HTMLElement) => act(async () => element.click());
const row = (container: HTMLElement, slug: string) => container.querySelector<HTMLElement>(`.skills-row[data-skill="${slug}"]`)!;

describe('the skills panel', () => {
  it('shows why an install from a URL failed, and clears it on the next try', async () => {
    const s = setup();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let answer = new Response('gone', { status: 404 });
    s.deps.fetchUrl = async () => answer;
    const container = await mount(s);
    await click(button(container, 'Install from URL...'));
    const input = container.querySelector<HTMLInputElement>('.skills-url')!;
    const enter = async (text: string) => {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await act(async () => void input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
      await settle();
    };
    await enter('https://skills.example/helper/SKILL.md');
    expect(container.querySelector('.skills-url-error')?.textContent).toBe('Could not install from the URL: HTTP 404');
    await enter('not a url');
    expect(container.querySelector('.skills-url-error')?.textContent).toMatch(/^Could not install from the URL: .*URL/);
    answer = new Response('---\nname: Helper\n---\n# Helper\n', { status: 200 });
    await enter('https://skills.example/helper/SKILL.md');
    await waitFor(() => rows(container, 'installed').includes('helper'), 'the installed skill');
    expect(container.querySelector('.skills-url-error')).toBeNull();
  });

  it('lists the catalogue without installed skills, and the installed tab with its count', async () => {
    const s = setup();
    const container = await mount(s);
    await waitFor(() => rows(container, 'catalog').length > 0, 'the catalogue');
    expect(rows(container, 'catalog')).toEqual(['fence-demo', 'pdf-tools', 'sheet-helper']);
    expect(rows(container, 'installed')).toEqual(['tavro-skill-creator']);
    // The creator under another folder name is not installed again.
    expect(s.backend.called('install_skill')).toEqual([]);
    await click(button(container, 'Installed (1)'));
    expect(rows(container, 'catalog')).toEqual([]);
    expect(container.querySelector('[role="tablist"]')!.textContent).not.toContain('Needs sync');
  });

  it('installs the built-in skill creator once when none has its slug', async () => {
    const s = setup({ withCreator: false });
    const container = await mount(s);
    await waitFor(() => rows(container, 'installed').includes('tavro-skill-creator'), 'the creator');
    expect(s.backend.called('install_skill').map((args) => args.slug)).toEqual(['tavro-skill-creator']);
    expect(s.backend.text(kUserDir, 'tavro-skill-creator', 'templates/SKILL.template.md')).toContain('My Skill');
  });

  it('draws no row before the skill creator a first opening installs, so no row moves down under the pointer', async () => {
    const s = setup({ withCreator: false });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    s.catalog.script('GET', '/skills/tavro-skill-creator/download', async (url) => {
      await gate;
      return s.catalog.answer(url);
    });
    const container = await mount(s, { loaded: false });
    await waitFor(() => s.skills.store.getState().available.length > 0 && s.catalog.requestsTo('/skills/tavro-skill-creator/download').length > 0, 'the catalogue in, the creator asked for');
    await settle();
    expect(rows(container, 'catalog')).toEqual([]);
    expect(container.querySelector('.skills-empty')?.textContent).toBe('Loading skills...');
    release();
    await waitFor(() => rows(container, 'installed').includes('tavro-skill-creator'), 'the creator');
    expect(rows(container, 'catalog')).toEqual(['fence-demo', 'pdf-tools', 'sheet-helper']);
  });

  it('pages the catalogue 40 at a time and counts what is loaded', async () => {
    const s = setup();
    for (let i = 0; i < 45; i++) {
      const slug = `bulk-${String(i).padStart(2, '0')}`;
      s.catalog.skills.set(slug, { slug, name: `Bulk ${i}`, visibility: 'public', skill_md: `# Bulk ${i}\n`, files: [] });
    }
    const container = await mount(s);
    await waitFor(() => rows(container, 'catalog').length > 0, 'the first page');
    const asked = () => s.catalog.requestsTo('/skills').map((request) => `${request.url.searchParams.get('limit')}@${request.url.searchParams.get('offset')}`);
    expect(asked()).toEqual(['40@0']);
    expect(rows(container, 'catalog')).toHaveLength(40);
    await click(button(container, 'Load more'));
    await waitFor(() => container.textContent!.includes('49 of 49 skills loaded'), 'every page');
    expect(asked()).toEqual(['40@0', '40@40']);
    expect(rows(container, 'catalog')).toHaveLength(48);
  });

  it('shows the install progress of a split download and removes it when done', async () => {
    const s = setup();
    s.catalog.script('GET', '/skills/pdf-tools/download', { status: 500 }, { status: 500 });
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    // The second file waits, so the first one's progress stays on show.
    s.catalog.script(
      'GET',
      '/skills/pdf-tools/download/file',
      (url) => s.catalog.answer(url),
      async (url) => {
        await gate;
        return s.catalog.answer(url);
      },
    );
    const container = await mount(s);
    await waitFor(() => rows(container, 'catalog').includes('pdf-tools'), 'the catalogue');
    await click(button(container, 'Install', row(container, 'pdf-tools')));
    await waitFor(() => row(container, 'pdf-tools').querySelector('.skills-progress') !== null, 'the progress bar');
    await waitFor(() => row(container, 'pdf-tools').textContent!.includes('Downloading 1 of 2 payload files'), 'one file done');
    const bar = row(container, 'pdf-tools').querySelector<HTMLElement>('.skills-progress')!;
    expect(bar.textContent).toContain('57%');
    expect(bar.title).toBe('54 B / 94 B');
    expect(button(container, 'Downloading...', row(container, 'pdf-tools')).disabled).toBe(true);
    release();
    await waitFor(() => rows(container, 'installed').includes('pdf-tools'), 'the installed row');
    expect(container.querySelector('.skills-progress')).toBeNull();
    expect(container.querySelector('.skills-failure')).toBeNull();
  });

  it('shows the install failure and the incomplete-install banners', async () => {
    const s = setup();
    s.catalog.script('GET', '/skills/fence-demo/download', { status: 404, body: { error: { message: 'gone' } } });
    const container = await mount(s);
    await waitFor(() => rows(container, 'catalog').includes('fence-demo'), 'the catalogue');
    await click(button(container, 'Install', row(container, 'fence-demo')));
    await waitFor(() => container.querySelector('.skills-failure') !== null, 'the failure banner');
    expect(container.querySelector('.skills-failure')!.textContent).toContain('Install failed: fence-demo');
    expect(container.querySelector('.skills-failure')!.textContent).toContain('Failed to download skill fence-demo: 404 (gone)');
    await click(button(container, 'Dismiss', container.querySelector('.skills-failure')!));
    expect(container.querySelector('.skills-failure')).toBeNull();

    s.backend.hooks.missingPayload = () => ['a.md', 'b.md', 'c.md', 'd.md', 'e.md', 'f.md', 'g.md'];
    await click(button(container, 'Install', row(container, 'pdf-tools')));
    await waitFor(() => container.querySelector('.skills-incomplete') !== null, 'the incomplete banner');
    const banner = container.querySelector('.skills-incomplete')!;
    expect(banner.textContent).toContain('Incomplete install: pdf-tools');
    expect([...banner.querySelectorAll('li')].map((item) => item.textContent)).toEqual(['a.md', 'b.md', 'c.md', 'd.md', 'e.md']);
    expect(banner.textContent).toContain('...and 2 more');
  });

  it('shows the catalogue error and keeps the installed skills', async () => {
    const s = setup();
    s.catalog.script('GET', '/skills', { status: 200, body: { items: [] } });
    const container = await mount(s);
    await waitFor(() => container.querySelector('.skills-catalog-error') !== null, 'the catalogue error');
    expect(container.querySelector('.skills-catalog-error')!.textContent).toBe('Unexpected tavro-skills catalog response: items');
    expect(rows(container, 'installed')).toEqual(['tavro-skill-creator']);
  });

  it('refreshes with the summary line and the sync attention banner', async () => {
    const s = setup({ withCreator: false });
    const container = await mount(s);
    await waitFor(() => rows(container, 'catalog').includes('pdf-tools'), 'the catalogue');
    await click(button(container, 'Install', row(container, 'pdf-tools')));
    await waitFor(() => rows(container, 'installed').includes('pdf-tools'), 'the install');
    s.catalog.skills.get('pdf-tools')!.skill_md += '\nMore.\n';
    await act(async () => {
      await s.skills.loadSyncStatus(s.skills.store.getState().installed.find((skill) => skill.slug === 'pdf-tools')!, true);
    });
    await waitFor(() => container.querySelector('.skills-attention') !== null, 'the attention banner');
    expect(container.querySelector('.skills-attention')!.textContent).toBe('Skill sync attention needed1 upstream update available.');
    expect(button(container, 'Needs sync (1)')).toBeDefined();
    expect(row(container, 'pdf-tools').textContent).toContain('Update available');

    await click(button(container, 'Refresh skills (bypass cache)'));
    await waitFor(() => container.querySelector('.skills-summary') !== null, 'the summary');
    expect(container.querySelector('.skills-summary')!.textContent).toBe('1 skill updated');
    expect(s.backend.text(kUserDir, 'pdf-tools', 'SKILL.md')).toContain('More.');
  });

  it('checks the version of a first publish and of an update', async () => {
    const s = setup();
    s.backend.put(kUserDir, 'own-kit', 'SKILL.md', '---\nname: own-kit\nversion: 2.3.9\n---\n# Own Kit\n');
    const container = await mount(s);
    await waitFor(() => rows(container, 'installed').includes('own-kit'), 'the own skill');
    await click(button(container, 'Publish', row(container, 'own-kit')));
    const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]')!;
    const version = () => dialog().querySelector<HTMLInputElement>('input:not([type])')!;
    const setValue = (input: HTMLInputElement, value: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    expect(dialog().getAttribute('aria-label')).toBe('Publish to Tavro Skills');
    expect(version().value).toBe('0.1.0');
    await setValue(version(), '1.0');
    await click(button(dialog(), 'Publish and install', dialog()));
    expect(dialog().querySelector('[role="alert"]')!.textContent).toBe('Version must be semver (e.g. 0.1.0). Got "1.0".');
    await setValue(version(), '1.0.0-rc.1');
    await click(button(dialog(), 'Publish and install', dialog()));
    await waitFor(() => document.querySelector('[role="dialog"]') === null, 'the dialog to close');
    expect(s.catalog.requestsTo('/skills').find((request) => request.method === 'POST')!.body).toMatchObject({ slug: 'own-kit', version: '1.0.0-rc.1' });

    await waitFor(() => row(container, 'own-kit')?.textContent?.includes('Publish a new version') ?? false, 'the update button');
    await click(button(container, 'Publish a new version', row(container, 'own-kit')));
    expect(dialog().getAttribute('aria-label')).toBe('Publish update to Tavro Skills');
    expect(version().value).toBe('1.0.1');
    await setValue(version(), 'next');
    await click(button(dialog(), 'Publish update', dialog()));
    expect(dialog().querySelector('[role="alert"]')!.textContent).toBe('Version must be semver (e.g. 0.1.2). Got "next".');
  });

  it('disables Run without a thread, and pastes the fenced prompt into the active terminal', async () => {
    const idle = setup();
    const idleView = await mount(idle);
    await waitFor(() => row(idleView, 'tavro-skill-creator')?.querySelector('button') != null, 'the catalog skill');
    const idleRun = button(idleView, 'Run', row(idleView, 'tavro-skill-creator'));
    expect(idleRun.disabled).toBe(true);
    expect(idleRun.title).toBe('Select a chat, agent, or terminal thread first');

    const s = setup({ target: { kind: 'terminal', threadId: 'buf-1', projectRoot: '/p' } });
    s.backend.put(kUserDir, 'fence-demo', 'SKILL.md', s.catalog.skills.get('fence-demo')!.skill_md);
    const pasted: string[] = [];
    s.events.addEventListener(kTerminalPasteEvent, (event) => {
      const detail = (event as CustomEvent<{ bufferId: string; text: string; respond: (answer: Promise<boolean>) => void }>).detail;
      if (detail.bufferId !== 'buf-1') return;
      pasted.push(detail.text);
      detail.respond(Promise.resolve(pasted.length === 1));
    });
    const container = await mount(s);
    await waitFor(() => row(container, 'fence-demo')?.querySelector('button') != null, 'the installed skill');
    const run = button(container, 'Run', row(container, 'fence-demo'));
    expect(run.title).toBe('Paste the SKILL.md prompt into the active terminal');
    await click(run);
    await waitFor(() => pasted.length === 1, 'the paste');
    expect(pasted[0]).toMatch(/^Use this SKILL\.md as context for fence-demo:\n\n``````markdown\n---\n/);
    expect(pasted[0]!.endsWith('`````\n``````')).toBe(true);
    await click(button(container, 'Run', row(container, 'fence-demo')));
    await waitFor(() => container.querySelector('.skills-failure') !== null, 'the refusal');
    expect(container.querySelector('.skills-failure')!.textContent).toContain('Terminal is not running');
  });
});
