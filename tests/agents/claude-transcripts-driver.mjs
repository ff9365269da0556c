// The session-file helpers of the Claude Code adapter over files a test makes: a new file never
// replaces one already there and a failed write leaves nothing; the reader takes only a regular
// file, never blocks on a pipe, drops lines that do not parse, and follows the conversation back
// from its newest line. Prints one JSON line of what it found. argv[2]: the runtime's folder;
// argv[3]: an empty scratch folder.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const runtime = process.argv[2];
const scratch = process.argv[3];
const { MAX_SESSION_LINES, conversationOf, projectFolderName, readSessionLines, syntheticLines, writeNewSessionFile } = await import(path.join(runtime, 'claude-transcripts.mjs'));
const outcome = (run) => {
  try {
    return { value: run() };
  } catch (error) {
    return { error: error.message };
  }
};
const found = {};

const kept = path.join(scratch, 'kept.jsonl');
writeFileSync(kept, '{"type":"user"}\n');
found.overExisting = outcome(() => writeNewSessionFile(kept, [{ type: 'assistant' }]));
found.keptAfter = readFileSync(kept, 'utf8');
writeFileSync(path.join(scratch, 'not-a-folder'), '');
found.underAFile = outcome(() => writeNewSessionFile(path.join(scratch, 'not-a-folder', 'x.jsonl'), [{}]));
found.written = outcome(() => writeNewSessionFile(path.join(scratch, 'sessions', 'new.jsonl'), [{ a: 1 }, { b: 2 }]));
found.writtenText = readFileSync(path.join(scratch, 'sessions', 'new.jsonl'), 'utf8');
found.files = readdirSync(scratch).sort();

execFileSync('mkfifo', [path.join(scratch, 'pipe.jsonl')]);
found.pipe = outcome(() => readSessionLines(path.join(scratch, 'pipe.jsonl')));
symlinkSync(kept, path.join(scratch, 'link.jsonl'));
found.link = outcome(() => readSessionLines(path.join(scratch, 'link.jsonl')));
found.missing = outcome(() => readSessionLines(path.join(scratch, 'missing.jsonl')));
// Past the line cap, lines that do not parse count too; blank ones do not.
const overCap = path.join(scratch, 'over-cap.jsonl');
writeFileSync(overCap, `${Array.from({ length: MAX_SESSION_LINES + 1 }, (_, i) => (i === 0 ? '{}' : 'x')).join('\n')}\n`);
found.overCap = outcome(() => readSessionLines(overCap));
writeFileSync(overCap, `${Array.from({ length: MAX_SESSION_LINES }, () => '{}').join('\n\n')}\n`);
found.atCap = outcome(() => readSessionLines(overCap).length);

// A rewound conversation: the newest line's chain leaves out the abandoned reply; an attachment
// between turns is passed through; garbage lines are dropped.
const line = (uuid, parentUuid, type, text) => JSON.stringify({ uuid, parentUuid, type, message: { role: type, content: text } });
const rewound = path.join(scratch, 'rewound.jsonl');
writeFileSync(
  rewound,
  [
    line('u1', null, 'user', 'first'),
    JSON.stringify({ uuid: 'at1', parentUuid: 'u1', type: 'attachment' }),
    line('a1', 'at1', 'assistant', 'abandoned'),
    'not json',
    '[1,2]',
    line('a2', 'at1', 'assistant', 'kept reply'),
    line('u2', 'a2', 'user', 'second'),
    JSON.stringify({ uuid: 't1', parentUuid: 'u2', type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'x', content: 'r' }] } }),
    line('a3', 't1', 'assistant', 'last reply'),
    '',
  ].join('\n'),
);
const conversation = conversationOf(readSessionLines(rewound));
found.conversation = conversation.map((l) => l.message.content);
// The last user turn is "second": a tool's result handed back is not a turn of the user's.
const synthetic = syntheticLines({ summaryText: 'S', conversation, preserveCount: 1, sessionId: 'sid', cwd: '/p', model: 'm' });
found.synthetic = synthetic.map((l) => (typeof l.message.content === 'string' ? l.message.content : l.message.content[0]?.type === 'tool_result' ? 'tool_result' : l.message.content[0]?.text));
found.chained = synthetic.every((l, i) => l.parentUuid === (i === 0 ? null : synthetic[i - 1].uuid) && l.sessionId === 'sid');

// Project folder names as the pinned CLI gave them (the backend's test reads the same table): a
// long path's is cut and told apart by a hash.
const pinnedNames = JSON.parse(readFileSync(new URL('../support/claude_project_folder_names.json', import.meta.url), 'utf8'));
found.folderNames = pinnedNames.names.map((row) => projectFolderName(row.path));
console.log(JSON.stringify(found));
