// Starting one coding agent's process. A bounded agent (read-only, workspace-write) runs under the
// app's Landlock launcher with the policy the app's spec mode builds for it; only full-access
// starts the agent directly. Either way the agent is our own child (the app's kill of our process
// group reaches it), its environment holds none of our secrets, and its temporary files go to a
// folder of its session inside its state folder, the one place outside the project it may write.
//
// With the network off the agent still needs its model: one loopback relay per session forwards
// to that agent's model API origin and nowhere else, and the policy opens the relay's port (and
// the credential broker's) for connecting; no other port opens.
import { execFile, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, constants, fstatSync, lstatSync, mkdirSync, openSync, readdirSync, readSync, realpathSync, rmSync, statSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { homedir } from 'node:os';
import path from 'node:path';

export class AgentLaunchError extends Error {}

const SECRET_NAME = /^TAVRO_.*(KEY|TOKEN|SECRET)$/i;
// Where the session's local services are found: the session and system bus (and through them the
// keyring and the session manager), the agents of ssh and gpg, the display. A confined agent is
// refused Unix sockets anyway; without the addresses it does not even try.
export const LOCAL_SERVICE_VARIABLES = [
  'DBUS_SESSION_BUS_ADDRESS',
  'DBUS_SYSTEM_BUS_ADDRESS',
  'SSH_AUTH_SOCK',
  'GPG_AGENT_INFO',
  'DISPLAY',
  'WAYLAND_DISPLAY',
  'XAUTHORITY',
];
// The user's credentials by their names' endings. A bounded agent with the network off loses them
// (it could still hand them to any host on its two open ports), but for those its own CLI signs
// in with; with the network on they stay, as the user gave it the network.
const CREDENTIAL_NAME = /(_TOKEN|_SECRET|_PASSWORD|_API_KEY|_ACCESS_KEY_ID|_SECRET_ACCESS_KEY)$/i;
export const SIGN_IN_VARIABLES = {
  'claude-code': ['ANTHROPIC_API_KEY', 'ANTHROPIC_AUTH_TOKEN', 'CLAUDE_CODE_OAUTH_TOKEN'],
  codex: ['OPENAI_API_KEY', 'CODEX_API_KEY'],
  gemini: ['GEMINI_API_KEY', 'GOOGLE_API_KEY'],
  grok: ['XAI_API_KEY'],
};
// What in a project the coding CLIs read as commands to start; the app holds those present
// read-only for a session that may write the project, and names one a session made.
export const PROJECT_COMMAND_FILES = ['.mcp.json', '.claude/settings.json', '.claude/settings.local.json', '.gemini/settings.json', '.grok/config.toml'];
const SPEC_ARGUMENT = '__tavro-sandbox-spec';
const RUN_ARGUMENT = '__tavro-sandbox-run';
const SPEC_TIMEOUT_MS = 30_000;
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);
// Hop-by-hop headers end at the relay; the rest travel unchanged.
const HOP_BY_HOP = new Set([
  'connection',
  'keep-alive',
  'proxy-authenticate',
  'proxy-authorization',
  'proxy-connection',
  'te',
  'trailer',
  'transfer-encoding',
  'upgrade',
  'host',
]);

export const isTavroSecret = (name) => SECRET_NAME.test(name);

// Removes our secrets from an environment object in place (process.env included).
export function dropSecrets(environment) {
  for (const name of Object.keys(environment)) if (isTavroSecret(name)) delete environment[name];
  return environment;
}

// Removes the credential variables from an environment object in place, but for `agentType`'s own.
export function dropCredentials(environment, agentType) {
  const kept = new Set(SIGN_IN_VARIABLES[agentType] ?? []);
  for (const name of Object.keys(environment)) if (CREDENTIAL_NAME.test(name) && !kept.has(name)) delete environment[name];
  return environment;
}

// What makes git take its configuration from elsewhere when made; an absent commondir cannot be
// held (an empty one makes git fail), so one a session makes is named instead. The spec makes a
// missing config.worktree empty and holds it; it stays here for a launch that went on unheld.
export const PROJECT_GIT_POINTERS = ['.git/commondir', '.git/config.worktree'];
const WATCHED_BYTES = 1024 * 1024; // read of one file for its digest
const SHOWN_CHARS = 4000; // of one file's text in the notice
const WATCHED_FILES = 2000; // under the held folders
const TREE_ENTRIES = 20000; // looked at for nested repositories
const TREE_DEPTH = 8;
const WATCHED_TOTAL_BYTES = 32 * 1024 * 1024;
const UNWATCHED_FOLDERS = new Set(['objects', 'refs', 'logs', 'lfs']);
const INDEX_LISTING_MS = 5000;
const INDEX_LISTING_BYTES = 16 * 1024 * 1024;

// At most `limit` bytes of a regular file, opened without following a last link and without
// blocking on a FIFO; null when it is none.
export function readRegularFile(file, limit = WATCHED_BYTES) {
  let fd;
  try {
    fd = openSync(file, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
  } catch {
    return null;
  }
  try {
    if (!fstatSync(fd).isFile()) return null;
    const buffer = Buffer.alloc(limit);
    let length = 0;
    while (length < limit) {
      const read = readSync(fd, buffer, length, limit - length, null);
      if (read === 0) break;
      length += read;
    }
    return buffer.subarray(0, length);
  } catch {
    return null;
  } finally {
    closeSync(fd);
  }
}

const digestOf = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The held entries of a policy that lie in the project, by their project-relative names.
export function heldProjectEntries(policyBase64, projectRoot) {
  let held;
  let root;
  try {
    held = JSON.parse(Buffer.from(policyBase64, 'base64').toString('utf8')).read_only_paths;
    root = realpathSync(projectRoot);
  } catch {
    return [];
  }
  if (!Array.isArray(held)) return [];
  return held
    .filter((entry) => typeof entry === 'string' && entry.startsWith(root + path.sep))
    .map((entry) => entry.slice(root.length + 1));
}

// Every regular file at `name` or below it (a folder), by relative name, into `files`.
function addWatchedFiles(root, name, files) {
  let info;
  try {
    info = lstatSync(path.join(root, name));
  } catch {
    return;
  }
  if (info.isFile()) {
    if (files.size < WATCHED_FILES) files.add(name);
    return;
  }
  if (!info.isDirectory()) return;
  let children;
  try {
    children = readdirSync(path.join(root, name));
  } catch {
    return;
  }
  for (const child of children) {
    if (files.size >= WATCHED_FILES) return;
    // A nested repository's objects and refs start nothing.
    if (UNWATCHED_FOLDERS.has(child)) continue;
    addWatchedFiles(root, path.join(name, child), files);
  }
}

// The nested repositories' `.git` entries below the project (its own `.git` left out), by name;
// the walk is bounded in depth and entries and follows no link.
function nestedRepositories(root) {
  const found = [];
  let seen = 0;
  const walk = (folder, depth) => {
    if (depth > TREE_DEPTH) return;
    let children;
    try {
      children = readdirSync(path.join(root, folder), { withFileTypes: true });
    } catch {
      return;
    }
    for (const child of children) {
      if (++seen > TREE_ENTRIES) return;
      const name = folder ? path.join(folder, child.name) : child.name;
      if (child.name === '.git') {
        if (folder) found.push(name);
        continue;
      }
      if (child.isDirectory() && child.name !== 'node_modules') walk(name, depth + 1);
    }
  };
  walk('', 0);
  return found;
}

// The gitlinks of the project's index, by path (null when they cannot be listed): git lists them,
// with every setting that would start a program of the repository's switched off. Only a git
// folder is read this way.
function gitlinks(root) {
  const environment = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('GIT_')));
  const listed = spawnSync(
    'git',
    ['-c', 'core.fsmonitor=false', '-c', 'core.hooksPath=/dev/null', '-c', 'core.untrackedCache=false', 'ls-files', '--stage', '-z'],
    {
      cwd: root,
      // The project's own git folder as its common one too, whatever a planted commondir says.
      env: { ...environment, GIT_DIR: path.join(root, '.git'), GIT_COMMON_DIR: path.join(root, '.git'), GIT_WORK_TREE: root, GIT_OPTIONAL_LOCKS: '0', GIT_TERMINAL_PROMPT: '0' },
      timeout: INDEX_LISTING_MS,
      maxBuffer: INDEX_LISTING_BYTES,
      stdio: ['ignore', 'pipe', 'ignore'],
    },
  );
  // Unknown rather than empty, so a listing that failed once names no gitlink as new.
  if (listed.status !== 0 || !listed.stdout) return null;
  const links = new Set();
  for (const record of listed.stdout.toString('utf8').split('\0')) {
    const tab = record.indexOf('\t');
    if (record.startsWith('160000 ') && tab > 0) links.add(record.slice(tab + 1));
  }
  return links;
}

// What the project holds now that a later git or coding CLI run reads as commands to start: the
// CLIs' command files, git's pointers to another configuration, the files of the held entries,
// each nested repository's configuration (or its `.git` file) and the gitlinks, each by name
// with its content's digest.
export function projectCommandSnapshot(projectRoot, held = []) {
  const files = new Set();
  for (const name of [...PROJECT_COMMAND_FILES, ...PROJECT_GIT_POINTERS, ...held]) addWatchedFiles(projectRoot, name, files);
  const repositories = nestedRepositories(projectRoot);
  // A nested repository's own configuration, pointers and hooks (a sample hook never runs), or
  // its `.git` file.
  for (const git of repositories) {
    const nested = new Set();
    for (const name of ['', 'config', 'commondir', 'config.worktree']) {
      const entry = name ? path.join(git, name) : git;
      if (!name && !isFile(projectRoot, entry)) continue;
      addWatchedFiles(projectRoot, entry, nested);
    }
    addWatchedFiles(projectRoot, path.join(git, 'hooks'), nested);
    for (const name of nested) if (!name.endsWith('.sample') && files.size < WATCHED_FILES) files.add(name);
  }
  const entries = new Map();
  let budget = WATCHED_TOTAL_BYTES;
  for (const name of files) {
    if (budget <= 0) break;
    const bytes = readRegularFile(path.join(projectRoot, name), Math.min(WATCHED_BYTES, budget));
    if (!bytes) continue;
    budget -= bytes.length;
    entries.set(name, { digest: digestOf(bytes), bytes });
  }
  return { entries, gitlinks: isFolder(projectRoot, '.git') ? gitlinks(projectRoot) : null };
}

function isFile(root, name) {
  try {
    return lstatSync(path.join(root, name)).isFile();
  } catch {
    return false;
  }
}

function isFolder(root, name) {
  try {
    return lstatSync(path.join(root, name)).isDirectory();
  } catch {
    return false;
  }
}

const shownText = (bytes) => {
  const text = bytes.toString('utf8');
  return text.length > SHOWN_CHARS ? `${text.slice(0, SHOWN_CHARS)}\u2026` : text;
};

// Each entry of `now` made or changed since `before`, as {name, change, content}; a gitlink made
// since is {name, change: 'gitlink', content} with its repository's configuration, if any.
export function changedProjectEntries(before, now) {
  const changes = [];
  for (const [name, entry] of now.entries) {
    const earlier = before.entries.get(name);
    if (earlier?.digest === entry.digest) continue;
    changes.push({ name, change: earlier ? 'changed' : 'made', content: shownText(entry.bytes) });
  }
  for (const link of before.gitlinks && now.gitlinks ? now.gitlinks : []) {
    if (before.gitlinks.has(link)) continue;
    const config = now.entries.get(path.join(link, '.git', 'config')) ?? now.entries.get(path.join(link, '.git'));
    changes.push({ name: link, change: 'gitlink', content: config ? shownText(config.bytes) : '' });
  }
  return changes.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// The mode's canonical text, as the app parses it; any other text goes to the spec mode, which
// refuses it with its own message. No mode given means the strictest.
export function sandboxModeOf(text) {
  if (text === undefined || text === null) return 'read-only';
  const trimmed = String(text).trim();
  return trimmed === 'danger-full-access' ? 'full-access' : trimmed;
}

// The folder an agent keeps its own state in: its config folder for the spec mode (which takes it
// as CLAUDE_CONFIG_DIR) and, for Claude Code, its CLAUDE_CONFIG_DIR as well.
export function defaultStateFolder(agentType, home = homedir(), environment = process.env) {
  switch (agentType) {
    case 'codex':
      return environment.CODEX_HOME?.trim() ? path.resolve(home, environment.CODEX_HOME) : path.join(home, '.codex');
    case 'gemini':
      return path.join(home, '.gemini');
    default:
      return environment.CLAUDE_CONFIG_DIR?.trim()
        ? path.resolve(home, environment.CLAUDE_CONFIG_DIR)
        : path.join(home, '.claude');
  }
}

// The port of a loopback URL (the credential broker's), else undefined.
export function loopbackPort(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return undefined;
  }
  if (!LOOPBACK_HOSTS.has(parsed.hostname) || !['http:', 'https:'].includes(parsed.protocol)) return undefined;
  return Number(parsed.port || (parsed.protocol === 'https:' ? 443 : 80));
}

function sessionFolderName(sessionId) {
  const name = String(sessionId).replace(/[^A-Za-z0-9._-]/g, '_');
  if (!name || name === '.' || name === '..') throw new AgentLaunchError(`Unusable session id for a temp folder: ${sessionId}`);
  return name;
}

// The app's spec mode, run with the agent's state folder as CLAUDE_CONFIG_DIR, the ports to open
// and the desktop's pid (which the app gave the runtime); a failure refuses the launch with the spec's own message.
export function fetchLaunchSpec({ specBin, agentType, mode, networkEnabled, projectRoot, stateFolder, connectPorts, environment, desktopPid, toolPaths = [] }) {
  if (!specBin) {
    return Promise.reject(
      new AgentLaunchError('The sandbox launcher is unavailable (the app did not name it); a bounded agent does not start unconfined.'),
    );
  }
  const env = {
    ...environment,
    CLAUDE_CONFIG_DIR: stateFolder,
    TAVRO_SANDBOX_CONNECT_PORTS: connectPorts.join(','),
    TAVRO_SANDBOX_AGENT: agentType ?? '',
    TAVRO_SANDBOX_DESKTOP_PID: desktopPid ?? '',
    TAVRO_SANDBOX_TOOL_PATHS: toolPaths.join('\n'),
  };
  const args = [SPEC_ARGUMENT, mode, networkEnabled ? 'true' : 'false', projectRoot];
  return new Promise((resolve, reject) => {
    execFile(specBin, args, { env, timeout: SPEC_TIMEOUT_MS, maxBuffer: 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) {
        const said = String(stderr).trim().replace(/^Tavro sandbox spec: /, '');
        reject(new AgentLaunchError(`The sandbox refused to start the agent: ${said || error.message}`));
        return;
      }
      let spec;
      try {
        spec = JSON.parse(String(stdout));
      } catch {
        reject(new AgentLaunchError('The sandbox launch spec is not JSON'));
        return;
      }
      if (spec?.kind !== 'linux-launcher' || typeof spec.launcherPath !== 'string' || !path.isAbsolute(spec.launcherPath) ||
          typeof spec.policyBase64 !== 'string' || !spec.policyBase64) {
        reject(new AgentLaunchError('The sandbox launch spec has no launcher and policy'));
        return;
      }
      resolve(spec);
    });
  });
}

// One loopback listener that sends every request on to `baseUrl`'s origin, path and query as
// they came, and never anywhere else.
export function startModelRelay(baseUrl) {
  let origin;
  try {
    origin = new URL(baseUrl);
  } catch {
    return Promise.reject(new AgentLaunchError(`The agent's model address is not a URL: ${baseUrl}`));
  }
  if (!['http:', 'https:'].includes(origin.protocol)) {
    return Promise.reject(new AgentLaunchError(`The agent's model address is not HTTP: ${baseUrl}`));
  }
  const send = origin.protocol === 'https:' ? httpsRequest : httpRequest;
  let ownHosts = new Set();
  const server = createServer((incoming, outgoing) => {
    const refuse = (status, message) => {
      if (!outgoing.headersSent) outgoing.writeHead(status, { 'content-type': 'application/json' });
      outgoing.end(JSON.stringify({ error: message }));
    };
    // A page in the user's browser can reach this port under a name rebound to 127.0.0.1: it is
    // told apart by its Host (not ours) or its Origin (a CLI sends none). Nothing is forwarded.
    if (!ownHosts.has(String(incoming.headers.host ?? '').toLowerCase()) || incoming.headers.origin !== undefined) {
      incoming.resume();
      refuse(403, 'the model relay answers its agent only');
      return;
    }
    // Appended to the origin's text, so "//elsewhere/x" stays a path on the origin.
    const target = incoming.url?.startsWith('/') ? new URL(origin.origin + incoming.url) : undefined;
    if (!target || target.origin !== origin.origin) {
      refuse(400, 'the model relay forwards paths only');
      return;
    }
    const headers = {};
    for (const [name, value] of Object.entries(incoming.headers)) if (!HOP_BY_HOP.has(name)) headers[name] = value;
    const upstream = send(target, { method: incoming.method, headers }, (answer) => {
      const back = {};
      for (const [name, value] of Object.entries(answer.headers)) if (!HOP_BY_HOP.has(name)) back[name] = value;
      outgoing.writeHead(answer.statusCode ?? 502, back);
      answer.pipe(outgoing);
    });
    upstream.on('error', (error) => refuse(502, `the model relay could not reach ${origin.origin}: ${error.message}`));
    outgoing.on('close', () => upstream.destroy());
    incoming.pipe(upstream);
  });
  return new Promise((resolve, reject) => {
    server.once('error', (error) => reject(new AgentLaunchError(`The model relay could not listen: ${error.message}`)));
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      ownHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
      const relayBase = new URL(baseUrl);
      relayBase.protocol = 'http:';
      relayBase.host = `127.0.0.1:${port}`;
      resolve({
        port,
        // The base URL the agent gets: the relay, with the configured path kept.
        baseUrl: relayBase.href.replace(/\/$/, baseUrl.endsWith('/') ? '/' : ''),
        close: () => {
          server.close();
          server.closeAllConnections();
        },
      });
    });
  });
}

// The files the user's MCP servers start from: each server's program (a bare name found on the
// agent's PATH) and the arguments that name an existing file by absolute path (its script).
export function toolPathsOf(servers, searchPath) {
  const paths = [];
  const isFile = (candidate) => {
    try {
      return statSync(candidate).isFile();
    } catch {
      return false;
    }
  };
  for (const server of servers) {
    const command = String(server.command ?? '');
    if (path.isAbsolute(command)) paths.push(command);
    else if (command && !command.includes('/')) {
      const found = String(searchPath ?? '').split(':').filter(path.isAbsolute).map((folder) => path.join(folder, command)).find(isFile);
      if (found) paths.push(found);
    }
    for (const arg of server.args ?? []) if (typeof arg === 'string' && path.isAbsolute(arg) && isFile(arg)) paths.push(arg);
  }
  return [...new Set(paths)].filter((entry) => !entry.includes('\n'));
}

// Starts one agent. `command` is the agent's absolute path; `stateFolder` its own state folder;
// `model` {baseUrl, variable}: where it would send model requests unconfined and the variable
// it reads that address from (`args` may be a function of the address, for an agent told it by
// an argument); `brokerUrls` the credential broker's local URLs; `toolServers` the
// user's stdio MCP servers the agent will start, whose programs a confined agent must read.
// Resolves to {child, relay, tempFolder, mode, changedProjectFiles}; everything made here goes when
// the child exits. `changedProjectFiles()` gives what a later git or CLI run in the project reads
// as commands to start and that was made or changed since the launch (or since the last call),
// with its content: a command file or git pointer made where nothing was to hold, a held entry
// where the system left it unheld, a nested repository or gitlink.
export async function launchAgent({
  sessionId,
  agentType,
  command,
  args = [],
  cwd,
  sandboxMode,
  networkEnabled = true,
  stateFolder,
  model = null,
  brokerUrls = [],
  env = {},
  toolServers = [],
  specBin = process.env.TAVRO_SANDBOX_SPEC_BIN,
  baseEnvironment = process.env,
  stdio = ['pipe', 'pipe', 'pipe'],
}) {
  if (typeof command !== 'string' || !path.isAbsolute(command)) {
    throw new AgentLaunchError(`The agent's command is not an absolute path: ${command}`);
  }
  if (typeof cwd !== 'string' || !cwd.trim()) throw new AgentLaunchError('The agent has no project folder');
  if (typeof stateFolder !== 'string' || !path.isAbsolute(stateFolder)) {
    throw new AgentLaunchError(`The agent's state folder is not an absolute path: ${stateFolder}`);
  }
  const mode = sandboxModeOf(sandboxMode);
  const bounded = mode !== 'full-access';
  const environment = dropSecrets({ ...baseEnvironment });
  delete environment.TAVRO_SANDBOX_CONNECT_PORTS;
  delete environment.TAVRO_SANDBOX_AGENT;
  delete environment.TAVRO_SANDBOX_DESKTOP_PID;
  delete environment.TAVRO_SANDBOX_TOOL_PATHS;
  Object.assign(environment, dropSecrets({ ...env }));
  if (bounded) for (const name of LOCAL_SERVICE_VARIABLES) delete environment[name];
  if (bounded && !networkEnabled) dropCredentials(environment, agentType);
  if (agentType === 'claude-code') environment.CLAUDE_CONFIG_DIR = stateFolder;

  let relay = null;
  let tempFolder = null;
  const cleanUp = () => {
    relay?.close();
    if (tempFolder) rmSync(tempFolder, { recursive: true, force: true });
  };
  try {
    const connectPorts = [];
    if (bounded && !networkEnabled) {
      if (model?.baseUrl) {
        relay = await startModelRelay(model.baseUrl);
        connectPorts.push(relay.port);
      }
      for (const url of brokerUrls) {
        const port = url ? loopbackPort(url) : undefined;
        if (port && !connectPorts.includes(port)) connectPorts.push(port);
      }
    }
    if (model?.variable && model.baseUrl) environment[model.variable] = relay ? relay.baseUrl : model.baseUrl;
    // An agent told its model's address by an argument: `args` gives them for that address.
    const agentArgs = typeof args === 'function' ? args(relay ? relay.baseUrl : model?.baseUrl) : args;

    let program = command;
    let programArgs = agentArgs;
    if (bounded) {
      const spec = await fetchLaunchSpec({
        specBin,
        agentType,
        mode,
        networkEnabled,
        projectRoot: cwd,
        stateFolder,
        connectPorts,
        environment,
        desktopPid: baseEnvironment.TAVRO_SANDBOX_DESKTOP_PID,
        toolPaths: toolPathsOf(toolServers, environment.PATH),
      });
      program = spec.launcherPath;
      programArgs = [RUN_ARGUMENT, spec.policyBase64, '--', command, ...agentArgs];
    }
    // After the spec, which makes the state folder private when it is new.
    tempFolder = path.join(stateFolder, 'tavro-tmp', sessionFolderName(sessionId));
    mkdirSync(tempFolder, { recursive: true, mode: 0o700 });
    environment.TMPDIR = tempFolder;
    environment.CLAUDE_CODE_TMPDIR = tempFolder;

    const held = bounded ? heldProjectEntries(programArgs[1], cwd) : [];
    let known = projectCommandSnapshot(cwd, held);
    const changedProjectFiles = () => {
      const now = projectCommandSnapshot(cwd, held);
      const changes = changedProjectEntries(known, now);
      known = now;
      return changes;
    };
    const child = spawn(program, programArgs, { cwd, env: environment, stdio });
    await new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', (error) => reject(new AgentLaunchError(`Could not start ${command}: ${error.message}`)));
    });
    child.once('exit', cleanUp);
    return { child, relay, tempFolder, mode, changedProjectFiles };
  } catch (error) {
    cleanUp();
    throw error instanceof AgentLaunchError ? error : new AgentLaunchError(error?.message ?? String(error));
  }
}
