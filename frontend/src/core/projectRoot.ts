// The folder the file tree shows and new threads belong to, with its listing and the file shown last.
import { createStore } from 'zustand/vanilla';

export interface ProjectNode {
  name: string;
  path: string;
  isDirectory: boolean;
  children: ProjectNode[] | null;
  isLoading: boolean;
}

export interface ProjectRootState {
  rootPath: string | null;
  nodes: ProjectNode[];
  selectedPath: string | null;
  setRootPath: (path: string | null) => void;
  setNodes: (nodes: ProjectNode[]) => void;
  setSelectedPath: (path: string | null) => void;
}

export const createProjectRootStore = () =>
  createStore<ProjectRootState>()((set) => ({
    rootPath: null,
    nodes: [],
    selectedPath: null,
    setRootPath: (rootPath) => set({ rootPath }),
    setNodes: (nodes) => set({ nodes }),
    setSelectedPath: (selectedPath) => set({ selectedPath }),
  }));

export type ProjectRootStore = ReturnType<typeof createProjectRootStore>;
