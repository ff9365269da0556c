import { describe, expect, it, vi } from 'vitest';
import { slashPopup } from '../conversations/views/composer';
import { createChatSkills, skillInvocationBlock, skillNames, type ChatSkillsDeps } from './skills';
import { createTestBridge } from '../test/testBridge';

const folders: Record<string, Record<string, string | null>> = {
  '/home/u/authoring': { 'code-review': '# Review (draft)\n', 'draft-only': '# Draft only\n' },
  '/home/u/skills': {
    'code-review': '---\nname: code-review\ndescription: Reviews code\n---\n# Code Review\n\nSteps.',
    'web-scraper': '---\nname: Web Scraper\n---\nno heading',
    'hidden-one': '---\nname: hidden\nexclude-hosts:\n  - tavro-desktop\n---\n',
    'off-skill': '# Off\n',
    vanished: null,
  },
  '/home/u/.claude/skills': { 'pdf-tools': '---\nslug: pdf-kit\n---\n# PDF Tools\n' },
  '/proj/.tavro/skills': { 'deploy-app': '# Deploy\n' },
};

function setup(options: { projectRoot?: string | null; enabled?: Record<string, unknown> } = {}) {
  const fake = createTestBridge();
  fake.handlers.set('get_tavro_skill_authoring_dir', () => '/home/u/authoring');
  fake.handlers.set('get_tavro_skills_dir', () => '/home/u/skills');
  fake.handlers.set('get_claude_skills_dir', () => '/home/u/.claude/skills');
  fake.handlers.set('get_project_skills_dir', (args) => `${String(args.projectRoot)}/.tavro/skills`);
  fake.handlers.set('list_skill_dirs', (args) => Object.keys(folders[String(args.skillsDir)] ?? {}).sort());
  fake.handlers.set('read_skill_content', (args) => folders[String(args.skillsDir)]?.[String(args.slug)] ?? null);
  fake.handlers.set('resolve_skill_path', (args) => `${String(args.skillsDir)}/${String(args.slug)}/SKILL.md`);
  const deps: ChatSkillsDeps = {
    invoke: (command, args) => fake.bridge.invoke(command, args),
    desktop: () => true,
    projectRoot: () => (options.projectRoot === undefined ? '/proj' : options.projectRoot),
    enabledMap: () => options.enabled ?? { '/home/u/skills/off-skill/SKILL.md': false },
    log: vi.fn(),
  };
  return { fake, deps, skills: createChatSkills(deps) };
}

describe('the chat skill list', () => {
  it('lists the four folders in order, naming each skill from its SKILL.md', async () => {
    const { skills } = setup();
    const listed = await skills.refresh();
    expect(listed.map((skill) => [skill.slug, skill.displayName, skill.enabled])).toEqual([
      // The authoring copy of a skill that is also installed gives way to the installed one.
      ['draft-only', 'Draft only', true],
      ['code-review', 'Code Review', true],
      ['off-skill', 'Off', false],
      ['web-scraper', 'Web Scraper', true],
      ['pdf-kit', 'PDF Tools', true],
      ['deploy-app', 'Deploy', true],
    ]);
    expect(skills.store.getState().installed).toEqual(listed);
    expect(listed[1]).toMatchObject({ folder: 'code-review', skillsDir: '/home/u/skills', path: '/home/u/skills/code-review/SKILL.md' });
  });

  it('answers an empty list while the skill commands are not built, and outside the desktop', async () => {
    const fake = createTestBridge();
    const skills = createChatSkills({ invoke: (c, a) => fake.bridge.invoke(c, a), desktop: () => true, projectRoot: () => '/p', enabledMap: () => ({}) });
    await expect(skills.refresh()).resolves.toEqual([]);
    const outside = setup();
    outside.deps.desktop = () => false;
    await expect(createChatSkills(outside.deps).refresh()).resolves.toEqual([]);
    expect(outside.fake.calls).toEqual([]);
  });

  it('still lists a folder by its name while its SKILL.md cannot be read yet', async () => {
    const { fake, skills } = setup({ projectRoot: null });
    fake.handlers.delete('read_skill_content');
    fake.handlers.delete('resolve_skill_path');
    const listed = await skills.refresh();
    expect(listed.map((skill) => `${skill.slug}|${skill.displayName}`)).toContain('web-scraper|Web Scraper');
    expect(listed.find((skill) => skill.slug === 'pdf-tools')?.path).toBe('/home/u/.claude/skills/pdf-tools/SKILL.md');
    expect(fake.callsOf('get_project_skills_dir')).toEqual([]);
  });

  it('a failing folder leaves the others listed', async () => {
    const { fake, skills, deps } = setup();
    fake.handlers.set('list_skill_dirs', (args) => {
      if (args.skillsDir === '/home/u/skills') throw new Error('Failed to read skills directory: denied');
      return Object.keys(folders[String(args.skillsDir)] ?? {}).sort();
    });
    expect((await skills.refresh()).map((skill) => skill.slug)).toEqual(['code-review', 'draft-only', 'pdf-kit', 'deploy-app']);
    expect(deps.log).toHaveBeenCalledWith('[ChatContent] Failed to list skills:', expect.any(Error));
  });

  it('matches a typed name in any case, reading the list again once when nothing matches', async () => {
    const { fake, skills } = setup();
    await skills.refresh();
    const lists = () => fake.callsOf('list_skill_dirs').length;
    const before = lists();
    expect((await skills.match('Code-Review'))?.slug).toBe('code-review');
    expect(lists()).toBe(before);
    expect(await skills.match('off-skill')).toBeNull();
    expect(lists()).toBe(before + 4);
    folders['/home/u/skills']!['new-one'] = '# New\n';
    try {
      expect((await skills.match('new-one'))?.displayName).toBe('New');
    } finally {
      delete folders['/home/u/skills']!['new-one'];
    }
    expect(await skills.readContent((await skills.match('deploy-app'))!)).toBe('# Deploy\n');
  });

  it('ranks the listed skills in the slash popup', async () => {
    const { skills } = setup();
    await skills.refresh();
    expect(slashPopup('/de', 'chat', skills.store.getState().installed).map((entry) => entry.name)).toEqual([
      'deploy-app',
      // Contained, not at the start: after the ones that start with the prefix.
      'code-review',
    ]);
    // Contained in "web-scraper" (105) beats the initials of "code-review" (200).
    expect(slashPopup('/cr', 'chat', skills.store.getState().installed).map((entry) => entry.name)).toEqual(['web-scraper', 'code-review']);
    expect(slashPopup('/off', 'chat', skills.store.getState().installed)).toEqual([]);
  });
});

describe('skill names and invocation', () => {
  it.each([
    ['folder', '---\nslug: Not Kebab\nname: My Tool\n---\nbody', 'my-tool', 'My Tool'],
    ['folder', '---\nname: "quoted-name"\n---\n', 'quoted-name', 'Quoted Name'],
    ['folder', '---\nname: !!!\n---\n', 'folder', '!!!'],
    ['my_folder', 'no front matter', 'my_folder', 'My Folder'],
    ['folder', '---\nexclude-hosts: [web, tavro-desktop]\n---\n# X', null, null],
  ])('%s with %j is %s / %s', (folder, text, slug, displayName) => {
    const names = skillNames(folder, text);
    expect(names === null ? [null, null] : [names.slug, names.displayName]).toEqual([slug, displayName]);
  });

  it('builds the invocation block with and without a request', () => {
    expect(skillInvocationBlock('review', 'check a.ts', 'Do it.')).toBe(
      '<skill-invocation name="review">\nThe user has invoked the /review skill. Execute it by following the skill instructions below.\n\nUser request: check a.ts\n\nDo it.\n</skill-invocation>',
    );
    expect(skillInvocationBlock('review', '', 'Do it.')).toBe(
      '<skill-invocation name="review">\nThe user has invoked the /review skill. Execute it by following the skill instructions below.\n\nDo it.\n</skill-invocation>',
    );
  });
});
