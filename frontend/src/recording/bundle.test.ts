import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { buildSkillBundle, provenanceFile, skillSlug, skillTriggers, specDocument, writeTar } from './bundle';
import { normaliseDraft } from './drafts';
import { downloadBundle, reviewReply, saveSkillBundle } from './review';
import { session } from './testSessions';

const kNow = 1_800_000_000_000;
// Debian's interpreter, which carries python3-yaml and python3-pytest.
const kPython = '/usr/bin/python3';

const scratch = mkdtempSync(join(tmpdir(), 'skill-bundle-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

function draftOf(reply: Record<string, unknown>) {
  return normaliseDraft(reply, session(), [], kNow);
}

const kReady = {
  title: 'Submit expense report (Q3)!',
  description: 'The expense shows submitted.',
  status: 'ready_to_publish',
  steps: [
    { intent: 'Open the expenses page', target: { role: 'link', name: 'Expenses', selectors: ['#exp'] } },
    { intent: 'Press submit', essential: false, needsConfirmation: true },
  ],
  inputs: [{ name: 'amount', type: 'number', label: 'Amount', description: 'The total' }],
  verification: [{ kind: 'ui_text', label: 'Banner', value: 'Submitted' }],
  recovery: [{ when: 'the form times out', do: 'reload it' }],
};

describe('naming', () => {
  it.each([
    ['Submit expense report (Q3)!', 'submit-expense-report-q3'],
    ['?!.', 'recorded-workflow'],
    [`${'a'.repeat(71)}-${'b'.repeat(8)}`, 'a'.repeat(71)],
  ])('slugs %s', (title, slug) => {
    expect(skillSlug(title)).toBe(slug);
  });

  it('makes triggers without repeats, cut at a word', () => {
    expect(skillTriggers(draftOf({ title: 'Run payroll', description: 'Run payroll' }))).toEqual(['run payroll']);
    expect(skillTriggers(draftOf({ title: 'File taxes', description: 'Taxes filed' }))).toEqual(['run file taxes', 'file taxes', 'taxes filed']);
    const long = skillTriggers(draftOf({ title: `${'word '.repeat(19)}abcdefghij`, description: '?' }));
    expect(long[1]).toBe('word '.repeat(19).trim());
  });
});

describe('the skill files', () => {
  it('lists a step that is optional and needs confirmation', () => {
    const skill = buildSkillBundle(draftOf(kReady)).files[0]!;
    expect(skill.path).toBe('SKILL.md');
    expect(skill.content).toContain('\n2. Press submit (optional, needs confirmation)\n');
    expect(skill.content).toContain('\n- amount (number, required): The total\n');
    expect(skill.content).toContain('\n- Banner - ui_text - Submitted\n');
    expect(skill.content.startsWith('---\nname: "submit-expense-report-q3"\ndescription: "The expense shows submitted. Use when the user asks to run the recorded workflow \\"Submit expense report (Q3)!\\"."\n')).toBe(true);
    expect(skill.content.endsWith('until a real run verifies it.\n')).toBe(true);
  });

  it('writes an input-less draft', () => {
    const draft = draftOf({ title: 'Check in', description: 'Checked in', steps: [{ id: 's1', intent: 'Press "go"' }] });
    expect(buildSkillBundle(draft).files[0]!.content).toContain('## Inputs\n\n- No runtime inputs were inferred.\n');
    expect(specDocument(draft, 'check-in')).toBe(
      [
        'skill: "check-in"',
        'description: "Checked in Use when the user asks to run the recorded workflow \\"Check in\\"."',
        'triggers:',
        '  - "run check in"',
        '  - "check in"',
        '  - "checked in"',
        'status: "recorded_unverified"',
        'runtime:',
        '  kind: "agentic"',
        '  language: "python"',
        '  entrypoint: "scripts/agent.py"',
        'plan:',
        '  - id: "s1"',
        '    intent: "Press \\"go\\""',
        '    target: null',
        '    narration: null',
        '    essential: true',
        '    needsConfirmation: false',
        'inputs:',
        '  {}',
        'assumptions:',
        '  []',
        'verification:',
        '  []',
        'recovery:',
        '  []',
        'policies:',
        '  requiresHumanConfirm: true',
        '  publicBundleExcludesRecordingArtifacts: true',
        'tests:',
        '  smoke:',
        '    - "tests/test_smoke.py"',
        'publish:',
        '  visibility: "private"',
        '',
      ].join('\n'),
    );
  });

  it('counts the findings in the provenance', () => {
    const draft = normaliseDraft(kReady, session(), [{ id: 'x', severity: 'warn', label: 'Mail', description: 'd', artifact: 'trace', resolved: false }], kNow);
    const record = JSON.parse(provenanceFile(draft, 'slug').content) as Record<string, unknown>;
    expect(Object.keys(record)).toEqual([
      'version', 'kind', 'slug', 'draftId', 'sessionId', 'status', 'createdAtMs', 'updatedAtMs', 'counts', 'capture', 'redactionSummary', 'publicBundleExcludesRecordingArtifacts',
    ]);
    expect(record.redactionSummary).toEqual({ blocking: 0, warnings: 1, unresolvedBlocking: 0, unresolvedWarnings: 1 });
  });
});

// The bundle's files written out as a skill folder, for the real interpreter.
function writeFolder(name: string, files: Array<{ path: string; content: string }>): string {
  const root = join(scratch, name);
  for (const file of files) {
    mkdirSync(dirname(join(root, file.path)), { recursive: true });
    writeFileSync(join(root, file.path), file.content);
  }
  return root;
}

describe('the smoke script under python3', () => {
  const root = writeFolder('smoke', buildSkillBundle(draftOf(kReady)).files);
  const run = (config: unknown) => {
    const path = join(root, `config-${Math.random().toString(36).slice(2)}.json`);
    writeFileSync(path, JSON.stringify(config));
    const result = spawnSync(kPython, [join(root, 'scripts/agent.py'), '--config', path], { encoding: 'utf8', timeout: 20_000 });
    return { status: result.status, report: JSON.parse(result.stdout) as Record<string, unknown> };
  };

  it('exits 2 for a missing required input', () => {
    const { status, report } = run({ inputs: { amount: null }, dryRun: false });
    expect(status).toBe(2);
    expect(report.blocked_reason).toBe('missing_required_inputs');
    expect(report.missing_required_inputs).toEqual(['amount']);
    expect(Object.keys(report)).toEqual([
      'skill', 'status', 'dry_run', 'ready_for_execution', 'blocked_reason', 'inputs', 'missing_required_inputs', 'confirm_before_submit', 'plan', 'verification',
    ]);
  });

  it('exits 3 before submitting once the inputs are filled', () => {
    const { status, report } = run({ inputs: { amount: 12 }, dryRun: false });
    expect(status).toBe(3);
    expect(report.blocked_reason).toBe('confirm_before_submit');
  });

  it('exits 0 with the unchanged example configuration', () => {
    const { status, report } = run(JSON.parse(readFileSync(join(root, 'config.example.json'), 'utf8')));
    expect(status).toBe(0);
    expect(report).toMatchObject({ skill: 'submit-expense-report-q3', status: 'recorded_unverified', dry_run: true, ready_for_execution: true, blocked_reason: null });
  });

  it('passes its own smoke test under pytest', () => {
    const result = spawnSync(kPython, ['-m', 'pytest', '-q', '-p', 'no:cacheprovider', join(root, 'tests/test_smoke.py')], { encoding: 'utf8', timeout: 60_000, cwd: root });
    expect(result.stdout).toContain('1 passed');
    expect(result.status).toBe(0);
  });
});

describe('the archive', () => {
  it('takes one block for 512 bytes and none for an empty file, and ends in two zero blocks', () => {
    const archive = writeTar(
      [
        { path: 'a.txt', content: 'x'.repeat(512) },
        { path: 'empty.txt', content: '' },
      ],
      'slug',
    );
    expect(archive.length).toBe(512 + 512 + 512 + 1024);
    expect(archive.subarray(archive.length - 1024).every((byte) => byte === 0)).toBe(true);
  });

  it('is read by GNU tar, every checksum accepted', () => {
    const bundle = buildSkillBundle(draftOf(kReady));
    const path = join(scratch, 'bundle.tar');
    writeFileSync(path, writeTar(bundle.files, bundle.slug));
    const listing = execFileSync('tar', ['-tvf', path], { encoding: 'utf8', timeout: 20_000 });
    expect(listing.trim().split('\n').map((line) => line.split(/\s+/).at(-1))).toEqual(bundle.files.map((file) => `submit-expense-report-q3/${file.path}`));
    expect(listing).toContain('-rw-r--r--');
    const out = join(scratch, 'unpacked');
    mkdirSync(out);
    execFileSync('tar', ['-xf', path, '-C', out], { timeout: 20_000 });
    expect(readFileSync(join(out, 'submit-expense-report-q3/skill.spec.yaml'), 'utf8')).toBe(bundle.files[1]!.content);
  });

  it.each([
    ['', '', '/'],
    ['', 'abs', '/abs'],
    ['slug', 'a\\b', 'slug/a\\b'],
    ['slug', 'a//b', 'slug/a//b'],
    ['slug', 'a/./b', 'slug/a/./b'],
    ['slug', '../b', 'slug/../b'],
    ['slug', 'a/', 'slug/a/'],
    ['slug', 'é'.repeat(48), `slug/${'é'.repeat(48)}`],
  ])('refuses the unsafe entry %s + %s', (root, path, name) => {
    const files = [...(root === '' ? [] : [{ path: 'fine.txt', content: '' }]), { path, content: '' }];
    expect(() => writeTar(files, root)).toThrow(`Recording skill bundle file path is not tar-safe: ${name}`);
  });

  it('takes a name of exactly 100 bytes', () => {
    expect(writeTar([{ path: 'n'.repeat(95), content: '' }], 'slug').length).toBe(512 + 1024);
  });
});

describe('downloading and saving', () => {
  const ready = () => {
    const review = reviewReply(JSON.stringify(kReady), session(), [], kNow);
    if ('error' in review) throw new Error(review.error);
    return review;
  };

  it('downloads a publishable review as a tar file, and nothing otherwise', async () => {
    const saved: Array<{ file: Blob; name: string }> = [];
    downloadBundle(ready(), { save: (file, name) => saved.push({ file, name }) });
    expect(saved.map((entry) => [entry.name, entry.file.type])).toEqual([['submit-expense-report-q3.tar', 'application/x-tar']]);
    const review = reviewReply(JSON.stringify({ ...kReady, status: 'draft' }), session(), [], kNow);
    if (!('error' in review)) downloadBundle(review, { save: (file, name) => saved.push({ file, name }) });
    expect(saved).toHaveLength(1);
  });

  it('saves through the authoring folder with the provenance last', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const invoke = async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      return command === 'get_tavro_skill_authoring_dir' ? '/skills' : '/skills/submit-expense-report-q3';
    };
    expect(await saveSkillBundle(ready().draft, invoke)).toEqual({ slug: 'submit-expense-report-q3', path: '/skills/submit-expense-report-q3', fileCount: 7 });
    const extra = JSON.parse(calls[1]![1].extraFiles as string) as Array<{ path: string }>;
    expect(extra.map((file) => file.path)).toEqual(['skill.spec.yaml', 'scripts/agent.py', 'config.example.json', 'requirements.txt', 'tests/test_smoke.py', '.tavro-recording/provenance.json']);
    expect(calls[1]![1]).toMatchObject({ skillsDir: '/skills', slug: 'submit-expense-report-q3' });
  });

  it('refuses outside the shell and for a draft that is not ready', async () => {
    await expect(saveSkillBundle(ready().draft, null)).rejects.toThrow('Recording skill bundles can only be saved in Tavro Desktop.');
    await expect(saveSkillBundle(draftOf({ title: 'x' }), async () => '')).rejects.toThrow(
      'Recording skill draft is not ready to save. Draft has not been marked ready to publish. Draft has no executable steps. Draft has no verification checks.',
    );
  });
});
