// The settings screens' runtime methods: the permission catalog per CLI, the plugin catalogs, plugin changes and
// details, and LM Studio's connection test and server start and stop. Each answers only where
// the agent's own interface offers it; otherwise it fails with a text naming method and agent.
//
// Plugins: an agent whose CLI manages native plugins has an adapter ({catalog, change, details},
// plugin-adapters.mjs) that reads and switches them in the account's own folder; another may be
// added with registerPluginAdapter(agentType, adapter).
import { execFile } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { PLUGIN_ADAPTERS, PluginRequestError } from './plugin-adapters.mjs';

// The runtime's own error class: its texts reach the page unchanged.
let SettingsMethodError = Error;

const LMSTUDIO_DEFAULT_BASE_URL = 'http://localhost:1234';
const LOOPBACK_HOSTS = new Set(['localhost', 'localhost.', '127.0.0.1', '::1', '[::1]']);
const pluginAdapters = new Map(Object.entries(PLUGIN_ADAPTERS));
// Agents with plugins of their own that this runtime cannot read, and why.
const NO_PLUGIN_READER = {
  grok: 'has no plugin reader here: the Grok plugin files are not read yet',
};

export function registerPluginAdapter(agentType, adapter) {
  pluginAdapters.set(agentType, adapter);
}

function refuse(method, agent, why) {
  return new SettingsMethodError(`${method}: agent ${agent ?? '(none)'} ${why}`);
}

function lmStudioUrl(params) {
  const given = typeof params?.baseUrl === 'string' ? params.baseUrl.trim() : '';
  let url;
  try {
    url = new URL(given || LMSTUDIO_DEFAULT_BASE_URL);
  } catch {
    throw new SettingsMethodError(`Not a valid LM Studio address: ${given}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new SettingsMethodError(`Not a valid LM Studio address: ${given}`);
  return url;
}

const isLoopback = (url) => LOOPBACK_HOSTS.has(url.hostname.toLowerCase());
const apiRoot = (url) => url.href.replace(/\/+$/, '').replace(/\/v1$/, '');

async function testConnection(params) {
  const url = lmStudioUrl(params);
  const headers = {};
  if (typeof params?.apiKey === 'string' && params.apiKey !== '') headers.authorization = `Bearer ${params.apiKey}`;
  let reply;
  try {
    reply = await fetch(`${apiRoot(url)}/v1/models`, { headers, redirect: 'manual', signal: AbortSignal.timeout(15_000) });
  } catch (error) {
    // The detail goes to the log; the user is told what to check.
    console.error(`lmstudio connection test: ${url.origin}: ${error?.cause?.message ?? error?.message ?? error}`);
    return { ok: false, message: `Could not reach LM Studio at ${url.origin}. Check that its server is running and the address is right, then test again.` };
  }
  if (reply.status === 401 || reply.status === 403) {
    console.error(`lmstudio connection test: ${url.origin} answered ${reply.status}`);
    return { ok: false, message: 'LM Studio refused the API key. Check the key, or clear it if the server needs none, then test again.' };
  }
  if (!reply.ok) {
    console.error(`lmstudio connection test: ${url.origin} answered ${reply.status}`);
    return { ok: false, message: 'LM Studio could not list its models. Check that its server is running and a model is available, then test again.' };
  }
  let models = [];
  try {
    const body = await reply.json();
    models = Array.isArray(body?.data) ? body.data.filter((m) => typeof m?.id === 'string') : [];
  } catch {
    return { ok: false, message: 'LM Studio answered with something that is not a model list.' };
  }
  return { ok: true, message: `Connected to LM Studio: ${models.length} ${models.length === 1 ? 'model' : 'models'} available.` };
}

// LM Studio's own command line, "lms", controls its server. Found on the children's PATH only.
function findLms() {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    if (!folder) continue;
    const candidate = join(folder, 'lms');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // Not here.
    }
  }
  return null;
}

function runLms(method, argv, timeoutMs) {
  const lms = findLms();
  if (lms === null) throw refuse(method, 'lmstudio', "offers no server control here: LM Studio's lms command is not installed");
  return new Promise((resolve, reject) => {
    execFile(lms, argv, { timeout: timeoutMs, windowsHide: true }, (error, _stdout, stderr) => {
      if (error) reject(new SettingsMethodError(`lms ${argv.join(' ')} failed: ${String(stderr || error.message).trim()}`));
      else resolve({});
    });
  });
}

function localServer(method, params) {
  const url = lmStudioUrl(params);
  if (!isLoopback(url)) throw new SettingsMethodError(`${method}: only a server on this computer (a localhost address) can be started or stopped`);
  return url;
}

function pluginAdapter(method, params) {
  const agent = params?.runtimeId;
  const adapter = typeof agent === 'string' ? pluginAdapters.get(agent) : undefined;
  if (adapter === undefined) throw refuse(method, agent, NO_PLUGIN_READER[agent] ?? 'is not offered by this runtime');
  return adapter;
}

// Each CLI's approval modes, the ids its sessions report as modes.availableModes (Gemini's as its
// ACP server names them), and the mode a session started under the user's agent settings takes.
const PERMISSION_CATALOGS = {
  'claude-code': {
    modes: [
      { modeId: 'default', name: 'Ask before each change', description: 'Asks before edits and commands.' },
      { modeId: 'acceptEdits', name: 'Accept edits', description: 'File edits go through; commands still ask.' },
      { modeId: 'plan', name: 'Plan', description: 'Reads and plans; changes nothing.' },
      { modeId: 'bypassPermissions', name: 'Bypass permissions', description: 'Runs every tool without asking.' },
      { modeId: 'dontAsk', name: "Don't ask", description: 'Refuses every tool not allowed in advance instead of asking.' },
      { modeId: 'auto', name: 'Auto', description: 'Claude Code decides which tools need approval.' },
    ],
    defaultFor: ({ approvalPolicy, sandboxMode }) => (sandboxMode === 'read-only' ? 'plan' : approvalPolicy === 'never' ? 'bypassPermissions' : 'default'),
  },
  codex: {
    modes: [
      { modeId: 'untrusted', name: 'Untrusted', description: 'Asks before every command not known to be safe.' },
      { modeId: 'on-request', name: 'On Request', description: 'The model decides when to ask.' },
      { modeId: 'never', name: 'Never', description: 'Never asks; failures go back to the model.' },
    ],
    defaultFor: ({ approvalPolicy }) => (approvalPolicy === 'untrusted' || approvalPolicy === 'never' ? approvalPolicy : 'on-request'),
  },
  gemini: {
    modes: [
      { modeId: 'default', name: 'Default', description: 'Prompts for approval' },
      { modeId: 'autoEdit', name: 'Auto Edit', description: 'Auto-approves edit tools' },
      { modeId: 'yolo', name: 'YOLO', description: 'Auto-approves all tools' },
    ],
    defaultFor: ({ approvalPolicy }) => (approvalPolicy === 'never' ? 'yolo' : 'default'),
  },
};

// An adapter's refusal is a sentence for the user; anything else it throws is a fault of its own.
async function pluginCall(run) {
  try {
    return await run();
  } catch (error) {
    if (error instanceof PluginRequestError) throw new SettingsMethodError(error.message);
    throw error;
  }
}

export function settingsMethods(errorClass) {
  SettingsMethodError = errorClass;
  return methods;
}

const methods = {
  async provider_get_permission_catalog(params) {
    const agent = params?.agentType;
    if (agent === 'lmstudio') throw refuse('provider_get_permission_catalog', agent, 'runs no tools and has no approval modes');
    const catalog = typeof agent === 'string' && Object.hasOwn(PERMISSION_CATALOGS, agent) ? PERMISSION_CATALOGS[agent] : undefined;
    if (catalog === undefined) throw refuse('provider_get_permission_catalog', agent, 'is not offered by this runtime');
    const settings = {
      approvalPolicy: typeof params?.approvalPolicy === 'string' ? params.approvalPolicy : 'on-request',
      sandboxMode: typeof params?.sandboxMode === 'string' ? params.sandboxMode : 'workspace-write',
      networkEnabled: params?.networkEnabled !== false,
    };
    return { modes: catalog.modes.map((mode) => ({ ...mode })), defaultModeId: catalog.defaultFor(settings) };
  },
  async provider_plugin_catalog(params) {
    const adapter = pluginAdapter('provider_plugin_catalog', params);
    return pluginCall(() => adapter.catalog(params));
  },
  async provider_plugin_change(params) {
    const adapter = pluginAdapter('provider_plugin_change', params);
    if (params?.action !== 'enable' && params?.action !== 'disable') throw new SettingsMethodError('action must be "enable" or "disable"');
    if (typeof params?.nativeId !== 'string' || params.nativeId === '') throw new SettingsMethodError('nativeId must name a plugin');
    return pluginCall(() => adapter.change(params));
  },
  async provider_plugin_details(params) {
    const adapter = pluginAdapter('provider_plugin_details', params);
    return pluginCall(() => adapter.details(params));
  },
  provider_lmstudio_test_connection: testConnection,
  async provider_lmstudio_start_server(params) {
    const url = localServer('provider_lmstudio_start_server', params);
    const argv = ['server', 'start'];
    if (url.port) argv.push('--port', url.port);
    return runLms('provider_lmstudio_start_server', argv, 40_000);
  },
  async provider_lmstudio_stop_server(params) {
    localServer('provider_lmstudio_stop_server', params);
    return runLms('provider_lmstudio_stop_server', ['server', 'stop'], 25_000);
  },
};
