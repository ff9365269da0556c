import { describe, expect, it } from 'vitest';
import {
  activeSkillsText,
  authoredSlug,
  fenceFor,
  formatBytes,
  isPublishable,
  isSemver,
  nextPatchVersion,
  parseSkillMd,
  skillNamesOf,
  slugFromSourceUrl,
  terminalPrompt,
} from './skillText';

describe('SKILL.md names', () => {
  it.each([
    ['front-matter kebab slug wins', 'docs', '---\nname: Doc Tools\nslug: doc-kit\n---\nBody', { slug: 'doc-kit', displayName: 'Doc Tools' }],
    ['name in kebab case when it differs from the folder', 'folder', '---\nname: Doc Tools\n---\n', { slug: 'doc-tools', displayName: 'Doc Tools' }],
    ['a non-kebab slug falls back to the name', 'x', '---\nname: pdf-kit\nslug: Not Kebab\n---\n', { slug: 'pdf-kit', displayName: 'Pdf Kit' }],
    ['the heading names the skill', 'x', '---\nname: pdf-kit\n---\n# PDF Kit\n', { slug: 'pdf-kit', displayName: 'PDF Kit' }],
    ['no front matter: heading and folder', 'my-folder', '# Hello There\n\nFirst line.\n', { slug: 'hello-there', displayName: 'Hello There' }],
    ['nothing at all', 'plain', 'just text', { slug: 'plain', displayName: 'Plain' }],
  ])('%s', (_label, folder, text, expected) => {
    expect(skillNamesOf(folder, parseSkillMd(text))).toMatchObject(expected);
  });

  it('reads lists inline and as items, metadata tags, and the description after the heading without front matter', () => {
    const parsed = parseSkillMd(
      '---\nname: a\ntags: [one, "two"]\nmetadata:\n  tags:\n    - three\n    - one\nexclude-hosts:\n  - tavro-desktop\nincludes: [shared]\n---\nbody',
    );
    expect(parsed.frontMatter.tags).toEqual(['one', 'two', 'three']);
    expect(parsed.frontMatter.excludeHosts).toEqual(['tavro-desktop']);
    expect(parsed.frontMatter.includes).toEqual(['shared']);
    expect(skillNamesOf('f', parseSkillMd('# Title\n\n\nThe description.\nmore')).description).toBe('The description.');
  });

  it.each([
    ['My New Skill!', 'my-new-skill'],
    ['  --a__b--  ', 'a-b'],
    ['!!!', 'skill'],
  ])('authored slug of %j is %j', (name, slug) => expect(authoredSlug(name)).toBe(slug));
});

describe('source URLs', () => {
  it.each([
    ['tavro-skills: pdf-tools ', 'pdf-tools'],
    ['tavro-skills:', null],
    ['https://raw.githubusercontent.com/tavro-ai/tavro-skills/abc123/skills/pdf-tools/SKILL.md?x=1', 'pdf-tools'],
    ['https://raw.githubusercontent.com/someone/tavro-skills/abc123/skills/pdf-tools/SKILL.md', null],
    ['https://api.tavro.test/publishers/tavro-skills/skills/my%20skill/download', 'my skill'],
    ['https://api.tavro.test/publishers/tavro-skills/skills/pdf-tools', 'pdf-tools'],
    ['https://example.test/pdf-tools', null],
  ])('%s gives %j', (url, slug) => expect(slugFromSourceUrl(url)).toBe(slug));
});

describe('the prompt text', () => {
  const skill = (content: string, extra: Partial<Parameters<typeof activeSkillsText>[0][number]> = {}) => ({
    name: 'PDF Tools',
    description: 'Reads PDFs',
    folder: '/s/pdf-tools',
    path: '/s/pdf-tools/SKILL.md',
    content,
    includes: [],
    ...extra,
  });

  it('is nothing without skills, and a summary per skill joined by rules', () => {
    expect(activeSkillsText([])).toBe('');
    const text = activeSkillsText([skill('---\nname: x\n---\n# PDF\n\n## When to Use\n\nFor PDFs.\n\n## Steps\n\nRun it.'), skill('Body', { name: 'Other', description: '' })]);
    expect(text).toBe(
      '\n\n# Active Skills\n\n## Skill: PDF Tools\n\n> **Skill runtime directory:** `/s/pdf-tools`\n> Use this absolute path to reference skill files. Do not create local copies or fallback scaffolds.\n\nDescription: Reads PDFs\n\nWhen to use:\nFor PDFs.\n\nBefore using this skill, open `/s/pdf-tools/SKILL.md` and follow its full instructions.' +
        '\n\n---\n\n## Skill: Other\n\n> **Skill runtime directory:** `/s/pdf-tools`\n> Use this absolute path to reference skill files. Do not create local copies or fallback scaffolds.\n\nBefore using this skill, open `/s/pdf-tools/SKILL.md` and follow its full instructions.',
    );
  });

  it('cuts the "When to Use" excerpt at 700 characters, and full mode carries the whole body and the shared-files note', () => {
    const long = 'w'.repeat(701);
    const summary = activeSkillsText([skill(`### When to use\n${long}\n### Next`)]);
    expect(summary).toContain(`When to use:\n${'w'.repeat(700)}...\n\n`);
    const exact = activeSkillsText([skill(`## When to Use\n${'w'.repeat(700)}`)]);
    expect(exact).toContain(`${'w'.repeat(700)}\n\nBefore`);
    const full = activeSkillsText([skill('---\nname: a\n---\n# Whole\n\nAll of it.', { includes: ['shared'] })], 'full');
    expect(full).toContain('`/s/pdf-tools/_deps`');
    expect(full.endsWith('# Whole\n\nAll of it.')).toBe(true);
    expect(full).not.toContain('Before using this skill');
  });
});

describe('the terminal prompt', () => {
  it.each([
    ['no backticks', 'plain', '```'],
    ['a run of two', 'a `` b', '```'],
    ['a run of three', 'a ``` b', '````'],
    ['a run of five', 'x\n`````\ny', '``````'],
  ])('fences %s with %j', (_label, text, fence) => expect(fenceFor(text)).toBe(fence));

  it('puts the trimmed SKILL.md inside a markdown block whose fence is longer than any run in it', () => {
    const content = '\n# Fence Demo\n\n`````\ninner ``` fence\n`````\n\n';
    expect(terminalPrompt('Fence Demo', content)).toBe(
      'Use this SKILL.md as context for Fence Demo:\n\n``````markdown\n# Fence Demo\n\n`````\ninner ``` fence\n`````\n``````',
    );
  });
});

describe('versions and sizes', () => {
  it.each([
    ['1.0', false],
    ['1.0.0', true],
    ['1.0.0-rc.1', true],
    ['1.0.0-', false],
    ['v1.0.0', false],
  ])('semver %j is %s', (version, ok) => expect(isSemver(version)).toBe(ok));

  it.each([
    ['2.3.9', '2.3.10'],
    ['0.1.0-beta', '0.1.1'],
    [null, '0.1.1'],
    ['1.2', '0.1.1'],
  ])('after %j comes %j', (current, next) => expect(nextPatchVersion(current)).toBe(next));

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('%d bytes read %j', (bytes, label) => expect(formatBytes(bytes)).toBe(label));
});

describe('what publishing sends', () => {
  it.each([
    ['.env', false],
    ['scripts/.env.local', false],
    ['.env.example', true],
    ['config/.env.template', true],
    ['config.json', false],
    ['config.example.json', true],
    ['logs/x', false],
    ['a/node_modules/b.js', false],
    ['.venv/bin/python', false],
    ['x.pyc', false],
    ['.tavro-recording/steps.json', false],
    ['scripts/run.py', true],
    ['reference.md', true],
  ])('%s is sent: %s', (path, sent) => expect(isPublishable(path)).toBe(sent));
});
