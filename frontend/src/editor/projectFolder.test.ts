import { describe, expect, it, vi } from 'vitest';
import { createProjectRootStore } from '../core/projectRoot';
import { createProjectFolder } from './projectFolder';

function setUp(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>, picked: string | null = '/home/u/proj') {
  const store = createProjectRootStore();
  const calls: [string, unknown][] = [];
  const pickFolder = vi.fn(async () => picked);
  const folder = createProjectFolder({
    store,
    pickFolder,
    localFiles: () => true,
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (answer === undefined) throw new Error(`command \`${command}\` is not available yet`);
      return (await answer(args)) as T;
    },
  });
  return { store, calls, folder, pickFolder };
}

const listing = () => [
  { name: 'src', path: '/home/u/proj/src', is_directory: true },
  { name: 'a.ts', path: '/home/u/proj/a.ts', is_directory: false },
];

describe('the project folder', () => {
  it('opens a picked folder, links its skills and lists it; a failed link is only logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { store, calls, folder, pickFolder } = setUp({
      create_skills_symlink: () => Promise.reject(new Error('read-only')),
      list_directory: listing,
    });
    await folder.openFolder();
    expect(pickFolder).toHaveBeenCalledWith({ title: 'Open Folder' });
    expect(calls.map(([command]) => command)).toEqual(['create_skills_symlink', 'list_directory']);
    expect(calls[0]?.[1]).toEqual({ projectRoot: '/home/u/proj' });
    expect(error).toHaveBeenCalledWith('Failed to create skills symlink:', expect.any(Error));
    expect(store.getState().rootPath).toBe('/home/u/proj');
    expect(store.getState().nodes).toEqual([
      { name: 'src', path: '/home/u/proj/src', isDirectory: true, children: null, isLoading: false },
      { name: 'a.ts', path: '/home/u/proj/a.ts', isDirectory: false, children: null, isLoading: false },
    ]);
  });

  it('changes nothing when the picker is cancelled', async () => {
    const { store, calls, folder } = setUp({}, null);
    await folder.openFolder();
    expect(calls).toEqual([]);
    expect(store.getState().rootPath).toBeNull();
  });

  it('starts in the default project folder, and keeps a root already set', async () => {
    const first = setUp({ get_default_project_dir: () => '/home/u/Tavro', list_directory: listing });
    await first.folder.start();
    expect(first.store.getState().rootPath).toBe('/home/u/Tavro');
    expect(first.store.getState().nodes).toHaveLength(2);
    const second = setUp({ get_default_project_dir: () => '/home/u/Tavro' });
    second.store.getState().setRootPath('/elsewhere');
    await second.folder.start();
    expect(second.calls).toEqual([]);
    const failing = setUp({});
    await failing.folder.start();
    expect(failing.store.getState().rootPath).toBeNull();
  });
});
