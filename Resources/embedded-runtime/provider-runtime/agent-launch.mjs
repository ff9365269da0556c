// Starting one coding agent's process. A bounded agent (read-only, workspace-write) runs under the
// app's Landlock launcher with the policy the app's spec mode builds for it; only full-access
// starts the agent directly. Either way the agent is our own child (the app's kill of our process
// group reaches it), its environment holds none of our secrets, and its temporary files go to a
// folder of its session inside its state folder, the one place outside the project it may write.
//
// With the network off the agent still needs its model: one loopback relay per session forwards
// to that agent's model API origin and nowhere else, and the policy opens the relay's port (and
// the credential broker's) for connecting; no other port opens.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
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
};
// What in a project the coding CLIs read as commands to start; the app holds those present
// read-only for a session that may write the project, and names one a session made.
export const PROJECT_COMMAND_FILES = ['.mcp.json', '.claude/settings.json', '.claude/settings.local.json', '.gemini/settings.json'];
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

// The project's command files that exist now, by their project-relative names.
export function presentProjectCommandFiles(projectRoot) {
  return PROJECT_COMMAND_FILES.filter((name) => existsSync(path.join(projectRoot, name)));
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

// The app's spec mode, run with the agent's state folder as CLAUDE_CONFIG_DIR and the ports to
// open; a failure refuses the launch with the spec's own message.
export function fetchLaunchSpec({ specBin, agentType, mode, networkEnabled, projectRoot, stateFolder, connectPorts, environment }) {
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
  const server = createServer((incoming, outgoing) => {
    const refuse = (status, message) => {
      if (!outgoing.headersSent) outgoing.writeHead(status, { 'content-type': 'application/json' });
      outgoing.end(JSON.stringify({ error: message }));
    };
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

// Starts one agent. `command` is the agent's absolute path; `stateFolder` its own state folder;
// `model` {baseUrl, variable}: where it would send model requests unconfined and the variable
// it reads that address from; `brokerUrls` the credential broker's local URLs.
// Resolves to {child, relay, tempFolder, mode, madeProjectFiles}; everything made here goes when the
// child exits. `madeProjectFiles()` names the project's command files that were not there at the
// launch and are now: made by the session, not held, and read by the next run.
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

    let program = command;
    let programArgs = args;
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
      });
      program = spec.launcherPath;
      programArgs = [RUN_ARGUMENT, spec.policyBase64, '--', command, ...args];
    }
    // After the spec, which makes the state folder private when it is new.
    tempFolder = path.join(stateFolder, 'tavro-tmp', sessionFolderName(sessionId));
    mkdirSync(tempFolder, { recursive: true, mode: 0o700 });
    environment.TMPDIR = tempFolder;
    environment.CLAUDE_CODE_TMPDIR = tempFolder;

    const presentAtLaunch = new Set(presentProjectCommandFiles(cwd));
    const madeProjectFiles = () => presentProjectCommandFiles(cwd).filter((name) => !presentAtLaunch.has(name));
    const child = spawn(program, programArgs, { cwd, env: environment, stdio });
    await new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', (error) => reject(new AgentLaunchError(`Could not start ${command}: ${error.message}`)));
    });
    child.once('exit', cleanUp);
    return { child, relay, tempFolder, mode, madeProjectFiles };
  } catch (error) {
    cleanUp();
    throw error instanceof AgentLaunchError ? error : new AgentLaunchError(error?.message ?? String(error));
  }
}
