import { describe, expect, it } from 'vitest';
import { defaultSelection } from './modelConnection';
import { deployBody, editedCapabilityPolicy, rebuiltCapabilityPolicy, filesPatch, firstFailure, importFiles, instructionEntries, normalizedPath, skillFile, skillsOn, skillText, slugOf, type DraftCheck, type ImportContext } from './editorDraft';

const text = (value: string) => new TextEncoder().encode(value);
const context = (patch: Partial<ImportContext> = {}): ImportContext => ({ creating: true, nameBlank: true, slugEdited: false, sections: {}, resources: [], source: 'drop', ...patch });

describe('the slug and SKILL.md', () => {
  it.each([
    ['Café Bot!', 'cafe-bot'],
    ['  Research   Assistant  ', 'research-assistant'],
    ['Ünïcode -- Ñame', 'unicode-name'],
    ['日本', ''],
  ])('%j gives %j', (name, slug) => {
    expect(slugOf(name)).toBe(slug);
  });

  it('writes a front matter around plain skill text and reads it back', () => {
    const file = skillFile('Be helpful.', 'Café Bot', 'cafe-bot');
    expect(file).toBe('---\nname: "cafe-bot"\ndescription: "Café Bot - virtual employee"\n---\n# Café Bot\n\nBe helpful.');
    expect(skillText(file)).toBe('Be helpful.');
    // A front matter of another kind is the user's: kept as written.
    const own = '---\nname: custom\ndescription: mine\n---\nBody';
    expect(skillFile(own, 'X', 'x')).toBe(own);
    expect(skillText(own)).toBe(own);
  });

  it('orders the instruction files and skips blank ones', () => {
    const entries = instructionEntries({ skill: 'Do it.', soul: ' Values ', eval: '  ' }, 'Bot', 'bot');
    expect(entries.map((entry) => entry.path)).toEqual(['SOUL.md', 'SKILL.md']);
    expect(entries[0]!.content).toBe('Values');
  });
});

describe('instruction import', () => {
  it('keeps the first SKILL.md, reports the collision, the hidden file and fills the profile', async () => {
    const result = await importFiles(
      [
        { path: 'bot/SKILL.md', bytes: text('---\nname: "Market Scout" # the id\n---\n# Market Scout\nWatch prices.') },
        { path: 'other/skill.md', bytes: text('second') },
        { path: '.env', bytes: text('SECRET=1') },
        { path: '.skills/research/SKILL.md', bytes: text('# research') },
        { path: 'notes\\a.txt', bytes: text('a'), type: 'text/plain' },
      ],
      context(),
    );
    expect(result.sections.skill).toBe('---\nname: "Market Scout" # the id\n---\n# Market Scout\nWatch prices.');
    expect(result.collisions).toEqual(['other/skill.md']);
    expect(result.skipped).toEqual(['.env (hidden file)']);
    expect(result.filledName).toBe('Market Scout');
    expect(result.filledSlug).toBe('market-scout');
    expect(result.resources.map((resource) => resource.path)).toEqual(['.skills/research/SKILL.md', 'notes/a.txt']);
    expect(result.resources[1]).toMatchObject({ content_base64: btoa('a'), content_type: 'text/plain', purpose: 'resource' });
    expect(result.resources[1]!.sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(skillsOn(result.resources)).toBe(true);
    expect(result.status).toBe(
      'Filled employee profile - Filled 1 section - Added 2 resources - 1 instruction collision: other/skill.md - 1 skipped: .env (hidden file)',
    );
  });

  it('skips files over their limits and past the file count', async () => {
    const big = new Uint8Array(9 * 1_048_576);
    const bigSkill = new Uint8Array(2 * 1_048_576).fill(65);
    const many = Array.from({ length: 257 }, (_, index) => ({ path: `f${index}.txt`, bytes: text('x') }));
    const result = await importFiles([{ path: 'photo.png', bytes: big }, { path: 'SKILL.md', bytes: bigSkill }], context());
    expect(result.skipped).toEqual(['photo.png (over 8 MB)', 'SKILL.md (over 1 MB)']);
    expect(result.status).toBe('No readable files in that drop. Skipped: photo.png (over 8 MB), SKILL.md (over 1 MB).');
    const counted = await importFiles(many, context({ source: 'selection' }));
    expect(counted.resources).toHaveLength(256);
    expect(counted.skipped).toEqual(['1 additional file (file limit)']);
    expect(counted.status).toContain('add SKILL.md instructions to finish');
  });

  it('refuses ".." and NUL paths and normalises the rest', async () => {
    expect(normalizedPath('a/../b')).toBeNull();
    expect(normalizedPath('a\0b')).toBeNull();
    expect(normalizedPath('/x//./y\\z')).toBe('x/y/z');
    expect(normalizedPath('.SKILLS/a/SKILL.md')).toBe('.skills/a/SKILL.md');
    expect(normalizedPath('a/.git/config')).toBeNull();
    const result = await importFiles(
      [
        { path: 'a/../../etc/passwd', bytes: text('root') },
        { path: 'a\\..\\..\\etc\\passwd', bytes: text('root') },
        { path: 'nul\0name', bytes: text('x') },
      ],
      context(),
    );
    // A ".." segment is a dot segment, so the first path is skipped before it is read.
    expect(result.skipped).toEqual(['a/../../etc/passwd (hidden file)']);
    expect(result.ignored).toEqual(['a\\..\\..\\etc\\passwd', 'nul\0name']);
    expect(result.resources).toEqual([]);
  });

  it('rejects an instruction file that is not UTF-8', async () => {
    const result = await importFiles([{ path: 'SOUL.md', bytes: new Uint8Array([0xff, 0xfe, 0x00]) }], context());
    expect(result.skipped).toEqual(['SOUL.md (read failed)']);
  });
});

describe('validation', () => {
  const valid: DraftCheck = {
    name: 'Bot',
    slug: 'bot',
    skill: 'Do it.',
    mode: 'always_on',
    cronSchedule: '',
    modelConfigText: '',
    skillsOn: false,
    codeExecution: true,
    executeScripts: false,
    approvalPolicy: 'allow_mutations',
  };

  it.each([
    ['a blank name', { name: ' ' }, 'Name is required.'],
    ['no slug', { slug: '' }, 'Slug is required.'],
    ['no skill text', { skill: '\n' }, 'SKILL.md instructions are required.'],
    ['a cron without schedule', { mode: 'cron' as const }, 'Cron schedule is required.'],
    ['a model rule', { modelError: 'A Codex model ID is required.' }, 'A Codex model ID is required.'],
    ['broken model config', { modelConfigText: '{' }, 'Model config must be valid JSON.'],
    ['a model config array', { modelConfigText: '[1]' }, 'Model config must be a JSON object, e.g. {"temperature":0.2}.'],
    ['scripts without skills', { executeScripts: true }, 'Skills require at least one .skills/*/SKILL.md file.'],
    ['code execution read-only', { approvalPolicy: 'read_only' }, 'Code execution requires mutation access.'],
    ['scripts read-only', { codeExecution: false, skillsOn: true, executeScripts: true, approvalPolicy: 'read_only' }, 'Script execution requires mutation access.'],
    ['the tool-access rule', { toolAccessError: 'Choose a grant.' }, 'Choose a grant.'],
  ])('%s', (_name, patch, message) => {
    expect(firstFailure({ ...valid, ...patch })).toBe(message);
  });

  it('names only the first failure', () => {
    expect(firstFailure({ ...valid, name: '', slug: '' })).toBe('Name is required.');
    expect(firstFailure(valid)).toBeNull();
  });
});

describe('the bundle and the deploy body', () => {
  it('patches only what differs', () => {
    const soul = { kind: 'soul' as const, path: 'SOUL.md', content: 'old' };
    const skill = { kind: 'skill' as const, path: 'SKILL.md', content: 'same' };
    const asset = { path: 'a.txt', content_base64: 'YQ==', purpose: 'resource' as const };
    expect(filesPatch({ instructions: [soul, skill], assets: [asset] }, { instructions: [soul, skill], assets: [asset] })).toBeNull();
    expect(filesPatch({ instructions: [soul, skill], assets: [asset] }, { instructions: [{ ...soul, content: 'new' }, skill], assets: [] })).toEqual({
      upsert_instructions: [{ ...soul, content: 'new' }],
      remove_assets: ['a.txt'],
    });
  });

  it('builds the deploy body in the vendor’s order with its defaults', () => {
    const instructions = instructionEntries({ skill: 'Do it.' }, 'Bot', 'bot');
    const body = deployBody({ name: 'Bot', slug: 'bot', mode: 'always_on', instructions, model: defaultSelection(null) });
    expect(Object.keys(body)).toEqual([
      'name',
      'agent_slug',
      'mode',
      'cron_schedule',
      'cron_timezone',
      'template',
      'tool_presets',
      'capability_policy',
      'approval_policy',
      'model_policy',
      'private_output_policy',
      'visibility',
      'workload',
    ]);
    expect(body).toMatchObject({ cron_schedule: null, cron_timezone: null, template: 'research_monitor', tool_presets: ['live_data'], approval_policy: 'read_only' });
    expect(body.workload).toEqual({
      compute_backend: 'aws_container',
      publisher_only: false,
      execution: { type: 'llm', bundle: { instructions, assets: [] }, llm_connection: null, model_id: null, fallback_models: null },
    });
    expect(() => deployBody({ name: 'B', slug: 'b', mode: 'job', instructions, model: defaultSelection(null), credentials: [{ secret_ref: 'tavro-secrets://v/i/f' }] })).toThrow(
      'Create the Employee first, then attach Tavro Passwords credentials through a multi-principal approval.',
    );
  });
});

describe('an edited capability policy', () => {
  const skill = { path: '.skills/research/SKILL.md', content_base64: 'eA==', purpose: 'resource' as const };
  const stored = {
    tool_error_recovery: { enabled: false },
    skills: { enabled: true, execute_scripts: true, selection: { mode: 'auto', max_selected: 0 }, max_injected_chars: 100 },
    browser: { enabled: true, profile: 'full' },
    audio: { speech_to_text: true, text_to_speech: false, tts_voice: ' ' },
    realtime_sessions: { enabled: true },
    code_execution: { enabled: true, sandbox: 'other' },
  };

  it('carries the stored policy while the skills stay as they were', () => {
    expect(editedCapabilityPolicy(stored, [skill])).toBe(stored);
    expect(editedCapabilityPolicy(null, [])).toBeNull();
  });

  it('drops the skills, and script execution with them, when the last skill file goes', () => {
    expect(editedCapabilityPolicy(stored, [])).toEqual({
      tool_error_recovery: { enabled: false },
      browser: { enabled: true, profile: 'full' },
      audio: { enabled: true, speech_to_text: true, text_to_speech: false, voice_activity_detection: false },
      realtime_sessions: { enabled: true, provider: 'openai', voice_activity_detection: true, input_transcription: true, persist_transcripts: true, store_to_memory: true },
      code_execution: { enabled: true, sandbox: 'managed' },
    });
  });

  it('turns skills on when a skill file is packaged, with the bounds and without script consent', () => {
    const rebuilt = editedCapabilityPolicy({ browser: {} }, [skill]) as Record<string, unknown>;
    expect(rebuilt.skills).toEqual({ enabled: true, execute_scripts: false, selection: { mode: 'auto', max_selected: 1 }, max_injected_chars: 4096 });
    expect(rebuilt.browser).toEqual({ enabled: false, profile: 'minimal' });
    expect(rebuilt.code_execution).toBeUndefined();
    expect(rebuiltCapabilityPolicy(stored, [skill]).skills).toEqual({ enabled: true, execute_scripts: true, selection: { mode: 'auto', max_selected: 1 }, max_injected_chars: 512 });
  });
});
