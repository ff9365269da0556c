// Fuzz target for the runtime's plugin manifest and settings readers (plugin-files.mjs): seeds
// mutated at random (seeded, so a failure repeats), written as files and read back. What must hold:
// a text is taken exactly when it is valid JSON of an object nested at most MAX_JSON_DEPTH deep and
// no larger than the cap, else refused with the reader's own error; a taken manifest's texts hold
// no control character and keep their caps, its website is http or https; a FIFO, a folder or an
// oversized file is refused without blocking. Usage: node plugin_manifest_fuzz.mjs <scratch> [runs] [seed]
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = await import(path.join(here, '../../Resources/embedded-runtime/provider-runtime/plugin-files.mjs'));
const { MAX_JSON_DEPTH, MAX_MANIFEST_BYTES, PluginFileError, readJsonObject, readManifest } = files;

const scratch = process.argv[2];
const runs = Number(process.argv[3] ?? 2000);
let seed = Number(process.argv[4] ?? 189) >>> 0;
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

const SEEDS = [
  '{"name":"tidy","version":"1.2.0","description":"Keeps a project tidy","author":{"name":"Tidy Devs"},"homepage":"https://tidy.example.com/docs"}',
  '{"name":"lint-helper","version":"0.3.1","description":"Helps lint","mcpServers":{"linter":{"command":"true"}},"contextFileName":"GEMINI.md"}',
  '{"name":"x","author":"Someone <a@b.c>","repository":{"url":"git+ssh://git@host/x.git"},"hooks":"./hooks.json"}',
  '{"enabledPlugins":{"tidy@fixture-market":true},"extraKnownMarketplaces":{}}',
  '{"name":" a\\u0007b ","description":"line\\u2028two\\nthree","author":"\\u001b[31mred","version":"\\u0085"}',
  '{}',
  '[]',
  'null',
];
const PIECES = ['{', '}', '[', ']', '"', '\\', ',', ':', '"name":', '"homepage":"javascript:alert(1)"', '"description":"a\u0007b\u2028c"', '\u0000', '\n', 'true', '1e999', '"\\ud800"', '"author":{"name":[]}', '"mcpServers":{"a":1,"\\u0001b":2}'];

function nested(depth) {
  const open = Array.from({ length: depth }, (_, i) => (i % 2 ? '[' : '{"k":')).join('');
  const close = Array.from({ length: depth }, (_, i) => (i % 2 ? ']' : '}')).reverse().join('');
  return `{"name":"deep","x":${open}1${close}}`;
}

function mutate(text) {
  let out = text;
  for (let n = 1 + below(4); n > 0; n--) {
    const at = below(out.length + 1);
    switch (below(5)) {
      case 0:
        out = out.slice(0, at) + pick(PIECES) + out.slice(at);
        break;
      case 1:
        out = out.slice(0, at) + out.slice(at + 1 + below(4));
        break;
      case 2:
        out = out.slice(0, at) + String.fromCharCode(below(0x3000)) + out.slice(at + 1);
        break;
      case 3:
        out = out.replace(/"[^"]*"/, JSON.stringify(String.fromCharCode(below(32)).repeat(below(3000))));
        break;
      default:
        out = out.slice(0, at) + out.slice(below(out.length));
    }
  }
  return out;
}

// The reference: nesting depth of a parsed value, walked without recursion.
function depthOf(value) {
  let deepest = 0;
  const stack = [[value, 1]];
  while (stack.length) {
    const [v, d] = stack.pop();
    if (v === null || typeof v !== 'object') continue;
    deepest = Math.max(deepest, d);
    for (const child of Object.values(v)) stack.push([child, d + 1]);
  }
  return deepest;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;
const failures = [];
const fail = (why, input) => failures.push(`${why}: ${JSON.stringify(input).slice(0, 300)}`);

function checkText(name, value, cap, input) {
  if (value === null) return;
  if (typeof value !== 'string' || value === '' || value.length > cap || CONTROL.test(value) || value !== value.trim()) fail(`${name} is not a clean text`, input);
}

function checkOne(input, index) {
  const file = path.join(scratch, `input-${index % 8}.json`);
  writeFileSync(file, input);
  let reference;
  try {
    reference = JSON.parse(input);
  } catch {
    reference = undefined;
  }
  const shouldTake =
    reference !== undefined && reference !== null && typeof reference === 'object' && !Array.isArray(reference) &&
    depthOf(reference) <= MAX_JSON_DEPTH && Buffer.byteLength(input) <= MAX_MANIFEST_BYTES;
  let manifest;
  try {
    manifest = readManifest(file);
  } catch (error) {
    if (!(error instanceof PluginFileError)) fail(`refused with a foreign error (${error?.constructor?.name}: ${error?.message})`, input);
    else if (shouldTake) fail(`a sound manifest was refused (${error.message})`, input);
    return;
  }
  if (!shouldTake) return fail('an unsound manifest was taken', input);
  checkText('name', manifest.name, 200, input);
  checkText('description', manifest.description, 2000, input);
  checkText('version', manifest.version, 100, input);
  checkText('developer', manifest.developer, 200, input);
  if (manifest.website !== null && !/^https?:\/\//.test(manifest.website)) fail('a website that is not http or https', input);
  if (!Array.isArray(manifest.mcpServers) || manifest.mcpServers.length > 500) fail('an unbounded server list', input);
  for (const server of manifest.mcpServers) checkText('server name', server, 200, input);
  if (typeof manifest.hooks !== 'boolean') fail('hooks is not a flag', input);
}

let checked = 0;
for (let i = 0; i < runs; i++) {
  const kind = below(10);
  const input = kind === 0 ? nested(MAX_JSON_DEPTH - 3 + below(8)) : kind === 1 ? pick(SEEDS) : mutate(pick(SEEDS));
  checkOne(input, i);
  checked++;
}

// The files no reader may take or wait on: a FIFO nobody writes, a folder, one over the cap.
const fifo = path.join(scratch, 'fifo.json');
execFileSync('mkfifo', [fifo]);
const folder = path.join(scratch, 'folder.json');
mkdirSync(folder);
const big = path.join(scratch, 'big.json');
writeFileSync(big, `{"name":"${'a'.repeat(MAX_MANIFEST_BYTES)}"}`);
for (const [file, read] of [
  [fifo, readManifest],
  [folder, readManifest],
  [big, readManifest],
  [fifo, readJsonObject],
]) {
  try {
    read(file);
    fail('a file that is not a small regular file was taken', file);
  } catch (error) {
    if (!(error instanceof PluginFileError)) fail(`refused with a foreign error (${error?.message})`, file);
  }
}

if (failures.length) {
  console.log(`${failures.length} failures in ${checked} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${checked} inputs, no failure`);
