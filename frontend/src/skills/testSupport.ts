// For tests only: the skills catalogue of tests/support/skills_catalog.json as a small model behind
// a fetch function (the same routes and answers as the vendor stand-in's model, with scripted
// failures), and the backend's skill commands over an in-memory tree of skill folders.
import { createHash } from 'node:crypto';
import fixtureText from '../../../tests/support/skills_catalog.json?raw';
import { createSkillsService, type SkillsServiceDeps } from './skillsService';

export const kApiBase = 'http://127.0.0.1:47999';
export const kUserDir = '/home/u/.config/tavro/skills';
export const kClaudeDir = '/home/u/.claude/skills';
export const kAuthoringDir = '/home/u/Documents/Tavro/skills';

interface FixtureFile {
  path: string;
  content?: string;
  content_b64?: string;
}
interface FixtureSkill extends Record<string, unknown> {
  slug: string;
  skill_md: string;
  files: FixtureFile[];
}

export const fixtureSkills = (): FixtureSkill[] => (JSON.parse(fixtureText) as { skills: FixtureSkill[] }).skills;

export type Scripted = { status: number; body?: unknown } | 'no-answer' | ((url: URL, init: RequestInit) => Response | Promise<Response>);

export interface CatalogRequestRecord {
  method: string;
  url: URL;
  headers: Headers;
  body: unknown;
}

const sha256 = (bytes: Uint8Array | string) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (file: FixtureFile) => (file.content_b64 !== undefined ? Buffer.from(file.content_b64, 'base64') : Buffer.from(file.content ?? '', 'utf8'));
const json = (status: number, body: unknown) =>
  new Response(status === 204 ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

export function createCatalogModel(options: { userId?: string | null } = {}) {
  const skills = new Map(fixtureSkills().map((skill) => [skill.slug, skill]));
  const scripts = new Map<string, Scripted[]>();
  const requests: CatalogRequestRecord[] = [];
  const republishing = new Set<string>();
  const state = { userId: options.userId ?? null };

  const revisionOf = (skill: FixtureSkill) => {
    const hash = createHash('sha256').update('SKILL.md\0').update(skill.skill_md);
    for (const file of skill.files) hash.update('\0').update(file.path).update('\0').update(bytesOf(file));
    return hash.digest('hex');
  };
  const item = (skill: FixtureSkill) => {
    const { skill_md: _md, files: _files, ...rest } = skill;
    return rest;
  };
  const visible = (skill: FixtureSkill) => skill.visibility !== 'private' || (state.userId !== null && skill.created_by_user_id === state.userId);

  function model(method: string, url: URL, body: unknown): Response {
    const path = url.pathname.replace(/^\/publishers\/tavro-skills/, '');
    if (path === '/skills' && method === 'GET') {
      const mine = url.searchParams.get('mine') === 'true';
      if (mine && state.userId === null) return json(401, { error: { message: 'unauthorized' } });
      const q = (url.searchParams.get('q') ?? '').toLowerCase();
      const matching = [...skills.values()]
        .sort((a, b) => (a.slug < b.slug ? -1 : 1))
        .filter((skill) => (mine ? skill.created_by_user_id === state.userId : visible(skill)))
        .filter((skill) => q === '' || `${skill.slug}\n${String(skill.name)}\n${String(skill.description)}`.toLowerCase().includes(q));
      const offset = Number(url.searchParams.get('offset') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 100);
      return json(200, { data: matching.slice(offset, offset + limit).map(item), pagination: { total: matching.length, offset, limit } });
    }
    if (path === '/skills' && method === 'POST') {
      if (state.userId === null) return json(401, { error: { message: 'unauthorized' } });
      const sent = body as Record<string, unknown>;
      const slug = String(sent.slug);
      if (skills.has(slug)) return json(409, { error: { message: 'slug already published' } });
      const files = ((sent.files as { path: string; content_b64: string }[] | null) ?? []).map((file) => ({ path: file.path, content_b64: file.content_b64 }));
      skills.set(slug, {
        slug,
        skill_folder_name: slug,
        name: sent.name,
        description: sent.description,
        tags: [],
        visibility: sent.visibility,
        discoverability: sent.discoverability,
        status: 'published',
        current_version: sent.version,
        updated_at: '2026-12-01T00:00:00Z',
        created_by_user_id: state.userId,
        owner_user_id: state.userId,
        skill_md: String(sent.skill_md),
        files,
      });
      return json(201, { data: item(skills.get(slug)!) });
    }
    const match = /^\/skills\/([^/]+)(\/.*)?$/.exec(path);
    if (match === null) return json(404, { error: { message: 'not found' } });
    const skill = skills.get(decodeURIComponent(match[1]!));
    if (skill === undefined || !visible(skill)) return json(404, { error: { message: 'skill not found' } });
    const part = match[2] ?? '';
    const version = String(skill.current_version);
    const contentHash = revisionOf(skill);
    const manifestFiles = skill.files.map((file) => ({ path: file.path, size_bytes: bytesOf(file).length, content_hash: sha256(bytesOf(file)) }));
    const bundle = { skill_md: skill.skill_md, content_hash: contentHash, skill: item(skill), version, manifest: { version, content_hash: contentHash, files: manifestFiles } };
    const fileAnswer = (file: FixtureFile) => ({
      path: file.path,
      content_b64: bytesOf(file).toString('base64'),
      content_hash: sha256(bytesOf(file)),
      mode: 0o644,
      is_binary: false,
    });
    if (method === 'GET' && part === '/download') return json(200, { data: { ...bundle, files: skill.files.map(fileAnswer) } });
    if (method === 'GET' && part === '/download/manifest') return json(200, { data: { ...bundle, files: manifestFiles } });
    if (method === 'GET' && part === '/download/file') {
      const file = skill.files.find((candidate) => candidate.path === url.searchParams.get('path'));
      if (file === undefined) return json(404, { error: { message: 'file not found' } });
      return json(200, { data: { ...fileAnswer(file), version: republishing.has(skill.slug) ? `${version}-next` : version } });
    }
    if (state.userId === null) return json(401, { error: { message: 'unauthorized' } });
    if (skill.created_by_user_id !== state.userId) return json(403, { error: { message: "not the skill's creator" } });
    const sent = (body ?? {}) as Record<string, unknown>;
    if (method === 'PATCH' && part === '') {
      skill.visibility = sent.visibility;
      return json(200, { data: item(skill) });
    }
    if (method === 'DELETE' && part === '') {
      skills.delete(skill.slug);
      return json(204, null);
    }
    if (method === 'POST' && part === '/versions') {
      skill.skill_md = String(sent.skill_md);
      skill.files = ((sent.files as { path: string; content_b64: string }[] | null) ?? []).map((file) => ({ path: file.path, content_b64: file.content_b64 }));
      skill.current_version = sent.version;
      return json(201, { data: item(skill) });
    }
    return json(404, { error: { message: 'not found' } });
  }

  const fetch = async (input: string, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(input);
    const method = init.method ?? 'GET';
    const body = typeof init.body === 'string' ? (JSON.parse(init.body) as unknown) : undefined;
    requests.push({ method, url, headers: new Headers(init.headers), body });
    const queued = scripts.get(`${method} ${url.pathname}`);
    const scripted = queued?.shift();
    if (scripted === 'no-answer') throw new TypeError('Load failed');
    if (typeof scripted === 'function') return scripted(url, init);
    if (scripted !== undefined) return json(scripted.status, scripted.body ?? { error: { message: `scripted ${scripted.status}` } });
    return model(method, url, body);
  };

  return {
    fetch,
    requests,
    state,
    skills,
    // Queues the next answers of one method and catalogue path ("/skills/pdf-tools/download").
    script: (method: string, path: string, ...answers: Scripted[]) => {
      const key = `${method} /publishers/tavro-skills${path}`;
      scripts.set(key, [...(scripts.get(key) ?? []), ...answers]);
    },
    republishDuringDownload: (slug: string) => republishing.add(slug),
    // The model's own answer, past any script (for scripts that answer late).
    answer: async (url: URL) => model('GET', url, undefined),
    requestsTo: (path: string) => requests.filter((request) => request.url.pathname === `/publishers/tavro-skills${path}`),
  };
}

export type CatalogModel = ReturnType<typeof createCatalogModel>;

// ---- The backend's skill commands over an in-memory tree ----

const kUserStateNames = new Set(['.env', '.DS_Store', 'config.json']);
const kSyncFile = '.tavro-sync.json';

export function createSkillsBackend() {
  // skills folder -> skill folder name -> relative path -> bytes
  const dirs = new Map<string, Map<string, Map<string, Uint8Array>>>([
    [kUserDir, new Map()],
    [kClaudeDir, new Map()],
    [kAuthoringDir, new Map()],
  ]);
  const projectConfigs = new Map<string, string>();
  const threadSkills = new Map<string, string[]>();
  const installLog: { logPath: string; slug: string; phase: string; missingFiles: string[] }[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const hooks: { missingPayload?: (skillsDir: string, slug: string) => string[] | null; failInstall?: string | null } = {};
  const enc = new TextEncoder();
  const dec = new TextDecoder();

  const folder = (skillsDir: unknown, slug: unknown) => dirs.get(String(skillsDir))?.get(String(slug));
  const ensureDir = (skillsDir: string) => {
    if (!dirs.has(skillsDir)) dirs.set(skillsDir, new Map());
    return dirs.get(skillsDir)!;
  };
  const put = (skillsDir: string, slug: string, path: string, content: string | Uint8Array) => {
    const dir = ensureDir(skillsDir);
    if (!dir.has(slug)) dir.set(slug, new Map());
    dir.get(slug)!.set(path, typeof content === 'string' ? enc.encode(content) : content);
  };
  const isUserState = (path: string) => {
    const last = path.split('/').at(-1) ?? '';
    if (['.env.sample', '.env.example', '.env.template'].includes(last)) return false;
    return kUserStateNames.has(last) || last.startsWith('.env.') || path.split('/').some((part) => ['logs', 'node_modules', '.venv'].includes(part));
  };
  const references = (text: string) => {
    const found: string[] = [];
    for (const match of text.matchAll(/\]\(([^)#\s]+)\)/g)) found.push(match[1]!);
    for (const match of text.matchAll(/`([\w./-]+\/[\w.-]+\.\w+)`/g)) found.push(match[1]!);
    return [...new Set(found.filter((ref) => !/^[a-z]+:/.test(ref)))];
  };

  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_tavro_skills_dir: () => kUserDir,
    get_claude_skills_dir: () => kClaudeDir,
    get_tavro_skill_authoring_dir: () => kAuthoringDir,
    get_project_skills_dir: ({ projectRoot }) => (typeof projectRoot === 'string' && dirs.has(`${projectRoot}/skills`) ? `${projectRoot}/skills` : null),
    list_skill_dirs: ({ skillsDir }) => [...(dirs.get(String(skillsDir))?.keys() ?? [])].sort(),
    read_skill_content: ({ skillsDir, slug }) => {
      const bytes = folder(skillsDir, slug)?.get('SKILL.md');
      return bytes === undefined ? null : dec.decode(bytes);
    },
    resolve_skill_path: ({ skillsDir, slug }) => (folder(skillsDir, slug)?.has('SKILL.md') ? `${String(skillsDir)}/${String(slug)}/SKILL.md` : null),
    read_skill_sync_state: ({ skillsDir, slug }) => {
      const bytes = folder(skillsDir, slug)?.get(kSyncFile);
      return bytes === undefined ? null : dec.decode(bytes);
    },
    write_skill_sync_state: ({ skillsDir, slug, stateJson }) => {
      if (folder(skillsDir, slug) === undefined) throw `Skill directory not found for slug: ${String(slug)}`;
      put(String(skillsDir), String(slug), kSyncFile, String(stateJson));
      return null;
    },
    read_skill_file: ({ skillsDir, slug, relativePath }) => {
      const bytes = folder(skillsDir, slug)?.get(String(relativePath));
      return bytes === undefined ? null : dec.decode(bytes);
    },
    read_skill_file_b64: ({ skillsDir, slug, relativePath }) => {
      const bytes = folder(skillsDir, slug)?.get(String(relativePath));
      return bytes === undefined ? null : Buffer.from(bytes).toString('base64');
    },
    install_skill: ({ skillsDir, slug, content, extraFiles, syncStateJson }) => {
      if (hooks.failInstall) throw hooks.failInstall;
      const dir = ensureDir(String(skillsDir));
      const old = dir.get(String(slug)) ?? new Map<string, Uint8Array>();
      const next = new Map<string, Uint8Array>();
      next.set('SKILL.md', enc.encode(String(content)));
      for (const file of (extraFiles === null ? [] : (JSON.parse(String(extraFiles)) as { path: string; contentB64: string }[]))) {
        if (!isUserState(file.path)) next.set(file.path, new Uint8Array(Buffer.from(file.contentB64, 'base64')));
      }
      if (syncStateJson !== null) next.set(kSyncFile, enc.encode(String(syncStateJson)));
      for (const [path, bytes] of old) if (!next.has(path)) next.set(path, bytes);
      dir.set(String(slug), next);
      return `${String(skillsDir)}/${String(slug)}/SKILL.md`;
    },
    validate_skill_payload: ({ skillsDir, slug }) => {
      const hooked = hooks.missingPayload?.(String(skillsDir), String(slug));
      if (hooked != null) return hooked;
      const files = folder(skillsDir, slug);
      if (files === undefined) throw `Skill directory not found for slug: ${String(slug)}`;
      return references(dec.decode(files.get('SKILL.md') ?? new Uint8Array())).filter((ref) => !files.has(ref));
    },
    log_skill_install_failure: (args) => {
      installLog.push(args as (typeof installLog)[number]);
      return null;
    },
    remove_skill: ({ skillsDir, slug }) => {
      if (!dirs.get(String(skillsDir))?.delete(String(slug))) throw `Skill directory not found for slug: ${String(slug)}`;
      return null;
    },
    rename_skill_dir: ({ skillsDir, oldDirName, newDirName }) => {
      const dir = dirs.get(String(skillsDir));
      const moving = dir?.get(String(oldDirName));
      if (dir === undefined || moving === undefined) throw `Skill directory not found for slug: ${String(oldDirName)}`;
      dir.delete(String(oldDirName));
      dir.set(String(newDirName), moving);
      return `${String(skillsDir)}/${String(newDirName)}/SKILL.md`;
    },
    list_skill_payload_files: ({ skillsDir, slug }) =>
      [...(folder(skillsDir, slug)?.entries() ?? [])]
        .filter(([path]) => path !== 'SKILL.md' && path !== kSyncFile)
        .sort(([a], [b]) => (a < b ? -1 : 1))
        .map(([path, bytes]) => ({ path, contentB64: Buffer.from(bytes).toString('base64') })),
    create_skill_folder: ({ skillsDir, slug, name, description }) => {
      put(String(skillsDir), String(slug), 'SKILL.md', `---\nname: ${String(name)}\ndescription: ${String(description ?? '')}\n---\n# ${String(name)}\n`);
      return `${String(skillsDir)}/${String(slug)}/SKILL.md`;
    },
    read_project_config: ({ projectRoot }) => projectConfigs.get(String(projectRoot)) ?? null,
    write_project_config: ({ projectRoot, config }) => {
      projectConfigs.set(String(projectRoot), String(config));
      return null;
    },
    clear_project_config: ({ projectRoot }) => {
      projectConfigs.delete(String(projectRoot));
      return null;
    },
    get_thread_skills: ({ projectRoot, threadId }) => threadSkills.get(`${String(projectRoot)}\n${String(threadId)}`) ?? null,
    set_thread_skills: ({ projectRoot, threadId, skillRefs }) => {
      threadSkills.set(`${String(projectRoot)}\n${String(threadId)}`, skillRefs as string[]);
      return null;
    },
    clear_thread_skills: ({ projectRoot, threadId }) => {
      threadSkills.delete(`${String(projectRoot)}\n${String(threadId)}`);
      return null;
    },
  };

  const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([command, args]);
    const handler = handlers[command];
    if (handler === undefined) throw `command \`${command}\` is not available yet`;
    return handler(args) as T;
  };

  return {
    invoke,
    dirs,
    calls,
    hooks,
    installLog,
    projectConfigs,
    threadSkills,
    put,
    text: (skillsDir: string, slug: string, path: string) => {
      const bytes = folder(skillsDir, slug)?.get(path);
      return bytes === undefined ? null : dec.decode(bytes);
    },
    syncState: (skillsDir: string, slug: string) => {
      const bytes = folder(skillsDir, slug)?.get(kSyncFile);
      return bytes === undefined ? null : (JSON.parse(dec.decode(bytes)) as Record<string, unknown>);
    },
    called: (command: string) => calls.filter(([name]) => name === command).map(([, args]) => args),
  };
}

export type SkillsBackend = ReturnType<typeof createSkillsBackend>;

export function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => void map.set(key, value),
    removeItem: (key: string) => void map.delete(key),
  };
}

// A service over the model and the backend; `clock.now` moves when a test says so and sleeps
// resolve at once while recording their lengths.
export function createTestService(overrides: Partial<SkillsServiceDeps> = {}) {
  const catalog = createCatalogModel({ userId: 'user-skills' });
  const backend = createSkillsBackend();
  const storage = memoryStorage();
  const clock = { now: 1_800_000_000_000, sleeps: [] as number[] };
  const profile = { id: 'p1' as string | null, count: 1 };
  const logs: string[] = [];
  const service = createSkillsService({
    fetch: catalog.fetch,
    apiBase: kApiBase,
    invoke: backend.invoke,
    desktop: () => true,
    activeProfileId: () => profile.id,
    profileCount: () => profile.count,
    storage,
    now: () => clock.now,
    sleep: async (ms) => {
      clock.sleeps.push(ms);
    },
    log: (message) => logs.push(message),
    ...overrides,
  });
  return { service, catalog, backend, storage, clock, profile, logs };
}
