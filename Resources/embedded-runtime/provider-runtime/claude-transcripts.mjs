// Claude Code's session files, as the pinned CLI writes and resumes them: one JSON object a line
// in {state folder}/projects/{project folder with each character other than a letter or digit as
// "-"}/{session id}.jsonl, a name over 200 characters cut to 200 and followed by "-" and a hash
// of the folder's path. `--resume` rebuilds the conversation from the "user" and "assistant"
// lines, each linked to the one before by parentUuid; the other lines (attachments, request
// records, costs) are its own bookkeeping and are not needed to resume.
//
// A synthetic transcript is a new file of that shape: the summary as the first user turn, then
// the last user turns of the session and what followed them. A fork is the session's file copied
// under a new id, each line's sessionId changed. Neither ever writes to an existing file: each is
// written beside its final name and linked into place, so a failed write leaves no file at all.
import { randomUUID } from 'node:crypto';
import { closeSync, constants, fstatSync, fsyncSync, linkSync, lstatSync, mkdirSync, openSync, readSync, realpathSync, unlinkSync, writeSync } from 'node:fs';
import path from 'node:path';

// A session file bigger than this is not read: its fork or transcript fails and the page falls
// back to a bootstrap prompt.
export const MAX_SESSION_FILE_BYTES = 64 * 1024 * 1024;
export const MAX_SESSION_LINES = 200_000;
const MAX_PRESERVED_TURNS = 1000;
const MAX_SUMMARY_CHARS = 200_000;
// The version written into synthetic lines: the CLI reads files of its own version without
// migrating them.
const WRITTEN_VERSION = '2.1.349';
const SESSION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export class TranscriptError extends Error {}

// The CLI's longest project folder name before it shortens one.
const MAX_FOLDER_NAME_CHARS = 200;

// The hash the CLI tells shortened names apart by: a 32-bit rolling hash of the path's UTF-16
// units (h * 31 + unit), its magnitude in base 36.
function shortenedNameHash(text) {
  let hash = 0;
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(hash).toString(36);
}

export function projectFolderName(cwd) {
  const full = path.resolve(cwd);
  const name = full.replace(/[^A-Za-z0-9]/g, '-');
  return name.length <= MAX_FOLDER_NAME_CHARS ? name : `${name.slice(0, MAX_FOLDER_NAME_CHARS)}-${shortenedNameHash(full)}`;
}

// The folder the CLI keeps this project's sessions in: under the path as given, else under its
// real path (the CLI names it by the path it was started in).
export function projectSessionsFolder(stateFolder, cwd) {
  const named = path.join(stateFolder, 'projects', projectFolderName(cwd));
  try {
    const real = realpathSync(cwd);
    if (real !== path.resolve(cwd)) {
      const other = path.join(stateFolder, 'projects', projectFolderName(real));
      if (isFolder(other) && !isFolder(named)) return other;
    }
  } catch {}
  return named;
}

function isFolder(folder) {
  return lstatSync(folder, { throwIfNoEntry: false })?.isDirectory() === true;
}

export const sessionFilePath = (stateFolder, cwd, sessionId) => path.join(projectSessionsFolder(stateFolder, cwd), `${sessionId}.jsonl`);

// The session file's lines, parsed; a line that does not parse is dropped. The file is one the
// agent writes: a regular file only, opened without blocking or following a link, bounded.
export function readSessionLines(file) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch (error) {
    throw new TranscriptError(error.code === 'ENOENT' ? 'Claude Code has no session file for this session yet' : `Claude Code's session file could not be opened (${error.code})`);
  }
  try {
    const info = fstatSync(fd);
    if (!info.isFile()) throw new TranscriptError("Claude Code's session file is not a regular file");
    if (info.size > MAX_SESSION_FILE_BYTES) throw new TranscriptError(`Claude Code's session file is larger than ${MAX_SESSION_FILE_BYTES} bytes`);
    const buffer = Buffer.alloc(info.size);
    let filled = 0;
    while (filled < info.size) {
      const read = readSync(fd, buffer, filled, info.size - filled, filled);
      if (read === 0) break;
      filled += read;
    }
    const lines = [];
    // Every line counts toward the cap, a line that does not parse too: each costs a parse.
    let counted = 0;
    for (const text of buffer.subarray(0, filled).toString('utf8').split('\n')) {
      if (!text.trim()) continue;
      if (++counted > MAX_SESSION_LINES) throw new TranscriptError(`Claude Code's session file has more than ${MAX_SESSION_LINES} lines`);
      try {
        const value = JSON.parse(text);
        if (value && typeof value === 'object' && !Array.isArray(value)) lines.push(value);
      } catch {}
    }
    return lines;
  } finally {
    closeSync(fd);
  }
}

// Writes `lines` as a new session file `file`: beside it first, then linked into place, which
// fails rather than replace a file already there. Nothing is left behind on a failure.
export function writeNewSessionFile(file, lines) {
  try {
    mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  } catch (error) {
    throw new TranscriptError(`the folder of the session file could not be made (${error.code ?? error.message})`);
  }
  const staging = path.join(path.dirname(file), `.${path.basename(file)}.${randomUUID()}.partial`);
  let fd;
  try {
    fd = openSync(staging, constants.O_WRONLY | constants.O_CREAT | constants.O_EXCL | constants.O_NOFOLLOW, 0o600);
    const text = Buffer.from(lines.map((line) => JSON.stringify(line)).join('\n') + '\n', 'utf8');
    for (let written = 0; written < text.length; ) written += writeSync(fd, text, written, text.length - written);
    fsyncSync(fd);
    closeSync(fd);
    fd = undefined;
    linkSync(staging, file);
  } catch (error) {
    throw new TranscriptError(error instanceof TranscriptError ? error.message : `the session file could not be written (${error.code ?? error.message})`);
  } finally {
    if (fd !== undefined) closeSync(fd);
    try {
      unlinkSync(staging);
    } catch {}
  }
}

const isConversationLine = (line) => (line.type === 'user' || line.type === 'assistant') && line.isSidechain !== true && line.message && typeof line.message === 'object';

// A user line the user wrote: text, not a tool's result handed back, not one of the CLI's own.
function isUserTurn(line) {
  if (line.type !== 'user' || line.isMeta === true) return false;
  const content = line.message.content;
  if (typeof content === 'string') return content.trim() !== '';
  return Array.isArray(content) && content.length > 0 && content.every((block) => block?.type !== 'tool_result');
}

// The conversation of the session's file, in order: from the newest line back along parentUuid,
// which leaves out branches a rewind abandoned.
export function conversationOf(lines) {
  const turns = lines.filter(isConversationLine);
  const kept = new Set(turns);
  const byId = new Map(lines.filter((l) => typeof l.uuid === 'string').map((l) => [l.uuid, l]));
  const chain = [];
  const seen = new Set();
  // Attachments and other bookkeeping sit between turns: followed through, never kept.
  for (let at = turns.at(-1); at && !seen.has(at); at = byId.get(at.parentUuid)) {
    seen.add(at);
    if (kept.has(at)) chain.push(at);
  }
  return chain.reverse();
}

export function newSessionId() {
  return randomUUID();
}

// The synthetic transcript's lines: the summary and an acknowledgement, then the last
// `preserveCount` user turns with everything after them, relinked in order under `sessionId`.
export function syntheticLines({ summaryText, conversation, preserveCount, sessionId, cwd, model }) {
  const now = Date.now();
  const lines = [];
  let parent = null;
  const add = (type, message) => {
    const uuid = randomUUID();
    lines.push({ parentUuid: parent, isSidechain: false, userType: 'external', cwd, sessionId, version: WRITTEN_VERSION, type, message, uuid, timestamp: new Date(now + lines.length).toISOString() });
    parent = uuid;
  };
  add('user', { role: 'user', content: `[Auto-compaction restored prior context]\nPrior work summary:\n${summaryText}` });
  add('assistant', {
    id: `msg_${randomUUID().replaceAll('-', '')}`,
    type: 'message',
    role: 'assistant',
    model,
    content: [{ type: 'text', text: 'I have the summary of the earlier work and will continue from it.' }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: { input_tokens: 0, output_tokens: 0 },
  });
  const starts = conversation.map((line, index) => (isUserTurn(line) ? index : -1)).filter((index) => index >= 0);
  const from = preserveCount > 0 && starts.length ? starts[Math.max(0, starts.length - preserveCount)] : conversation.length;
  for (const line of conversation.slice(from)) add(line.type, line.message);
  return lines;
}

// Checks the parameters of a transcript or fork.
export function checkedSummary(params) {
  if (typeof params?.summaryText !== 'string' || !params.summaryText.trim()) throw new TranscriptError('summaryText must be the summary to start the transcript with');
  if (params.summaryText.length > MAX_SUMMARY_CHARS) throw new TranscriptError(`summaryText must be at most ${MAX_SUMMARY_CHARS} characters`);
  const count = params.preserveCount;
  if (!Number.isInteger(count) || count < 0 || count > MAX_PRESERVED_TURNS) throw new TranscriptError(`preserveCount must be a whole number from 0 to ${MAX_PRESERVED_TURNS}`);
  return { summaryText: params.summaryText.trim(), preserveCount: count };
}

export const isSessionId = (id) => typeof id === 'string' && SESSION_ID.test(id);

// A fork's lines: the source's, each that names the session naming the new one instead.
export function forkedLines(lines, sessionId) {
  return lines.map((line) => (typeof line.sessionId === 'string' ? { ...line, sessionId } : line));
}
