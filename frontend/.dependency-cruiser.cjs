// Which page folder may import which, checked by dependency-cruiser (`node depcruise.mjs src`, run by
// scripts/lint). One line per folder of src/: the folder, then the folders its files may import
// besides their own; "/" is the files at the top (App.tsx, main.tsx and their tests). Lines run from
// the ground up and a line names only folders of the lines before it, so imports go one way.
// A file in a folder without a line fails, and so does every import of one: a new area adds its line.
// Test files and test helpers (`*.test.ts(x)`, `test*.ts(x)`, `test/`) keep their folder's line and
// may also import test/; production code imports no test code. No import leads back to its own file,
// within a folder or across folders, type-only and lazy imports included.
const table = `
bridge
support        bridge
core           bridge
frame
api            bridge support frame
profiles       bridge core api frame
auth           bridge support api frame profiles
providers      bridge core api
keybindings    bridge
appearance     bridge
test           bridge core profiles
dictation      bridge core frame
conversations  bridge core api frame providers dictation
mcp            bridge api frame
gateway        bridge api auth mcp
settings       bridge support core frame api profiles auth providers keybindings appearance conversations mcp
memory         api conversations settings
approvals      bridge frame
skills         api frame
recording      bridge support core frame keybindings
terminals      bridge core frame keybindings appearance skills
search         core frame providers conversations
threads        core frame providers conversations
employees      bridge support core api frame profiles auth conversations threads
editor         core frame keybindings conversations
chat           bridge support core api frame auth profiles providers dictation conversations mcp settings recording threads editor
remote         bridge support core api frame auth profiles providers approvals chat
agents         bridge support core api frame auth profiles providers dictation conversations settings recording threads terminals
runs           bridge support core frame keybindings providers chat agents
wallet         bridge support core api frame providers conversations settings chat
workspaces     core frame keybindings approvals terminals threads chat agents editor
updates        bridge support frame
vault          bridge support core api frame profiles auth settings skills employees
sync           bridge support core api frame profiles settings conversations
meetings       support core frame providers conversations
shell          bridge support core api frame auth profiles keybindings appearance gateway mcp settings memory approvals skills recording terminals search threads employees chat remote agents runs wallet editor workspaces updates vault sync meetings
/              bridge support api auth profiles appearance shell
`;

const rows = table
  .trim()
  .split('\n')
  .map((line) => line.trim().split(/\s+/));
// A line names only folders of the lines before it: the table itself cannot hold a cycle.
rows.reduce((before, [folder, ...allowed]) => {
  for (const name of allowed)
    if (!before.has(name)) throw new Error(`the layering table: ${folder} names ${name}, which has no line before it`);
  return before.add(folder);
}, new Set());
const folders = rows.map(([folder]) => folder).filter((folder) => folder !== '/');
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const anyOf = (names) => `(${names.map(escape).join('|')})`;
const kTestCode = '(\\.test\\.tsx?$|/test[A-Z][^/]*$|^src/test/)';
const kTopFile = '^src/[^/]+$';

const rules = rows.map(([folder, ...allowed]) => {
  const from = folder === '/' ? kTopFile : `^src/${escape(folder)}/`;
  const mayReach = [...(folder === '/' ? [] : [folder]), ...allowed];
  return {
    name: folder === '/' ? 'top' : folder,
    comment: `${folder === '/' ? 'the top files' : `${folder}/`} may import ${allowed.length > 0 ? allowed.join(', ') : 'no other folder'}`,
    severity: 'error',
    from: { path: from },
    to: {
      path: '^src/',
      pathNot: [
        ...(mayReach.length > 0 ? [`^src/${anyOf(mayReach)}/`] : []),
        ...(folder === '/' ? [kTopFile] : []),
        // Tests reach the shared test kit; production code is held by the rule below.
        '^src/test/',
      ],
    },
  };
});

module.exports = {
  forbidden: [
    ...rules,
    {
      name: 'test-code',
      comment: 'production code imports no test file or test helper',
      severity: 'error',
      from: { path: '^src/', pathNot: kTestCode },
      to: { path: kTestCode },
    },
    {
      // The table holds folders to one direction; this holds the files inside a folder the same way.
      // Type-only and lazy imports count: a loop of either still ties the two files' changes.
      name: 'no-circular',
      comment: 'an import that leads back to its own file',
      severity: 'error',
      from: {},
      to: { circular: true },
    },
    {
      name: 'no-table-line',
      comment: 'a folder with no line in the table',
      severity: 'error',
      from: { path: '^src/[^/]+/', pathNot: `^src/${anyOf(folders)}/` },
      to: {},
    },
    {
      name: 'to-no-table-line',
      comment: 'an import of a folder with no line in the table',
      severity: 'error',
      from: {},
      to: { path: '^src/[^/]+/', pathNot: `^src/${anyOf(folders)}/` },
    },
  ],
  options: {
    parser: 'swc',
    includeOnly: '^src/',
    doNotFollow: { path: 'node_modules' },
    moduleSystems: ['es6'],
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.mjs', '.js', '.json', '.css'] },
  },
};
