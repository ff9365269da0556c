// The project folder: the default one at start, another through the folder picker.
import type { ProjectNode, ProjectRootStore } from '../core/projectRoot';

export interface ProjectFolderDeps {
  store: ProjectRootStore;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  pickFolder: (options: { title: string }) => Promise<string | null>;
  localFiles: () => boolean;
}

function readNodes(value: unknown): ProjectNode[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry: { name?: unknown; path?: unknown; is_directory?: unknown }) =>
    typeof entry?.name === 'string' && typeof entry.path === 'string'
      ? [{ name: entry.name, path: entry.path, isDirectory: entry.is_directory === true, children: null, isLoading: false }]
      : [],
  );
}

export function createProjectFolder(deps: ProjectFolderDeps) {
  const load = async (path: string) => {
    const listing = await deps.invoke<unknown>('list_directory', { path });
    if (deps.store.getState().rootPath === path) deps.store.getState().setNodes(readNodes(listing));
  };
  return {
    // Start-up: any failure leaves the root unset.
    start: async () => {
      if (!deps.localFiles() || deps.store.getState().rootPath !== null) return;
      try {
        const folder = await deps.invoke<unknown>('get_default_project_dir');
        if (typeof folder !== 'string' || folder === '' || deps.store.getState().rootPath !== null) return;
        deps.store.getState().setRootPath(folder);
        await load(folder);
      } catch {
        // No default folder is no error.
      }
    },
    openFolder: async () => {
      const path = await deps.pickFolder({ title: 'Open Folder' });
      if (path === null) return null;
      deps.store.getState().setRootPath(path);
      await deps.invoke('create_skills_symlink', { projectRoot: path }).catch((error: unknown) =>
        console.error('Failed to create skills symlink:', error),
      );
      await load(path).catch((error: unknown) => console.warn('[editor] Listing the project folder failed:', error));
      return path;
    },
  };
}

export type ProjectFolder = ReturnType<typeof createProjectFolder>;
