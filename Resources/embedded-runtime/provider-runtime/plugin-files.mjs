// Bounded reading and writing of the files a coding CLI keeps its plugins in. Those folders are
// written by the CLI and by whatever the plugins hold, so every read is of a regular file, opened
// without blocking, capped in size, and every JSON text capped in nesting depth.
import { closeSync, constants, fstatSync, opendirSync, openSync, readSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const MAX_SETTINGS_BYTES = 1024 * 1024;
export const MAX_MANIFEST_BYTES = 256 * 1024;
export const MAX_JSON_DEPTH = 32;
export const MAX_FOLDER_ENTRIES = 500;
const MAX_TEXT = 2000;

export class PluginFileError extends Error {}

// The file's text, or null when it does not exist. Anything else than a regular file, or one
// larger than maxBytes, is refused.
export function readBoundedText(file, maxBytes) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOCTTY);
  } catch (error) {
    if (error?.code === 'ENOENT' || error?.code === 'ENOTDIR') return null;
    throw new PluginFileError(`${file} could not be opened (${error?.code ?? error?.message})`);
  }
  try {
    const info = fstatSync(fd);
    if (!info.isFile()) throw new PluginFileError(`${file} is not a regular file`);
    if (info.size > maxBytes) throw new PluginFileError(`${file} is larger than ${maxBytes} bytes`);
    const buffer = Buffer.alloc(maxBytes + 1);
    let filled = 0;
    for (;;) {
      const got = readSync(fd, buffer, filled, buffer.length - filled, null);
      if (got === 0) break;
      filled += got;
      if (filled > maxBytes) throw new PluginFileError(`${file} is larger than ${maxBytes} bytes`);
    }
    return buffer.subarray(0, filled).toString('utf8');
  } finally {
    closeSync(fd);
  }
}

// The nesting depth of a JSON text, counted outside strings; JSON.parse has no bound of its own.
function jsonDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x7b || c === 0x5b) deepest = Math.max(deepest, ++depth);
    else if (c === 0x7d || c === 0x5d) depth--;
  }
  return deepest;
}

export function parseBoundedJson(text, what) {
  if (jsonDepth(text) > MAX_JSON_DEPTH) throw new PluginFileError(`${what} is nested deeper than ${MAX_JSON_DEPTH} levels`);
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new PluginFileError(`${what} is not valid JSON (${error.message})`);
  }
}

// A JSON object file: null when absent, the object otherwise; any other value is refused.
export function readJsonObject(file, maxBytes = MAX_SETTINGS_BYTES) {
  const text = readBoundedText(file, maxBytes);
  if (text === null) return null;
  const value = parseBoundedJson(text, file);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new PluginFileError(`${file} does not hold a JSON object`);
  return value;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g;

// A display text from a manifest: a string, control characters made spaces, trimmed, capped.
export function textField(value, max = MAX_TEXT) {
  if (typeof value !== 'string') return null;
  const text = value.replace(CONTROL, ' ').trim();
  if (text === '') return null;
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

// A web address from a manifest: http or https only.
export function websiteField(value) {
  const text = textField(value, 500);
  if (text === null) return null;
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

// What a plugin manifest says of itself, with each field checked; its author may be a text or
// {name}. Anything unusable is left null rather than failing the whole plugin.
export function readManifestFields(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new PluginFileError('the manifest is not a JSON object');
  const author = typeof value.author === 'string' ? value.author : value.author?.name;
  return {
    name: textField(value.name, 200),
    description: textField(value.description),
    version: textField(value.version, 100),
    developer: textField(author, 200),
    website: websiteField(value.homepage) ?? websiteField(typeof value.repository === 'string' ? value.repository : value.repository?.url),
    mcpServers:
      value.mcpServers && typeof value.mcpServers === 'object' && !Array.isArray(value.mcpServers)
        ? Object.keys(value.mcpServers).slice(0, MAX_FOLDER_ENTRIES).map((name) => textField(name, 200)).filter(Boolean)
        : [],
    hooks: value.hooks !== undefined && value.hooks !== null,
  };
}

export function readManifest(file) {
  const text = readBoundedText(file, MAX_MANIFEST_BYTES);
  if (text === null) throw new PluginFileError(`${file} is missing`);
  return readManifestFields(parseBoundedJson(text, file));
}

// The names in a folder (the first MAX_FOLDER_ENTRIES read, hidden ones left out, sorted), [] when
// it is absent. Read entry by entry, so a folder of a million files costs no more than the cap.
export function folderNames(folder) {
  let dir;
  try {
    if (!statSync(folder).isDirectory()) return [];
    dir = opendirSync(folder);
    const names = [];
    for (let entry = dir.readSync(); entry !== null && names.length < MAX_FOLDER_ENTRIES; entry = dir.readSync()) {
      if (!entry.name.startsWith('.')) names.push(entry.name);
    }
    return names.sort();
  } catch {
    return [];
  } finally {
    dir?.closeSync();
  }
}

export function isFolder(folder) {
  try {
    return statSync(folder).isDirectory();
  } catch {
    return false;
  }
}

// Replaces a file whole: a new file beside it renamed over it, so a reader never sees half of it.
export function replaceFile(file, text) {
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}.tavro-${process.pid}-${Date.now()}`);
  let mode = 0o600;
  try {
    mode = statSync(file).mode & 0o777;
  } catch {
    // A new file.
  }
  writeFileSync(temporary, text, { mode, flag: 'wx' });
  renameSync(temporary, file);
}
