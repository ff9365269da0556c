// Fuzz target for Claude Code's session-file reader and the transcripts written from it
// (claude-transcripts.mjs): sessions made at random (seeded, so a failure repeats), with rewinds,
// bookkeeping lines, repeated and looping parentUuids, torn and foreign lines, written as files and
// read back. What must hold for every input:
// - the lines read are exactly the file's non-blank lines that parse as JSON objects, in order;
//   past the line cap the file is refused with the reader's own error;
// - the conversation is the chain of a walk of the target's own from the newest turn back along
//   parentUuid: only the file's own user and assistant lines, none twice, ending at the newest
//   turn, and the walk ends on a cycle;
// - a session written as the CLI appends (no rewind), cut at any byte, gives a prefix of the
//   whole file's conversation;
// - a synthetic transcript and a fork, written and read back, give the summary and the preserved
//   turns (the fork: the same turns under the new id), chained in order; neither replaces a file;
// - a FIFO, a folder, a link and a file over the byte cap are refused without blocking.
// Usage: node claude_transcripts_fuzz.mjs <scratch> [runs] [seed]
import { execFileSync } from 'node:child_process';
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const transcripts = await import(path.join(here, '../../Resources/embedded-runtime/provider-runtime/claude-transcripts.mjs'));
const { MAX_SESSION_FILE_BYTES, MAX_SESSION_LINES, TranscriptError, conversationOf, forkedLines, readSessionLines, syntheticLines, writeNewSessionFile } = transcripts;

const scratch = process.argv[2];
const runs = Number(process.argv[3] ?? 2000);
let seed = Number(process.argv[4] ?? 2917) >>> 0;
mkdirSync(scratch, { recursive: true });

// xorshift32: the same inputs every run of one seed.
const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const failures = [];
const fail = (what, input) => failures.push(`${what}: ${JSON.stringify(input).slice(0, 400)}`);

const TEXTS = ['hello', '', '  ', 'line\nbreak', 'é😀', '\u2028', '"quoted"', '\\'];
const content = (type) => {
  switch (below(5)) {
    case 0:
      return pick(TEXTS);
    case 1:
      return [{ type: 'text', text: pick(TEXTS) }];
    case 2:
      return type === 'user' ? [{ type: 'tool_result', tool_use_id: `t${below(9)}`, content: 'r' }] : [{ type: 'tool_use', id: `t${below(9)}`, name: 'Bash', input: {} }];
    case 3:
      return [];
    default:
      return pick(TEXTS) + below(1000);
  }
};

// A session: turns appended one after another; a rewind takes a parent further back, so the
// newest chain leaves a branch out. Bookkeeping lines sit between turns and are followed through.
function session({ linear }) {
  const lines = [];
  let last = null;
  const uuids = [];
  for (let n = 1 + below(14); n > 0; n--) {
    const uuid = !linear && below(12) === 0 && uuids.length ? pick(uuids) : `u${lines.length}-${below(1e6)}`;
    let parent = last;
    if (!linear) {
      const r = below(10);
      if (r === 0 && uuids.length) parent = pick(uuids);
      else if (r === 1) parent = `missing-${below(9)}`;
      else if (r === 2) parent = uuid;
      else if (r === 3) parent = below(2) ? null : 42;
    }
    const kind = below(8);
    let line;
    if (kind === 0) line = { uuid, parentUuid: parent, type: pick(['attachment', 'system', 'summary']) };
    else if (kind === 1 && !linear) line = { uuid, parentUuid: parent, type: 'assistant', isSidechain: true, message: { role: 'assistant', content: content('assistant') } };
    else if (kind === 2 && !linear) line = { uuid, parentUuid: parent, type: 'user', message: pick([null, 'text', 5]) };
    else {
      const type = below(2) ? 'user' : 'assistant';
      line = { uuid, parentUuid: parent, type, sessionId: 'old-session', message: { role: type, content: content(type) }, ...(below(6) === 0 ? { isMeta: true } : {}) };
    }
    if (!linear && below(12) === 0) delete line.uuid;
    lines.push(line);
    if (line.uuid !== undefined) uuids.push(line.uuid);
    last = line.uuid ?? last;
  }
  return lines;
}

// The file's text: each line as JSON, with blank, torn and foreign lines between when not linear.
function fileText(lines, { linear }) {
  const out = [];
  for (const line of lines) {
    if (!linear) {
      const r = below(12);
      if (r === 0) out.push(pick(['', '   ', 'not json', '[1,2]', 'null', '"text"', '{"torn":', '\u0000', '{}']));
      else if (r === 1) out.push(JSON.stringify(line).slice(0, below(40)));
    }
    out.push(JSON.stringify(line));
  }
  const text = out.join(below(4) === 0 ? '\r\n' : '\n');
  return linear || below(2) ? `${text}\n` : text;
}

// The reference reading: the non-blank lines that parse to objects.
function expectedLines(buffer) {
  const kept = [];
  for (const text of buffer.toString('utf8').split('\n')) {
    if (!text.trim()) continue;
    try {
      const value = JSON.parse(text);
      if (value !== null && typeof value === 'object' && !Array.isArray(value)) kept.push(value);
    } catch {}
  }
  return kept;
}

const isTurn = (l) => (l.type === 'user' || l.type === 'assistant') && l.isSidechain !== true && l.message !== null && typeof l.message === 'object';

// The reference walk: from the newest turn back along parentUuid (the last line of a repeated
// uuid answers for it), never visiting a line twice.
function expectedConversation(lines) {
  const byId = new Map();
  for (const l of lines) if (typeof l.uuid === 'string') byId.set(l.uuid, l);
  let at = null;
  for (let i = lines.length - 1; i >= 0 && at === null; i--) if (isTurn(lines[i])) at = lines[i];
  const chain = [];
  const visited = new Set();
  while (at && !visited.has(at)) {
    visited.add(at);
    if (isTurn(at)) chain.push(at);
    at = typeof at.parentUuid === 'string' ? byId.get(at.parentUuid) : undefined;
  }
  return chain.reverse();
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

let file = 0;
const fresh = (name = 's') => path.join(scratch, `${name}-${file++}.jsonl`);

function read(where, input) {
  try {
    return readSessionLines(where);
  } catch (error) {
    fail(`a session file within the caps was refused (${error?.message})`, input);
    return null;
  }
}

function checkConversation(lines, input) {
  let conversation;
  try {
    conversation = conversationOf(lines);
  } catch (error) {
    fail(`the chain walk threw (${error?.message})`, input);
    return null;
  }
  if (new Set(conversation).size !== conversation.length) fail('the chain walk yielded a line twice', input);
  if (!conversation.every((l) => lines.includes(l) && isTurn(l))) fail('the chain walk yielded a line that is not one of the file’s turns', input);
  const newest = lines.findLast(isTurn);
  if (newest !== undefined && conversation.at(-1) !== newest) fail('the conversation does not end at the newest turn', input);
  if (!same(conversation, expectedConversation(lines))) fail('the conversation is not the chain from the newest turn', input);
  return conversation;
}

// A transcript and a fork written from the conversation, read back as the CLI would resume them.
function checkWritten(lines, conversation, input) {
  const preserveCount = below(4);
  const sessionId = `new-session-${file}`;
  const synthetic = syntheticLines({ summaryText: 'the summary', conversation, preserveCount, sessionId, cwd: '/project', model: 'model' });
  const target = fresh('synthetic');
  try {
    writeNewSessionFile(target, synthetic);
  } catch (error) {
    fail(`a transcript could not be written (${error?.message})`, input);
    return;
  }
  const back = conversationOf(readSessionLines(target));
  if (!same(back, synthetic)) fail('a written transcript does not read back as its lines', input);
  if (!synthetic.every((l, i) => l.sessionId === sessionId && l.parentUuid === (i === 0 ? null : synthetic[i - 1].uuid))) fail('a transcript is not chained in order under its id', input);
  // The preserved turns: the conversation from its preserveCount-th last user turn on.
  const userTurn = (l) => l.type === 'user' && l.isMeta !== true && (typeof l.message.content === 'string' ? l.message.content.trim() !== '' : Array.isArray(l.message.content) && l.message.content.length > 0 && l.message.content.every((b) => b?.type !== 'tool_result'));
  const starts = conversation.flatMap((l, i) => (userTurn(l) ? [i] : []));
  const from = preserveCount > 0 && starts.length ? starts[Math.max(0, starts.length - preserveCount)] : conversation.length;
  if (!same(synthetic.slice(2).map((l) => [l.type, l.message]), conversation.slice(from).map((l) => [l.type, l.message]))) fail('a transcript does not preserve the last user turns and what followed', input);
  const before = readFileSync(target);
  try {
    writeNewSessionFile(target, [{ replaced: true }]);
    fail('a transcript replaced a file already there', input);
  } catch (error) {
    if (!(error instanceof TranscriptError)) fail(`a write over a file failed with a foreign error (${error?.message})`, input);
  }
  if (!readFileSync(target).equals(before)) fail('a refused write changed the file', input);

  const forkFile = fresh('fork');
  writeNewSessionFile(forkFile, forkedLines(lines, sessionId));
  const forked = readSessionLines(forkFile);
  if (forked.some((l) => typeof l.sessionId === 'string' && l.sessionId !== sessionId)) fail('a forked line keeps the old session id', input);
  const strip = (ls) => ls.map(({ sessionId: _, ...rest }) => rest);
  if (!same(strip(conversationOf(forked)), strip(conversation))) fail('a fork does not resume as the same conversation', input);
}

function checkOne() {
  const before = failures.length;
  const linear = below(3) === 0;
  const lines = session({ linear });
  const text = fileText(lines, { linear });
  const where = fresh();
  writeFileSync(where, text);
  const read1 = read(where, text);
  if (read1 === null) return;
  if (!same(read1, expectedLines(Buffer.from(text)))) fail('the lines read are not the file’s object lines', text);
  const conversation = checkConversation(read1, text);
  if (conversation === null) return;
  if (linear) {
    // Cut anywhere, as a file the CLI is still writing: a prefix of the whole conversation.
    const bytes = Buffer.from(text);
    const cut = below(bytes.length + 1);
    const torn = fresh('cut');
    writeFileSync(torn, bytes.subarray(0, cut));
    const partLines = read(torn, text);
    if (partLines === null) return;
    const part = checkConversation(partLines, text);
    if (part !== null && !same(part, conversation.slice(0, part.length))) fail(`a cut at byte ${cut} is not a prefix of the conversation`, text);
  }
  if (below(4) !== 0 || failures.length > before) return;
  try {
    checkWritten(read1, conversation, text);
  } catch (error) {
    fail(`writing or reading back a transcript threw (${error?.message})`, text);
  }
}

let checked = 0;
for (let i = 0; i < runs; i++) {
  checkOne();
  checked++;
}

// The line cap: at the cap a file reads, one more non-blank line (of any kind) is refused.
const lineFile = (count, odd) => {
  const where = fresh('lines');
  const body = Array.from({ length: count }, (_, i) => (odd && i % 2 ? 'x' : '{}')).join('\n\n');
  writeFileSync(where, `${body}\n`);
  return where;
};
const capError = `Claude Code's session file has more than ${MAX_SESSION_LINES} lines`;
try {
  if (readSessionLines(lineFile(MAX_SESSION_LINES, false)).length !== MAX_SESSION_LINES) fail('a file at the line cap lost lines', MAX_SESSION_LINES);
} catch (error) {
  fail(`a file at the line cap was refused (${error?.message})`, MAX_SESSION_LINES);
}
for (const odd of [false, true]) {
  try {
    readSessionLines(lineFile(MAX_SESSION_LINES + 1, odd));
    fail(`a file past the line cap was read${odd ? ' (half its lines not JSON)' : ''}`, MAX_SESSION_LINES + 1);
  } catch (error) {
    if (!(error instanceof TranscriptError) || error.message !== capError) fail(`a file past the line cap was refused with another error (${error?.message})`, MAX_SESSION_LINES + 1);
  }
}

// The files the reader may not take or wait on: a FIFO nobody writes, a folder, a link, one over
// the byte cap (sparse, so it costs nothing).
const fifo = fresh('fifo');
execFileSync('mkfifo', [fifo]);
const folder = fresh('folder');
mkdirSync(folder);
const link = fresh('link');
symlinkSync(path.join(scratch, 's-0.jsonl'), link);
const big = fresh('big');
const fd = openSync(big, 'w');
ftruncateSync(fd, MAX_SESSION_FILE_BYTES + 1);
closeSync(fd);
for (const where of [fifo, folder, link, big]) {
  try {
    readSessionLines(where);
    fail('a file that is not a regular file within the cap was taken', where);
  } catch (error) {
    if (!(error instanceof TranscriptError)) fail(`refused with a foreign error (${error?.message})`, where);
  }
}

// A line nested past what writing can take: the transcript is refused with the writer's error.
const deep = { uuid: 'deep', parentUuid: null, type: 'user', message: { role: 'user', content: JSON.parse(`${'['.repeat(200_000)}${']'.repeat(200_000)}`) } };
try {
  writeNewSessionFile(fresh('deep'), syntheticLines({ summaryText: 'S', conversation: [deep], preserveCount: 0, sessionId: 'x', cwd: '/p', model: 'm' }).concat([deep]));
} catch (error) {
  if (!(error instanceof TranscriptError)) fail(`a deep line failed the write with a foreign error (${error?.message})`, 'deep');
}

if (failures.length) {
  console.log(`${failures.length} failures in ${checked} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${checked} inputs, no failure`);
