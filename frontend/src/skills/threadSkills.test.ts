// A skill dropped on a chat or agent composer, through the skills area as the shell makes it: a
// catalogue skill is installed first; one installed under any of its identities is not.
import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { createSkillsArea } from './area';
import { kSkillDragType } from './panelRules';
import { createCatalogModel, createSkillsBackend, kApiBase, kUserDir } from './testSupport';

function setup() {
  const catalog = createCatalogModel();
  const backend = createSkillsBackend();
  const area = createSkillsArea({
    fetch: catalog.fetch,
    apiBase: kApiBase,
    invoke: backend.invoke,
    desktop: () => true,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    onProfileChange: () => () => undefined,
    signedIn: () => true,
    account: () => null,
    organizations: async () => [],
    threads: createStore(() => ({ threads: [], activeThreadId: null })),
    projectRoot: createStore(() => ({ rootPath: null })),
    confirm: async () => true,
    alert: () => undefined,
    openEditor: () => undefined,
    report: () => undefined,
  });
  const target = new EventTarget();
  const runs: unknown[] = [];
  target.addEventListener('tavro:run-skill', (event) => runs.push((event as CustomEvent).detail));
  return { area, backend, target, runs };
}

const transfer = (payload: Record<string, unknown>) =>
  ({ types: [kSkillDragType], getData: (type: string) => (type === kSkillDragType ? JSON.stringify(payload) : '') }) as unknown as DataTransfer;

describe('a skill dropped on a composer', () => {
  it('installs a catalogue skill that is not installed, then puts it into that thread', async () => {
    const { area, backend, target, runs } = setup();
    await area.skills.refreshInstalled();
    // The drop dispatches on the given target in tests; the page's is the window.
    const dropped = await dropOn(area, target, transfer({ id: 'x', slug: 'pdf-tools', name: 'pdf-tools', displayName: 'PDF Tools', sourceUrl: null }), 'agent', 'thread-1');
    expect(dropped).toBe(true);
    expect(backend.text(kUserDir, 'pdf-tools', 'SKILL.md')).toContain('name:');
    expect(runs).toMatchObject([{ kind: 'agent', threadId: 'thread-1', skill: { slug: 'pdf-tools' } }]);
    expect(area.threads.entries().map((entry) => entry.slug)).toContain('pdf-tools');
  });

  it('takes an installed skill by its folder name in any case, installing nothing', async () => {
    const { area, backend, target, runs } = setup();
    backend.put(kUserDir, 'Notes-Helper', 'SKILL.md', '---\nname: notes helper\ndescription: d\n---\n# Notes\n');
    await area.skills.refreshInstalled();
    const installs = backend.installLog.length;
    await dropOn(area, target, transfer({ slug: 'notes-helper' }), 'chat', 'c1');
    expect(backend.installLog.length).toBe(installs);
    expect(runs).toMatchObject([{ kind: 'chat', threadId: 'c1', skill: { dirName: 'Notes-Helper' } }]);
    // A typed command finds it the same way, with its text.
    await expect(area.threads.resolve('NOTES-HELPER')).resolves.toMatchObject({ slug: 'notes-helper', content: expect.stringContaining('# Notes') });
    await expect(area.threads.resolve('nothing-here')).resolves.toBeNull();
  });

  it('reads the installed list again before installing, so a skill on disk the page has not listed yet is taken as it is', async () => {
    const { area, backend, target, runs } = setup();
    backend.put(kUserDir, 'caps-notes', 'SKILL.md', '---\nname: caps-notes\ndescription: d\n---\n# Caps\n');
    const installs = backend.installLog.length;
    await dropOn(area, target, transfer({ id: 'local', slug: 'caps-notes', name: 'caps-notes', displayName: 'Caps notes', sourceUrl: null }), 'chat', 'c1');
    expect(backend.installLog.length).toBe(installs);
    expect(backend.text(kUserDir, 'caps-notes', 'SKILL.md')).toContain('# Caps');
    expect(runs).toMatchObject([{ kind: 'chat', threadId: 'c1', skill: { dirName: 'caps-notes' } }]);
  });

  it('answers false for a drag without a skill', async () => {
    const { area, target, runs } = setup();
    const empty = { types: ['Files'], getData: () => '' } as unknown as DataTransfer;
    await expect(dropOn(area, target, empty, 'chat', 'c1')).resolves.toBe(false);
    expect(runs).toEqual([]);
  });
});

async function dropOn(area: ReturnType<typeof createSkillsArea>, target: EventTarget, data: DataTransfer, kind: 'chat' | 'agent', threadId: string) {
  const original = globalThis.window;
  (globalThis as { window?: unknown }).window = target;
  try {
    return await area.threads.drop(data, kind, threadId);
  } finally {
    (globalThis as { window?: unknown }).window = original;
  }
}
