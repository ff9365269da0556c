// Native plugins through the real runtime: a Claude Code plugin and a Gemini extension installed
// by the pinned CLIs themselves into a private home, then listed, read and switched off through
// the runtime's plugin methods. The CLIs' own listings must see the switch, and no file in the
// home may change but the one flag. Prints one JSON line of what happened; argv[2] is the job file.
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { mkdirSync, readFileSync, readdirSync, lstatSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../Resources/embedded-runtime/provider-runtime/node_modules/ws/wrapper.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtimeScript = path.join(here, '../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs');
const bin = path.join(here, 'cli-tools/node_modules/.bin');
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const home = job.env.HOME;
const token = 'p'.repeat(64);
const env = { ...job.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token };
// Gemini CLI would otherwise start itself again as a child with a bigger heap, each command twice.
const cliEnv = { ...env, GEMINI_CLI_NO_RELAUNCH: 'true' };
let runtime;
let output = '';
const summary = {};
const finish = (extra) => {
  console.log(JSON.stringify({ ...summary, ...extra, runtimeOutput: output.slice(-3000) }));
  runtime?.kill('SIGTERM');
  process.exit(0);
};
setTimeout(() => finish({ timedOut: true }), job.timeoutMs ?? 240_000).unref();

function cli(program, args, { cwd = home, input, both = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile(path.join(bin, program), args, { cwd, env: cliEnv, timeout: 90_000, maxBuffer: 4 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${program} ${args.join(' ')}: ${error.message}\n${stderr}`));
      else resolve(both ? `${stdout}\n${stderr}` : stdout);
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

function write(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

// Every file under the home but the fixtures' sources, with a hash of what it holds.
function snapshot(folder = home, into = {}) {
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    if (file === path.join(home, 'fixtures')) continue;
    const info = lstatSync(file);
    if (info.isDirectory()) snapshot(file, into);
    else into[path.relative(home, file)] = createHash('sha256').update(readFileSync(file)).digest('hex');
  }
  return into;
}
const changedFiles = (before, after) =>
  [...new Set([...Object.keys(before), ...Object.keys(after)])].filter((file) => before[file] !== after[file]).sort();
const readJson = (file) => JSON.parse(readFileSync(path.join(home, file), 'utf8'));

// Two Claude plugins in one local marketplace, two Gemini extensions from local folders.
const market = path.join(home, 'fixtures', 'market');
write(
  path.join(market, '.claude-plugin', 'marketplace.json'),
  JSON.stringify({
    name: 'fixture-market',
    owner: { name: 'Fixture Owner' },
    plugins: [
      { name: 'tidy', source: './plugins/tidy', description: 'Keeps a project tidy' },
      { name: 'spare', source: './plugins/spare', description: 'Stays as it is' },
    ],
  }),
);
write(
  path.join(market, 'plugins/tidy/.claude-plugin/plugin.json'),
  JSON.stringify({ name: 'tidy', version: '1.2.0', description: 'Keeps a project tidy', author: { name: 'Tidy Devs' }, homepage: 'https://tidy.example.com/docs' }),
);
write(path.join(market, 'plugins/tidy/skills/tidy-up/SKILL.md'), '---\nname: tidy-up\ndescription: Tidy the files\n---\nTidy up.\n');
write(path.join(market, 'plugins/tidy/commands/sweep.md'), '---\ndescription: Sweep\n---\nSweep.\n');
write(path.join(market, 'plugins/spare/.claude-plugin/plugin.json'), JSON.stringify({ name: 'spare', version: '0.1.0', description: 'Stays as it is' }));
write(path.join(market, 'plugins/spare/agents/helper.md'), '---\nname: helper\ndescription: Helps\n---\nHelp.\n');
for (const [name, description] of [
  ['lint-helper', 'Helps lint'],
  ['spare-ext', 'Stays as it is'],
]) {
  const folder = path.join(home, 'fixtures', name);
  write(path.join(folder, 'gemini-extension.json'), JSON.stringify({ name, version: '0.3.1', description, mcpServers: { linter: { command: 'true' } } }));
  write(path.join(folder, 'commands', 'lint.toml'), 'prompt = "lint"\n');
}

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

async function startRuntime() {
  for (let start = 0; ; start++) {
    const port = await freePort();
    output = '';
    runtime = spawn(process.execPath, [runtimeScript, '--host', '127.0.0.1', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    runtime.stdout.on('data', (d) => (output += d));
    runtime.stderr.on('data', (d) => (output += d));
    let exited = false;
    runtime.once('exit', () => (exited = true));
    for (let attempt = 0; attempt <= 200; attempt++) {
      try {
        if ((await fetch(`http://127.0.0.1:${port}/__tavro/health`)).ok) return port;
      } catch {
        if (exited) break;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!(exited && output.includes('EADDRINUSE') && start < 5)) throw new Error(`the runtime did not start: ${output}`);
  }
}

async function connect(port) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  await once(socket, 'open');
  let nextId = 0;
  const pending = new Map();
  socket.on('message', (data) => {
    const frame = JSON.parse(String(data));
    if (frame.id === undefined || !pending.has(frame.id)) return;
    const { resolve, reject } = pending.get(frame.id);
    pending.delete(frame.id);
    if (frame.error) reject(new Error(frame.error.message));
    else resolve(frame.result);
  });
  const call = (method, params = {}) => {
    const id = ++nextId;
    socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
  };
  await call('auth', { token });
  return call;
}

const refusal = (promise) => promise.then((reply) => ({ reply }), (error) => ({ error: error.message }));

try {
  await cli('claude', ['plugin', 'marketplace', 'add', market, '--json']);
  await cli('claude', ['plugin', 'install', 'tidy@fixture-market', '--json', '-y']);
  await cli('claude', ['plugin', 'install', 'spare@fixture-market', '--json', '-y']);
  for (const name of ['lint-helper', 'spare-ext']) await cli('gemini', ['extensions', 'install', path.join(home, 'fixtures', name), '--consent'], { input: 'y\n' });

  const call = await connect(await startRuntime());
  const scope = (runtimeId) => ({ runtimeId, cwd: job.cwd, agentAccountId: null });
  summary.claudeCatalog = await call('provider_plugin_catalog', { ...scope('claude-code'), forceRefresh: false });
  summary.geminiCatalog = await call('provider_plugin_catalog', { ...scope('gemini'), forceRefresh: false });
  summary.claudeDetails = await call('provider_plugin_details', { ...scope('claude-code'), nativeId: 'tidy@fixture-market' });
  summary.geminiDetails = await call('provider_plugin_details', { ...scope('gemini'), nativeId: 'lint-helper' });

  const claudeSettingsBefore = readJson('.claude/settings.json');
  const enablementBefore = readJson('.gemini/extensions/extension-enablement.json');
  const before = snapshot();
  summary.unknownClaude = await refusal(call('provider_plugin_change', { ...scope('claude-code'), nativeId: 'ghost@fixture-market', action: 'disable', scope: 'user' }));
  summary.unknownGemini = await refusal(call('provider_plugin_change', { ...scope('gemini'), nativeId: 'ghost-ext', action: 'disable', scope: 'user' }));
  summary.unknownDetails = await refusal(call('provider_plugin_details', { ...scope('claude-code'), nativeId: 'ghost@fixture-market' }));
  summary.changedByRefusals = changedFiles(before, snapshot());

  summary.claudeChange = await call('provider_plugin_change', { ...scope('claude-code'), nativeId: 'tidy@fixture-market', action: 'disable', scope: 'user' });
  summary.geminiChange = await call('provider_plugin_change', { ...scope('gemini'), nativeId: 'lint-helper', action: 'disable', scope: 'user' });
  summary.changedByChanges = changedFiles(before, snapshot());
  const claudeSettingsAfter = readJson('.claude/settings.json');
  summary.claudeSettingsRest = JSON.stringify({ ...claudeSettingsAfter, enabledPlugins: undefined }) === JSON.stringify({ ...claudeSettingsBefore, enabledPlugins: undefined });
  summary.claudeEnabledPlugins = { before: claudeSettingsBefore.enabledPlugins, after: claudeSettingsAfter.enabledPlugins };
  summary.enablement = { before: enablementBefore, after: readJson('.gemini/extensions/extension-enablement.json') };
  summary.claudeCatalogAfter = await call('provider_plugin_catalog', { ...scope('claude-code'), forceRefresh: true });

  // The CLIs' own listings, last: they write files of their own.
  summary.claudeListing = JSON.parse(await cli('claude', ['plugin', 'list', '--json'], { cwd: job.cwd }))
    .filter((plugin) => plugin.id.endsWith('@fixture-market'))
    .map((plugin) => `${plugin.id} ${plugin.enabled}`)
    .sort();
  const geminiListing = await cli('gemini', ['extensions', 'list'], { cwd: job.cwd, both: true });
  summary.geminiListing = [...geminiListing.matchAll(/^[✓✗] (\S+) \(|^\s*Enabled \(User\): (\w+)$/gm)].map((m) => m[1] ?? m[2]);
  finish({});
} catch (error) {
  finish({ failure: error.stack ?? String(error) });
}
