// Opening file links into tabs and saving tabs, over the backend's file commands.
import { isBinaryView } from './fileTypes';
import { folderOf, normalizeFolder, stripLineSuffix } from './links';
import type { TabStore } from './tabStore';

export interface FileCommands {
  readFile: (path: string) => Promise<string>;
  writeFile: (path: string, content: string) => Promise<void>;
  pathExists: (path: string) => Promise<boolean>;
}

// Reads before opening, so a read failure opens nothing and is the caller's to show. A file
// already open keeps the text its tab has.
export async function openFileLink(store: TabStore, files: FileCommands, link: string, cwd?: string | null): Promise<string> {
  const path = stripLineSuffix(link);
  const folder = cwd === null || cwd === undefined || cwd === '' ? folderOf(path) : normalizeFolder(cwd);
  const content = isBinaryView(path) ? '' : await files.readFile(path);
  return store.open(path, content, folder);
}

// True when the tab is clean afterwards; false when it changed while the write ran.
export async function saveFile(store: TabStore, files: FileCommands, id: string, path: string, text: string): Promise<boolean> {
  await files.writeFile(path, text);
  const tab = store.get().tabs.find((candidate) => candidate.id === id);
  if (tab === undefined || tab.content !== text) return false;
  store.setSavedContent(id, text);
  store.setDirty(id, false);
  return true;
}
