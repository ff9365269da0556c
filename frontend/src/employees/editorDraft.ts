// The employee editor's rules without its screen: the slug, SKILL.md and its front matter, the
// instruction import with its limits, validation, the bundle's files patch and the deploy body.
import { buildLlmConnection, kVaultRefPrefix, type ModelSelection } from './modelConnection';

export type InstructionKind = 'identity' | 'soul' | 'skill' | 'agents' | 'user' | 'tools' | 'memory' | 'heartbeat' | 'eval';

// The bundle's order of instruction files.
export const kInstructionFiles: Array<[InstructionKind, string]> = [
  ['identity', 'IDENTITY.md'],
  ['soul', 'SOUL.md'],
  ['skill', 'SKILL.md'],
  ['agents', 'AGENTS.md'],
  ['user', 'USER.md'],
  ['tools', 'TOOLS.md'],
  ['memory', 'MEMORY.md'],
  ['heartbeat', 'HEARTBEAT.md'],
  ['eval', 'EVAL.md'],
];

export interface InstructionEntry {
  kind: InstructionKind;
  path: string;
  content: string;
}

export interface ResourceEntry {
  path: string;
  content_base64: string;
  content_type?: string;
  sha256?: string;
  purpose: 'resource';
}

export const kMaxImportFiles = 256;
export const kMaxInstructionBytes = 1_048_576;
export const kMaxResourceBytes = 8_388_608;
export const kMaxBundleBytes = 16_777_216;

// Lower-cased, decomposed with the marks dropped, only a-z 0-9 blank and "-", blanks as "-".
export function slugOf(name: string): string {
  return name
    .toLowerCase()
    .normalize('NFKD')
    .replace(/\p{M}/gu, '')
    .replace(/[^a-z0-9 -]/g, '')
    .trim()
    .replace(/ +/g, '-')
    .replace(/-+/g, '-');
}

const kFrontMatterStart = /^---[ \t]*(\n|$)/;

// The SKILL.md content of the bundle: as written when it starts with front matter, else with one
// made from the slug and the name.
export function skillFile(skill: string, name: string, slug: string): string {
  const text = skill.trim();
  if (kFrontMatterStart.test(text)) return text;
  const title = name.trim();
  return [
    '---',
    `name: ${JSON.stringify(slug === '' ? 'employee' : slug)}`,
    `description: ${JSON.stringify(`${title} - virtual employee`)}`,
    '---',
    `# ${title}`,
    '',
    text,
  ]
    .join('\n')
    .trim();
}

function frontMatterEnd(text: string): number {
  const match = /^---[ \t]*\n([\s\S]*?)\n---[ \t]*(\n|$)/.exec(text);
  return match === null ? -1 : match[0].length;
}

// The skill text as the editor shows it: the front matter this page generated (and its heading) is
// dropped; another leading front matter is kept; a name/description block further down is dropped.
export function skillText(content: string): string {
  const end = frontMatterEnd(content);
  if (end >= 0) {
    const block = content.slice(0, end);
    if (/^description:.* - virtual employee"?\s*$/m.test(block)) {
      const rest = content.slice(end).replace(/^# .*(\n|$)/, '');
      return rest.trim();
    }
    return content.trim();
  }
  return content.replace(/(^|\n)---[ \t]*\n(?:(?!---)[\s\S])*?^(?:name|description):[\s\S]*?\n---[ \t]*(?=\n|$)/m, '$1').trim();
}

export function instructionEntries(sections: Partial<Record<InstructionKind, string>>, name: string, slug: string): InstructionEntry[] {
  const entries: InstructionEntry[] = [];
  for (const [kind, path] of kInstructionFiles) {
    const raw = sections[kind] ?? '';
    if (raw.trim() === '') continue;
    entries.push({ kind, path, content: kind === 'skill' ? skillFile(raw, name, slug) : raw.trim() });
  }
  return entries;
}

// ---- Import ----

// A file offered for import: its bytes, or its size and a reader, so that files the limits turn
// away are never read.
export type ImportFile = { path: string; type?: string } & ({ bytes: Uint8Array } | { size: number; read: () => Promise<Uint8Array> });

const sizeOf = (file: ImportFile) => ('bytes' in file ? file.bytes.length : file.size);
async function bytesOf(file: ImportFile): Promise<Uint8Array | null> {
  if ('bytes' in file) return file.bytes;
  try {
    const bytes = await file.read();
    // A file that grew since it was listed is held to the size it was checked at.
    return bytes.length > file.size ? null : bytes;
  } catch {
    return null;
  }
}

export interface ImportResult {
  sections: Partial<Record<InstructionKind, string>>;
  resources: ResourceEntry[];
  collisions: string[];
  ignored: string[];
  skipped: string[];
  filledName: string | null;
  filledSlug: string | null;
  status: string;
}

const kInstructionNames = new Map(kInstructionFiles.map(([kind, file]) => [file.toLowerCase(), kind]));
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const listed = (names: string[]) => (names.length <= 3 ? names.join(', ') : `${names.slice(0, 3).join(', ')}, +${names.length - 3} more`);

function hidden(path: string): boolean {
  return path.split('/').some((segment, index) => segment.length > 1 && segment.startsWith('.') && !(index === 0 && segment === '.skills'));
}

// A resource path as stored, or null when it must not be written.
export function normalizedPath(raw: string): string | null {
  if (raw.includes('\0')) return null;
  const segments = raw
    .replace(/\\/g, '/')
    .replace(/^\/+/, '')
    .split('/')
    .filter((segment) => segment !== '' && segment !== '.');
  if (segments.length === 0) return null;
  for (const [index, segment] of segments.entries()) {
    if (segment === '..') return null;
    if (segment.startsWith('.')) {
      if (index === 0 && segment.toLowerCase() === '.skills') segments[0] = '.skills';
      else return null;
    }
  }
  return segments.join('/');
}

// Small chunks through `apply`: a spread of large chunks is several times slower.
function base64Of(bytes: Uint8Array): string {
  let binary = '';
  for (let index = 0; index < bytes.length; index += 0x1000) binary += String.fromCharCode.apply(null, bytes.subarray(index, index + 0x1000) as unknown as number[]);
  return btoa(binary);
}

async function sha256Hex(bytes: Uint8Array): Promise<string | undefined> {
  if (typeof crypto === 'undefined' || crypto.subtle === undefined) return undefined;
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

function profileFromSkill(content: string): { name: string | null; slug: string | null } {
  const end = frontMatterEnd(content);
  const block = end >= 0 ? content.slice(0, end) : '';
  const body = end >= 0 ? content.slice(end) : content;
  const heading = /^# (.+)$/m.exec(body)?.[1]?.trim() ?? null;
  const nameLine = /^name:[ \t]*(.*)$/m.exec(block)?.[1];
  let slug: string | null = null;
  if (nameLine !== undefined) {
    const value = nameLine.replace(/\s+#.*$/, '').trim().replace(/^(["'])(.*)\1$/, '$2');
    const made = slugOf(value);
    slug = made === '' ? null : made;
  }
  return { name: heading, slug };
}

export interface ImportContext {
  creating: boolean;
  nameBlank: boolean;
  slugEdited: boolean;
  sections: Partial<Record<InstructionKind, string>>;
  resources: ResourceEntry[];
  source: 'drop' | 'selection';
}

// Files dropped or chosen, routed into the instruction sections and the packaged resources.
export async function importFiles(files: ImportFile[], context: ImportContext): Promise<ImportResult> {
  const skipped: string[] = [];
  const ignored: string[] = [];
  const collisions: string[] = [];
  const sections: Partial<Record<InstructionKind, string>> = { ...context.sections };
  const resources = [...context.resources];
  const filled = new Set<InstructionKind>();
  let replacedSections = 0;
  let added = 0;
  let replaced = 0;
  let bundle = 0;
  let filledName: string | null = null;
  let filledSlug: string | null = null;
  let readable = 0;
  const visible = files.map((file) => ({ ...file, path: file.path.replace(/^\/+/, '') })).filter((file) => {
    if (!hidden(file.path)) return true;
    skipped.push(`${file.path} (hidden file)`);
    return false;
  });
  if (visible.length > kMaxImportFiles) skipped.push(`${plural(visible.length - kMaxImportFiles, 'additional file')} (file limit)`);
  const seen = new Set<string>();
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (const file of visible.slice(0, kMaxImportFiles)) {
    const baseName = (file.path.split('/').pop() ?? '').toLowerCase();
    const kind = file.path.toLowerCase().startsWith('.skills/') ? undefined : kInstructionNames.get(baseName);
    const limit = kind === undefined ? kMaxResourceBytes : kMaxInstructionBytes;
    const size = sizeOf(file);
    if (size > limit) {
      skipped.push(`${file.path} (over ${limit / 1_048_576} MB)`);
      continue;
    }
    if (bundle + size > kMaxBundleBytes) {
      skipped.push(`${file.path} (bundle limit)`);
      continue;
    }
    const bytes = await bytesOf(file);
    if (bytes === null) {
      skipped.push(`${file.path} (read failed)`);
      continue;
    }
    if (kind !== undefined) {
      let text: string;
      try {
        text = decoder.decode(bytes);
      } catch {
        skipped.push(`${file.path} (read failed)`);
        continue;
      }
      bundle += bytes.length;
      readable += 1;
      if (filled.has(kind)) {
        collisions.push(file.path);
        continue;
      }
      filled.add(kind);
      if ((sections[kind] ?? '').trim() !== '') replacedSections += 1;
      sections[kind] = kind === 'skill' ? skillText(text) : text;
      if (kind === 'skill' && context.creating) {
        const profile = profileFromSkill(text);
        if (context.nameBlank && profile.name !== null) filledName = profile.name;
        if (!context.slugEdited && profile.slug !== null) filledSlug = profile.slug;
      }
      continue;
    }
    const path = normalizedPath(file.path);
    if (path === null || bytes.length === 0 || seen.has(path)) {
      ignored.push(file.path);
      continue;
    }
    seen.add(path);
    bundle += bytes.length;
    readable += 1;
    const sha256 = await sha256Hex(bytes);
    const entry: ResourceEntry = {
      path,
      content_base64: base64Of(bytes),
      ...(file.type === undefined || file.type === '' ? {} : { content_type: file.type }),
      ...(sha256 === undefined ? {} : { sha256 }),
      purpose: 'resource',
    };
    const at = resources.findIndex((resource) => resource.path === path);
    if (at >= 0) {
      resources[at] = entry;
      replaced += 1;
    } else {
      resources.push(entry);
      added += 1;
    }
  }
  let status: string;
  if (readable === 0) {
    status = `No readable files in that ${context.source}.${skipped.length > 0 ? ` Skipped: ${listed(skipped)}.` : ''}`;
  } else {
    const parts = [
      filledName !== null || filledSlug !== null ? 'Filled employee profile' : null,
      filled.size - replacedSections > 0 ? `Filled ${plural(filled.size - replacedSections, 'section')}` : null,
      added > 0 ? `Added ${plural(added, 'resource')}` : null,
      replaced > 0 ? `Replaced ${plural(replaced, 'existing resource')}` : null,
      replacedSections > 0 ? `Replaced ${plural(replacedSections, 'section')}` : null,
      collisions.length > 0 ? `${plural(collisions.length, 'instruction collision')}: ${listed(collisions)}` : null,
      ignored.length > 0 ? `${ignored.length} ignored: ${listed(ignored)}` : null,
      skipped.length > 0 ? `${skipped.length} skipped: ${listed(skipped)}` : null,
      (sections.skill ?? '').trim() === '' ? 'add SKILL.md instructions to finish' : null,
    ].filter((part): part is string => part !== null);
    status = parts.join(' - ');
  }
  return { sections, resources, collisions, ignored, skipped, filledName, filledSlug, status };
}

// Skills are on exactly while a .skills/{name}/SKILL.md resource is packaged.
export const skillsOn = (resources: ResourceEntry[]) => resources.some((resource) => /^\.skills\/[^/]+\/skill\.md$/i.test(resource.path));

// ---- Validation ----

export interface DraftCheck {
  name: string;
  slug: string;
  skill: string;
  mode: 'always_on' | 'cron' | 'job';
  cronSchedule: string;
  modelConfigText: string;
  skillsOn: boolean;
  codeExecution: boolean;
  executeScripts: boolean;
  approvalPolicy: string;
  // The model rules' first failure (those of the model section), when any.
  modelError?: string | null;
  toolAccessError?: string | null;
}

export function modelConfigError(text: string): string | null {
  if (text.trim() === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return 'Model config must be valid JSON.';
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return `Model config must be a JSON object, e.g. ${JSON.stringify({ temperature: 0.2 })}.`;
  return null;
}

// The first rule the draft breaks, in the editor's order, or null.
export function firstFailure(draft: DraftCheck): string | null {
  if (draft.name.trim() === '') return 'Name is required.';
  if (draft.slug === '') return 'Slug is required.';
  if (draft.skill.trim() === '') return 'SKILL.md instructions are required.';
  if (draft.mode === 'cron' && draft.cronSchedule.trim() === '') return 'Cron schedule is required.';
  if (draft.modelError) return draft.modelError;
  const config = modelConfigError(draft.modelConfigText);
  if (config !== null) return config;
  if (draft.executeScripts && !draft.skillsOn) return 'Skills require at least one .skills/*/SKILL.md file.';
  if (draft.codeExecution && draft.approvalPolicy !== 'allow_mutations') return 'Code execution requires mutation access.';
  if (draft.executeScripts && draft.approvalPolicy !== 'allow_mutations') return 'Script execution requires mutation access.';
  if (draft.toolAccessError) return draft.toolAccessError;
  return null;
}

// ---- Files patch ----

export interface Bundle {
  instructions: InstructionEntry[];
  assets: ResourceEntry[];
}

export function filesPatch(before: Bundle, after: Bundle): Record<string, unknown> | null {
  const key = (entry: { kind: string; path: string }) => `${entry.kind}\n${entry.path}`;
  const oldInstructions = new Map(before.instructions.map((entry) => [key(entry), entry]));
  const newInstructions = new Map(after.instructions.map((entry) => [key(entry), entry]));
  const oldAssets = new Map(before.assets.map((asset) => [asset.path, asset]));
  const newAssets = new Map(after.assets.map((asset) => [asset.path, asset]));
  const removeInstructions = [...oldInstructions.values()].filter((entry) => !newInstructions.has(key(entry))).map(({ kind, path }) => ({ kind, path }));
  const upsertInstructions = [...newInstructions.values()].filter((entry) => oldInstructions.get(key(entry))?.content.trim() !== entry.content.trim());
  const removeAssets = [...oldAssets.keys()].filter((path) => !newAssets.has(path));
  const differs = (a: ResourceEntry | undefined, b: ResourceEntry) =>
    a === undefined || a.content_base64 !== b.content_base64 || a.content_type !== b.content_type || a.purpose !== b.purpose || a.sha256 !== b.sha256;
  const upsertAssets = [...newAssets.values()].filter((asset) => differs(oldAssets.get(asset.path), asset));
  const patch: Record<string, unknown> = {};
  if (removeInstructions.length > 0) patch.remove_instructions = removeInstructions;
  if (upsertInstructions.length > 0) patch.upsert_instructions = upsertInstructions;
  if (removeAssets.length > 0) patch.remove_assets = removeAssets;
  if (upsertAssets.length > 0) patch.upsert_assets = upsertAssets;
  return Object.keys(patch).length === 0 ? null : patch;
}

// ---- Deploy ----

export const kDeployCapabilityPolicy = {
  tool_error_recovery: {
    enabled: true,
    max_attempts: 3,
    global_limit: 12,
    backoff: { kind: 'exponential', base_delay_ms: 100, max_delay_ms: 2000 },
    allow_tools: [],
    deny_tools: [],
  },
  browser: { enabled: false, profile: 'minimal' },
  audio: { enabled: false, speech_to_text: false, text_to_speech: false, voice_activity_detection: false },
  realtime_sessions: { enabled: false, provider: 'openai', voice_activity_detection: true, input_transcription: true, persist_transcripts: true, store_to_memory: true },
};

export interface DeployDraft {
  name: string;
  slug: string;
  mode: 'always_on' | 'cron' | 'job';
  cronSchedule?: string;
  cronTimezone?: string;
  template?: string;
  toolPresets?: string[];
  toolRefs?: unknown[];
  credentials?: Array<{ secret_ref?: string }>;
  memoryPolicy?: unknown;
  capabilityPolicy?: unknown;
  approvalPolicy?: string;
  modelPolicy?: string;
  visibility?: string;
  instructions: InstructionEntry[];
  bundle?: Bundle;
  model: ModelSelection;
  limits?: { maxIterations: number; maxToolCallsPerRun: number; maxTimeoutSeconds: number; maxToolOutputChars: number; contextBudgetTokens: number };
}

// The deploy body, members in the vendor's order. Vault references are refused: they are attached
// after creation, through a reviewed approval.
export function deployBody(draft: DeployDraft): Record<string, unknown> {
  if ((draft.credentials ?? []).some((credential) => (credential.secret_ref ?? '').startsWith(kVaultRefPrefix))) {
    throw new Error('Create the Employee first, then attach Tavro Passwords credentials through a multi-principal approval.');
  }
  const cron = draft.mode === 'cron';
  const body: Record<string, unknown> = {
    name: draft.name,
    agent_slug: draft.slug,
    mode: draft.mode,
    cron_schedule: cron ? (draft.cronSchedule ?? null) : null,
    cron_timezone: cron ? (draft.cronTimezone ?? 'UTC') : null,
    template: draft.template ?? 'research_monitor',
    tool_presets: draft.toolPresets ?? ['live_data'],
  };
  if ((draft.toolRefs ?? []).length > 0) body.tool_refs = draft.toolRefs;
  if (draft.credentials !== undefined) body.credentials = draft.credentials;
  if (draft.memoryPolicy !== undefined) body.memory_policy = draft.memoryPolicy;
  body.capability_policy = draft.capabilityPolicy ?? kDeployCapabilityPolicy;
  body.approval_policy = draft.approvalPolicy ?? 'read_only';
  body.model_policy = draft.modelPolicy ?? 'balanced';
  body.private_output_policy = 'control_plane';
  body.visibility = draft.visibility ?? 'open';
  const execution: Record<string, unknown> = {
    type: 'llm',
    bundle: draft.bundle ?? { instructions: draft.instructions, assets: [] },
    llm_connection: buildLlmConnection(draft.model),
    model_id: draft.model.modelId,
    fallback_models: draft.model.fallbackModels.length === 0 ? null : draft.model.fallbackModels,
  };
  if (draft.model.modelConfig !== null) execution.model_config = draft.model.modelConfig;
  const workload: Record<string, unknown> = { compute_backend: 'aws_container', publisher_only: false, execution };
  if (draft.limits !== undefined) {
    workload.limits = {
      max_iterations: draft.limits.maxIterations,
      max_tool_calls_per_run: draft.limits.maxToolCallsPerRun,
      max_timeout_seconds: draft.limits.maxTimeoutSeconds,
      max_tool_output_chars: draft.limits.maxToolOutputChars,
      context_budget_tokens: draft.limits.contextBudgetTokens,
    };
  }
  body.workload = workload;
  return body;
}

// ---- A new employee's defaults ----

export const kDefaultMemoryPolicy = {
  graph_memory: { enabled: true, store: 'tavro_managed', read_policy: 'explicit_tool', write_policy: 'on_observation' },
  semantic_memory: { enabled: false, read_policy: 'explicit_tool', write_policy: 'none', store: 'tavro_managed', retention_days: null },
  knowledge: {
    enabled: true,
    store: 'tavro_managed',
    source: 'agent_instructions',
    read_policy: 'explicit_tool',
    index_policy: 'encrypted_scan',
    chunk_size: null,
    chunk_overlap: null,
    top_k: null,
  },
  transcript_retention_days: 30,
};

export const kDefaultLimits = { maxIterations: 20, maxToolCallsPerRun: 200, maxTimeoutSeconds: 900, maxToolOutputChars: 10_000, contextBudgetTokens: 50_000 };

// The capability policy a new employee is deployed with; skills join while a .skills/*/SKILL.md is packaged.
export function newEmployeeCapabilityPolicy(resources: ResourceEntry[]): Record<string, unknown> {
  return {
    tool_error_recovery: kDeployCapabilityPolicy.tool_error_recovery,
    ...(skillsOn(resources) ? { skills: { enabled: true, execute_scripts: false, selection: { mode: 'auto', max_selected: 1 }, max_injected_chars: 4096 } } : {}),
    browser: { enabled: true, profile: 'full' },
    audio: { enabled: false, speech_to_text: false, text_to_speech: false, voice_activity_detection: false },
    realtime_sessions: kDeployCapabilityPolicy.realtime_sessions,
    code_execution: { enabled: true, sandbox: 'managed' },
  };
}

// ---- An existing employee's capability policy ----

type Policy = Record<string, unknown>;
const member = (policy: Policy, key: string): Policy => {
  const value = policy[key];
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Policy) : {};
};
const numberOr = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// The policy rebuilt from the stored one: skills follow the packaged .skills/*/SKILL.md files, script
// execution stays on only with skills on and the stored policy's consent; the rest is carried.
export function rebuiltCapabilityPolicy(stored: Policy, resources: ResourceEntry[]): Policy {
  const skills = member(stored, 'skills');
  const browser = member(stored, 'browser');
  const audio = member(stored, 'audio');
  const realtime = member(stored, 'realtime_sessions');
  const code = member(stored, 'code_execution');
  const on = skillsOn(resources);
  const speech = audio.speech_to_text === true;
  const voice = audio.text_to_speech === true;
  const policy: Policy = { tool_error_recovery: stored.tool_error_recovery ?? kDeployCapabilityPolicy.tool_error_recovery };
  if (on) {
    policy.skills = {
      enabled: true,
      execute_scripts: skills.execute_scripts === true,
      selection: { mode: 'auto', max_selected: Math.max(1, numberOr(member(skills, 'selection').max_selected, 1)) },
      max_injected_chars: Math.max(512, numberOr(skills.max_injected_chars, 4096)),
    };
  }
  policy.browser = { enabled: browser.enabled === true, profile: typeof browser.profile === 'string' ? browser.profile : 'minimal' };
  policy.audio = {
    enabled: speech || voice,
    speech_to_text: speech,
    text_to_speech: voice,
    ...(typeof audio.tts_voice === 'string' && audio.tts_voice.trim() !== '' ? { tts_voice: audio.tts_voice } : {}),
    voice_activity_detection: false,
  };
  policy.realtime_sessions = { ...kDeployCapabilityPolicy.realtime_sessions, enabled: realtime.enabled === true };
  if (code.enabled === true) policy.code_execution = { enabled: true, sandbox: 'managed' };
  return policy;
}

// What an edit sends: the stored policy as it is while the skills stay as they were, else rebuilt.
export function editedCapabilityPolicy(stored: unknown, resources: ResourceEntry[]): unknown {
  const policy = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Policy) : null;
  const storedSkills = policy !== null && member(policy, 'skills').enabled === true;
  if (storedSkills === skillsOn(resources)) return stored;
  return rebuiltCapabilityPolicy(policy ?? {}, resources);
}
