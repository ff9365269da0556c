// The folder the file tree shows and new threads belong to.
import { createStore } from 'zustand/vanilla';

export interface ProjectRootState {
  rootPath: string | null;
  setRootPath: (path: string | null) => void;
}

export const createProjectRootStore = () =>
  createStore<ProjectRootState>()((set) => ({
    rootPath: null,
    setRootPath: (rootPath) => set({ rootPath }),
  }));

export type ProjectRootStore = ReturnType<typeof createProjectRootStore>;
