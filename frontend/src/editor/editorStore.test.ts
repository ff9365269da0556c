import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { workerKind } from './editorConfig';
import { imageMimeType, languageForPath } from './fileTypes';
import { openFileLink, saveFile, type FileCommands } from './fileActions';
import { stripLineSuffix } from './links';
import { createEditorPersistence, kEditorSessionsKey, storageKey, type KeyValue } from './persistence';
import { createTabStore, sessionLabels } from './tabStore';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';

function profileSwitch(initial: string | null) {
  const profile = createStore<{ id: string | null }>()(() => ({ id: initial }));
  return {
    id: () => profile.getState().id,
    set: (id: string | null) => profile.setState({ id }),
    onChange: (listener: () => void) => profile.subscribe(listener),
  };
}

let made: ReturnType<typeof createTabStore>[] = [];
function tabStore(profile = profileSwitch('p1')) {
  let next = 0;
  let clock = 1000;
  const store = createTabStore({
    activeProfileId: profile.id,
    onActiveProfileChange: profile.onChange,
    newId: () => `t${++next}`,
    now: () => ++clock,
  });
  made.push(store);
  return store;
}
afterEach(() => {
  for (const store of made) unregisterProfileScopedStore(store.scoped);
  made = [];
});

function memoryFiles(initial: Record<string, string>): FileCommands & { disk: Map<string, string> } {
  const disk = new Map(Object.entries(initial));
  return {
    disk,
    readFile: async (path) => {
      const text = disk.get(path);
      if (text === undefined) throw new Error(`No such file: ${path}`);
      return text;
    },
    writeFile: async (path, content) => void disk.set(path, content),
    pathExists: async (path) => disk.has(path),
  };
}

function memoryStorage(): KeyValue & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, value),
    removeItem: (key) => void map.delete(key),
  };
}

describe('the tab store', () => {
  it('closing the active tab picks the last other tab of its folder, not a tab of another folder', () => {
    const store = tabStore();
    const a = store.open('/a/one.ts', '1', '/a');
    store.open('/a/two.ts', '2', '/a');
    store.open('/b/three.ts', '3', '/b');
    const four = store.open('/a/four.ts', '4', '/a');
    store.close(four);
    expect(store.activeTab()?.filePath).toBe('/a/two.ts');
    store.activate(a);
    store.close(a);
    expect(store.activeTab()?.filePath).toBe('/a/two.ts');
    expect(store.get().lastActiveByCwd['/a']).toBe(store.activeTab()?.id);
  });

  it('falls back to the first other tab, then to none, and drops the folder entries with its last tab', () => {
    const store = tabStore();
    const a = store.open('/a/one.ts', '1', '/a');
    const b = store.open('/b/two.ts', '2', '/b');
    store.close(b);
    expect(store.get().activeTabId).toBe(a);
    expect(store.get().lastActiveAtByCwd['/b']).toBeUndefined();
    expect(store.get().lastActiveByCwd['/b']).toBeUndefined();
    store.close(a);
    expect(store.get().activeTabId).toBeNull();
  });

  it('closes a dirty tab without asking and drops its unsaved text', () => {
    const store = tabStore();
    const id = store.open('/a/one.ts', 'saved', '/a');
    store.setContent(id, 'typed');
    store.setDirty(id, true);
    store.close(id);
    expect(store.get().tabs).toEqual([]);
  });

  it('keeps one tab per path: reopening activates it and ignores the new text', () => {
    const store = tabStore();
    const first = store.open('/a/one.ts', 'old', '/a');
    store.open('/a/two.ts', '', '/a');
    expect(store.open('/a/one.ts', 'new', '/elsewhere')).toBe(first);
    expect(store.get().tabs).toHaveLength(2);
    expect(store.activeTab()).toMatchObject({ id: first, content: 'old', cwd: '/a' });
  });

  it('lists sessions in the order their folders first appear, with the folder last active tab', () => {
    const store = tabStore();
    store.open('/b/x.ts', '', '/b/');
    const a1 = store.open('/a/x.ts', '', '/a');
    store.open('/a/y.ts', '', '/a');
    store.open('/b/y.ts', '', '/b');
    store.activate(a1);
    const sessions = store.sessions();
    expect(sessions.map((session) => session.id)).toEqual(['editor:/b', 'editor:/a']);
    expect(sessions[1]?.activeTabId).toBe(a1);
    expect(store.activeSession()?.cwd).toBe('/a');
    store.activateSession('/b');
    expect(store.activeTab()?.filePath).toBe('/b/y.ts');
    expect(store.sessionForContext('/b')?.cwd).toBe('/b');
    expect(store.sessionForContext('/nowhere')?.cwd).toBe('/b');
  });

  it.each([
    [['/a/x/proj', '/b/y/proj', '/c/z/other'], ['x/proj', 'y/proj', 'other']],
    [['/a/x/proj/', '/b/x/proj'], ['a/x/proj', 'b/x/proj']],
    [['/proj', '/a/proj'], ['proj', 'a/proj']],
    [['/'], ['/']],
  ])('labels %j as %j', (folders, labels) => {
    const result = sessionLabels(folders);
    expect(folders.map((folder) => result.get(folder))).toEqual(labels);
  });

  it('keeps each profile its own tabs', () => {
    const profile = profileSwitch('p1');
    const store = tabStore(profile);
    store.open('/a/one.ts', '', '/a');
    profile.set('p2');
    expect(store.get().tabs).toEqual([]);
    profile.set('p1');
    expect(store.get().tabs).toHaveLength(1);
  });
});

describe('file links and saving', () => {
  it.each([
    ['src/app.ts#L10-L20', 'src/app.ts'],
    ['src/app.ts#L10-20', 'src/app.ts'],
    ['src/app.ts#L3', 'src/app.ts'],
    ['src/app.ts:10:2', 'src/app.ts'],
    ['src/app.ts:10', 'src/app.ts'],
    ['src/app.ts', 'src/app.ts'],
    ['src/a:b.ts', 'src/a:b.ts'],
  ])('opens %s as %s', (link, path) => expect(stripLineSuffix(link)).toBe(path));

  it('opens a link in the file folder, and again after the file changed keeps the earlier text', async () => {
    const store = tabStore();
    const files = memoryFiles({ '/p/src/app.ts': 'one' });
    const id = await openFileLink(store, files, '/p/src/app.ts#L10-L20');
    expect(store.activeTab()).toMatchObject({ filePath: '/p/src/app.ts', cwd: '/p/src', content: 'one', fileName: 'app.ts' });
    files.disk.set('/p/src/app.ts', 'two');
    store.open('/p/other.ts', '', '/p');
    expect(await openFileLink(store, files, '/p/src/app.ts:1:1', '/p/')).toBe(id);
    expect(store.activeTab()?.content).toBe('one');
  });

  it('a read failure opens nothing, also for a file already open', async () => {
    const store = tabStore();
    const files = memoryFiles({ '/p/a.ts': 'a' });
    await openFileLink(store, files, '/p/a.ts');
    store.open('/p/b.ts', '', '/p');
    files.disk.delete('/p/a.ts');
    await expect(openFileLink(store, files, '/p/a.ts')).rejects.toThrow('No such file');
    expect(store.activeTab()?.filePath).toBe('/p/b.ts');
  });

  it('opens pictures and PDFs with empty text and without reading them', async () => {
    const store = tabStore();
    await openFileLink(store, memoryFiles({}), '/p/photo.PNG');
    expect(store.activeTab()).toMatchObject({ content: '', savedContent: '' });
    await openFileLink(store, memoryFiles({}), '/p/book.Pdf');
    expect(store.get().tabs).toHaveLength(2);
  });

  it('a save leaves the tab dirty when the user typed while it ran', async () => {
    const store = tabStore();
    const files = memoryFiles({ '/p/a.ts': 'a' });
    const id = await openFileLink(store, files, '/p/a.ts');
    store.setContent(id, 'ab');
    store.setDirty(id, true);
    let release = () => undefined as void;
    const slow: FileCommands = { ...files, writeFile: (path, text) => new Promise((done) => (release = () => done(void files.disk.set(path, text)))) };
    const saving = saveFile(store, slow, id, '/p/a.ts', 'ab');
    store.setContent(id, 'abc');
    release();
    expect(await saving).toBe(false);
    expect(files.disk.get('/p/a.ts')).toBe('ab');
    expect(store.activeTab()).toMatchObject({ isDirty: true, savedContent: 'a' });
    expect(await saveFile(store, files, id, '/p/a.ts', 'abc')).toBe(true);
    expect(store.activeTab()).toMatchObject({ isDirty: false, savedContent: 'abc' });
  });
});

describe('restoring and persisting the tabs', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const persisted = (paths: string[], active: string | null) =>
    JSON.stringify({
      tabs: paths.map((filePath) => ({ filePath, cwd: '/p' })),
      activeFilePath: active,
      lastActiveByCwd: { '/p': active },
      lastActiveAtByCwd: { '/p': 77, '/q': 'x' },
    });

  function setUp(profile = profileSwitch('p1'), files = memoryFiles({ '/p/a.ts': 'a', '/p/c.ts': 'c', '/p/pic.png': '' })) {
    const store = tabStore(profile);
    const storage = memoryStorage();
    const persistence = createEditorPersistence({
      store,
      files,
      storage,
      activeProfileId: profile.id,
      onActiveProfileChange: profile.onChange,
      debug: () => undefined,
    });
    return { store, storage, persistence, profile, files };
  }

  it('skips a deleted file, restores the rest and the active tab', async () => {
    const { store, storage, persistence } = setUp();
    storage.setItem(storageKey('p1'), persisted(['/p/a.ts', '/p/gone.ts', '/p/pic.png', '/p/gone.pdf', '/p/c.ts'], '/p/c.ts'));
    await persistence.restoreActive();
    expect(store.get().tabs.map((tab) => tab.filePath)).toEqual(['/p/a.ts', '/p/pic.png', '/p/c.ts']);
    expect(store.activeTab()).toMatchObject({ filePath: '/p/c.ts', content: 'c' });
    expect(store.get().lastActiveByCwd['/p']).toBe(store.activeTab()?.id);
    expect(store.get().lastActiveAtByCwd).toEqual({ '/p': 77 });
    expect(persistence.isRestored('p1')).toBe(true);
  });

  it('moves the older global entry to the profile once', async () => {
    const { store, storage, persistence } = setUp();
    storage.setItem(kEditorSessionsKey, persisted(['/p/a.ts'], '/p/a.ts'));
    await persistence.restoreActive();
    expect(store.get().tabs).toHaveLength(1);
    expect(storage.getItem(kEditorSessionsKey)).toBeNull();
    expect(storage.getItem(storageKey('p1'))).toBe(persisted(['/p/a.ts'], '/p/a.ts'));
  });

  it('writes 250 ms after the last change and only for a restored profile', async () => {
    const { store, storage, persistence } = setUp();
    store.open('/p/a.ts', 'a', '/p');
    await vi.advanceTimersByTimeAsync(1000);
    expect(storage.getItem(storageKey('p1'))).toBeNull();
    await persistence.restoreActive();
    store.open('/p/c.ts', 'c', '/p');
    await vi.advanceTimersByTimeAsync(200);
    store.open('/p/a.ts', 'a', '/p');
    await vi.advanceTimersByTimeAsync(200);
    expect(storage.getItem(storageKey('p1'))).toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    expect(JSON.parse(storage.getItem(storageKey('p1')) ?? 'null')).toMatchObject({
      tabs: [
        { filePath: '/p/a.ts', cwd: '/p' },
        { filePath: '/p/c.ts', cwd: '/p' },
      ],
      activeFilePath: '/p/a.ts',
      lastActiveByCwd: { '/p': '/p/a.ts' },
    });
  });

  it('a profile switch mid-restore leaves it unmarked, and one profile state never lands in another', async () => {
    const files = memoryFiles({ '/p/a.ts': 'a', '/p/c.ts': 'c' });
    let release = () => undefined as void;
    const gate = new Promise<void>((done) => (release = done));
    const slow: typeof files = { ...files, readFile: async (path) => (await gate, files.readFile(path)) };
    const { store, storage, persistence, profile } = setUp(profileSwitch('p1'), slow);
    storage.setItem(storageKey('p1'), persisted(['/p/a.ts', '/p/c.ts'], '/p/a.ts'));
    const restoring = persistence.restoreActive();
    profile.set('p2');
    release();
    await restoring;
    await vi.advanceTimersByTimeAsync(300);
    expect(persistence.isRestored('p1')).toBe(false);
    expect(store.get().tabs).toEqual([]);
    expect(store.scoped.forProfile('p1').state.tabs).toEqual([]);
    expect(persistence.isRestored('p2')).toBe(true);
    profile.set('p1');
    await vi.advanceTimersByTimeAsync(0);
    expect(persistence.isRestored('p1')).toBe(true);
    expect(store.get().tabs.map((tab) => tab.filePath)).toEqual(['/p/a.ts', '/p/c.ts']);
    expect(store.scoped.forProfile('p2').state.tabs).toEqual([]);
  });

  it('a pending write goes to the profile it belongs to when the profile changes', async () => {
    const { store, storage, persistence, profile } = setUp();
    await persistence.restoreActive();
    store.open('/p/a.ts', 'a', '/p');
    profile.set('p2');
    await vi.advanceTimersByTimeAsync(0);
    expect(JSON.parse(storage.getItem(storageKey('p1')) ?? 'null').tabs).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(storage.getItem(storageKey('p2'))).toBeNull();
  });

  it('treats unreadable JSON as nothing to restore', async () => {
    const { store, storage, persistence } = setUp();
    storage.setItem(storageKey('p1'), '{not json');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await persistence.restoreActive();
    expect(store.get().tabs).toEqual([]);
    expect(persistence.isRestored('p1')).toBe(true);
  });
});

describe('file types', () => {
  it.each([
    ['/p/a.tsx', 'typescript'],
    ['/home/u/project/Dockerfile', 'plaintext'],
    ['Dockerfile', 'dockerfile'],
    ['/home/u/project/app.dockerfile', 'dockerfile'],
    ['/p/.gitignore', 'ignore'],
    ['/p/Main.RS', 'rust'],
    ['/p/x.unknown', 'plaintext'],
    ['/p/hasOwnProperty', 'plaintext'],
    [null, 'plaintext'],
  ])('%s is %s', (path, language) => expect(languageForPath(path)).toBe(language));

  it.each([
    ['a.PNG', 'image/png'],
    ['a.jfif', 'image/jpeg'],
    ['a.svg', 'image/svg+xml'],
    ['a.dib', 'image/bmp'],
    ['a.cur', 'image/x-icon'],
    ['a.tif', 'image/tiff'],
    ['a.heif', 'image/heif'],
    ['a.avif', 'image/avif'],
    ['.png', 'application/octet-stream'],
    ['a.txt', 'application/octet-stream'],
  ])('%s is served as %s', (path, mime) => expect(imageMimeType(path)).toBe(mime));

  it.each([
    ['json', 'json'],
    ['css', 'css'],
    ['scss', 'css'],
    ['less', 'css'],
    ['html', 'html'],
    ['handlebars', 'html'],
    ['razor', 'html'],
    ['typescript', 'typescript'],
    ['javascript', 'typescript'],
    ['python', 'editor'],
    ['markdown', 'editor'],
  ])('the %s language runs in the %s worker', (label, worker) => expect(workerKind(label)).toBe(worker));
});
