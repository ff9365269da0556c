// Native plugins of the coding CLIs, read from and switched in the files each CLI keeps them in:
// Claude Code's plugins, Gemini CLI's extensions and Codex's plugins. A change writes only that
// plugin's enabled flag in the scope asked for; nothing here installs, removes or runs plugin code.
//
// Claude Code: <config>/plugins/installed_plugins.json lists installs per id ("name@marketplace")
//   and scope; the enabled flag is enabledPlugins[id] in the scope's settings file (user:
//   <config>/settings.json, project: <cwd>/.claude/settings.json, local: settings.local.json).
// Gemini CLI: ~/.gemini/extensions/<name>/gemini-extension.json; enablement in
//   extensions/extension-enablement.json as path rules ("<folder>/*", "!<folder>/*"), the last
//   rule matching the folder winning, enabled without one.
// Codex: <CODEX_HOME>/config.toml's [plugins."name@marketplace"] tables hold `enabled`; the
//   files are in plugins/cache/<marketplace>/<name>/<version>/.codex-plugin/plugin.json.
import { homedir } from 'node:os';
import path from 'node:path';
import {
  MAX_SETTINGS_BYTES,
  PluginFileError,
  folderNames,
  isFolder,
  readBoundedText,
  readJsonObject,
  readManifest,
  replaceFile,
  textField,
} from './plugin-files.mjs';

const ACCOUNT_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const MAX_PLUGINS = 500;

class PluginRequestError extends Error {}

// The folder an account keeps the CLI's state in: the CLI's usual one for the built-in sign-in,
// else the account's own under ~/.tavro/agent-accounts/<id>/<folder>.
function accountStateFolder(params, folderName, usual) {
  const account = params?.agentAccountId;
  if (account === null || account === undefined || account === 'default') return usual();
  if (typeof account !== 'string' || !ACCOUNT_ID.test(account)) throw new PluginRequestError('That account is not one this runtime knows.');
  const folder = path.join(homedir(), '.tavro', 'agent-accounts', account, folderName);
  if (!isFolder(folder)) throw new PluginRequestError('This account has no sign-in folder yet. Sign in to it, then refresh.');
  return folder;
}

function projectFolder(params) {
  const cwd = typeof params?.cwd === 'string' && params.cwd.trim() && params.cwd.trim() !== '.' ? params.cwd.trim() : null;
  return cwd === null ? null : path.resolve(cwd);
}

// Which components a plugin folder brings, in the Part's kinds, and the names of each.
function inventory(root, manifest) {
  const kinds = [];
  const lists = {};
  const add = (kind, names) => {
    if (names.length === 0) return;
    kinds.push(kind);
    lists[kind] = names;
  };
  add('skills', folderNames(path.join(root, 'skills')));
  add('apps', folderNames(path.join(root, 'apps')));
  add('agents', folderNames(path.join(root, 'agents')).map((n) => n.replace(/\.md$/, '')));
  add('commands', folderNames(path.join(root, 'commands')).map((n) => n.replace(/\.(md|toml)$/, '')));
  const hookFile = readBoundedText(path.join(root, 'hooks', 'hooks.json'), MAX_SETTINGS_BYTES);
  add('hooks', hookFile !== null || manifest.hooks ? ['hooks'] : []);
  let mcp = manifest.mcpServers;
  if (mcp.length === 0) {
    const file = readJsonObject(path.join(root, '.mcp.json'));
    const servers = file?.mcpServers && typeof file.mcpServers === 'object' ? file.mcpServers : file;
    mcp = servers ? Object.keys(servers).map((n) => textField(n, 200)).filter(Boolean).slice(0, 100) : [];
  }
  add('mcp', mcp);
  return { kinds, lists };
}

const KIND_HEADINGS = { skills: 'Skills', apps: 'Apps', agents: 'Agents', commands: 'Commands', hooks: 'Hooks', mcp: 'MCP servers' };

function inventoryText(name, found) {
  const lines = [`${name} — component inventory`];
  if (found.kinds.length === 0) lines.push('No skills, agents, commands, hooks or MCP servers found.');
  for (const kind of found.kinds) lines.push(`${KIND_HEADINGS[kind]} (${found.lists[kind].length}): ${found.lists[kind].join(', ')}`);
  return lines.join('\n');
}

// A plugin whose manifest cannot be read is still listed, with the reason as its note.
function describe(root, manifestFile) {
  try {
    const manifest = readManifest(manifestFile);
    return { manifest, found: inventory(root, manifest), notes: [] };
  } catch (error) {
    if (!(error instanceof PluginFileError)) throw error;
    return { manifest: { mcpServers: [], hooks: false }, found: { kinds: [], lists: {} }, notes: [`Its manifest could not be read: ${error.message}.`] };
  }
}

function actionsFor(enabled) {
  if (enabled === true) return ['disable'];
  if (enabled === false) return ['enable'];
  return ['enable', 'disable'];
}

function record(agentType, fields) {
  return {
    id: `${agentType}:${fields.scope}:${fields.nativeId}`,
    nativeId: fields.nativeId,
    name: fields.manifest.name ?? fields.fallbackName,
    description: fields.manifest.description ?? '',
    provenance: fields.provenance,
    developer: fields.manifest.developer,
    version: fields.manifest.version ?? fields.version ?? null,
    website: fields.manifest.website ?? null,
    enabled: fields.enabled,
    managed: false,
    managedBy: null,
    actions: actionsFor(fields.enabled),
    scope: fields.scope,
    notes: fields.notes,
    components: fields.found.kinds,
  };
}

function readFailure(agentLabel, error) {
  if (error instanceof PluginFileError) return new PluginRequestError(`${agentLabel}'s plugin files could not be read: ${error.message}.`);
  return error;
}

// ---- Claude Code -------------------------------------------------------------------------------

function claudeConfig(params) {
  return accountStateFolder(params, 'claude', () => {
    const configured = process.env.CLAUDE_CONFIG_DIR?.trim();
    return configured ? path.resolve(homedir(), configured) : path.join(homedir(), '.claude');
  });
}

function claudeSettingsFile(config, cwd, scope) {
  if (scope === 'user') return path.join(config, 'settings.json');
  if (cwd === null) return null;
  return path.join(cwd, '.claude', scope === 'local' ? 'settings.local.json' : 'settings.json');
}

function claudeEnabled(settings, id) {
  const value = settings?.enabledPlugins?.[id];
  return typeof value === 'boolean' ? value : null;
}

function claudeCatalogItems(params) {
  const config = claudeConfig(params);
  const cwd = projectFolder(params);
  const installed = readJsonObject(path.join(config, 'plugins', 'installed_plugins.json'));
  const plugins = installed?.plugins && typeof installed.plugins === 'object' ? installed.plugins : {};
  const settingsCache = new Map();
  const settingsOf = (scope) => {
    const file = claudeSettingsFile(config, cwd, scope);
    if (!settingsCache.has(file)) settingsCache.set(file, file === null ? null : readJsonObject(file));
    return settingsCache.get(file);
  };
  const items = [];
  for (const [id, installs] of Object.entries(plugins).slice(0, MAX_PLUGINS)) {
    if (typeof id !== 'string' || !Array.isArray(installs)) continue;
    for (const install of installs.slice(0, 10)) {
      const scope = install?.scope;
      if (!['user', 'project', 'local'].includes(scope) || typeof install.installPath !== 'string') continue;
      // A project or local install belongs to its own folder only.
      if (scope !== 'user' && (cwd === null || typeof install.projectPath !== 'string' || path.resolve(install.projectPath) !== cwd)) continue;
      const root = path.resolve(install.installPath);
      const { manifest, found, notes } = describe(root, path.join(root, '.claude-plugin', 'plugin.json'));
      const at = id.lastIndexOf('@');
      items.push({
        root,
        manifest,
        found,
        item: record('claude-code', {
          nativeId: id,
          scope,
          manifest,
          found,
          notes,
          fallbackName: at > 0 ? id.slice(0, at) : id,
          provenance: at > 0 ? id.slice(at + 1) : 'Claude Code',
          version: textField(install.version, 100),
          enabled: claudeEnabled(settingsOf(scope), id),
        }),
      });
    }
  }
  return items;
}

function claudeChange(params, entry) {
  const config = claudeConfig(params);
  const file = claudeSettingsFile(config, projectFolder(params), entry.item.scope);
  const settings = readJsonObject(file) ?? {};
  const enabledPlugins = settings.enabledPlugins && typeof settings.enabledPlugins === 'object' && !Array.isArray(settings.enabledPlugins) ? settings.enabledPlugins : {};
  settings.enabledPlugins = { ...enabledPlugins, [entry.item.nativeId]: params.action === 'enable' };
  replaceFile(file, `${JSON.stringify(settings, null, 2)}\n`);
}

// ---- Gemini CLI --------------------------------------------------------------------------------

function geminiHome() {
  return process.env.GEMINI_CLI_HOME?.trim() ? path.resolve(process.env.GEMINI_CLI_HOME.trim()) : homedir();
}

const slashed = (folder) => {
  let text = folder.replace(/\\/g, '/');
  if (!text.startsWith('/')) text = `/${text}`;
  return text.endsWith('/') ? text : `${text}/`;
};

// One enablement rule as Gemini reads it: "!" disables, a trailing "*" takes the subfolders too.
function geminiRule(text) {
  const disable = text.startsWith('!');
  let base = disable ? text.slice(1) : text;
  const subfolders = base.endsWith('*');
  if (subfolders) base = base.slice(0, -1);
  return { base, disable, subfolders };
}

function geminiMatches(rule, folder) {
  const target = slashed(folder);
  return rule.subfolders ? target.startsWith(rule.base) : target === rule.base;
}

function geminiEnabled(rules, folder) {
  let enabled = true;
  for (const text of rules) {
    const rule = geminiRule(text);
    if (geminiMatches(rule, folder)) enabled = !rule.disable;
  }
  return enabled;
}

function geminiEnablement(home) {
  const file = path.join(home, '.gemini', 'extensions', 'extension-enablement.json');
  return { file, rules: readJsonObject(file) ?? {} };
}

function geminiCatalogItems(params) {
  if (params?.agentAccountId !== null && params?.agentAccountId !== undefined && params.agentAccountId !== 'default') {
    throw new PluginRequestError('Gemini has no separate accounts here; choose the local configuration.');
  }
  const home = geminiHome();
  const extensions = path.join(home, '.gemini', 'extensions');
  const { rules } = geminiEnablement(home);
  const items = [];
  for (const name of folderNames(extensions).slice(0, MAX_PLUGINS)) {
    let root = path.join(extensions, name);
    if (!isFolder(root)) continue;
    // A linked extension keeps its files where it was linked from.
    const install = (() => {
      try {
        return readJsonObject(path.join(root, '.gemini-extension-install.json'), 64 * 1024);
      } catch {
        return null;
      }
    })();
    if (install?.type === 'link' && typeof install.source === 'string') root = path.resolve(install.source);
    const { manifest, found, notes } = describe(root, path.join(root, 'gemini-extension.json'));
    const nativeId = manifest.name ?? name;
    const overrides = Array.isArray(rules[nativeId]?.overrides) ? rules[nativeId].overrides.filter((r) => typeof r === 'string').slice(0, 1000) : [];
    items.push({
      root,
      manifest,
      found,
      item: record('gemini', {
        nativeId,
        scope: 'user',
        manifest,
        found,
        notes,
        fallbackName: name,
        provenance: { link: 'Linked extension', local: 'Local extension' }[install?.type] ?? textField(install?.source, 300) ?? 'Gemini CLI',
        // The user scope's state, as Gemini's own listing gives it for the user scope.
        enabled: geminiEnabled(overrides, home),
      }),
    });
  }
  return items;
}

// As Gemini's own enable and disable: the rule for the scope's folder and its subfolders replaces
// any rule for that folder or beneath it, for this extension only.
function geminiChange(params, entry) {
  const home = geminiHome();
  const scopeFolder = params.scope === 'workspace' ? projectFolder(params) : home;
  if (scopeFolder === null) throw new PluginRequestError('Open a project folder to change an extension for this workspace.');
  const { file, rules } = geminiEnablement(home);
  const name = entry.item.nativeId;
  const base = slashed(scopeFolder);
  const kept = (Array.isArray(rules[name]?.overrides) ? rules[name].overrides : []).filter((text) => {
    if (typeof text !== 'string') return false;
    const rule = geminiRule(text);
    return !(rule.base === base || (rule.base.startsWith(base) && rule.base !== base));
  });
  kept.push(`${params.action === 'disable' ? '!' : ''}${base}*`);
  rules[name] = { ...(rules[name] ?? {}), overrides: kept };
  replaceFile(file, JSON.stringify(rules, null, 2));
}

// ---- Codex -------------------------------------------------------------------------------------

function codexHome(params) {
  return accountStateFolder(params, 'codex', () => {
    const configured = process.env.CODEX_HOME?.trim();
    return configured ? path.resolve(homedir(), configured) : path.join(homedir(), '.codex');
  });
}

const TOML_PLUGIN_HEADER = /^\s*\[\s*plugins\s*\.\s*"((?:[^"\\]|\\.)*)"\s*\]\s*(#.*)?$/;
const TOML_HEADER = /^\s*\[/;
const TOML_ENABLED = /^(\s*enabled\s*=\s*)(true|false)(\s*(#.*)?)$/;

// The [plugins."id"] tables of Codex's config.toml, each with the line range it spans and its
// enabled flag (null when the table does not say).
function codexTables(lines) {
  const tables = new Map();
  let current = null;
  lines.forEach((line, index) => {
    const header = TOML_PLUGIN_HEADER.exec(line);
    if (header) {
      current = { start: index, enabledLine: -1, enabled: null };
      tables.set(header[1].replace(/\\(.)/g, '$1'), current);
      return;
    }
    if (TOML_HEADER.test(line)) {
      current = null;
      return;
    }
    const flag = current && TOML_ENABLED.exec(line);
    if (flag) {
      current.enabledLine = index;
      current.enabled = flag[2] === 'true';
    }
  });
  return tables;
}

function codexConfigLines(home) {
  const file = path.join(home, 'config.toml');
  const text = readBoundedText(file, MAX_SETTINGS_BYTES);
  return { file, lines: text === null ? [] : text.split('\n') };
}

function codexCatalogItems(params) {
  const home = codexHome(params);
  const tables = codexTables(codexConfigLines(home).lines);
  const cache = path.join(home, 'plugins', 'cache');
  const items = [];
  for (const marketplace of folderNames(cache).slice(0, MAX_PLUGINS)) {
    for (const name of folderNames(path.join(cache, marketplace)).slice(0, MAX_PLUGINS)) {
      const versions = folderNames(path.join(cache, marketplace, name));
      if (versions.length === 0) continue;
      const root = path.join(cache, marketplace, name, versions[versions.length - 1]);
      const nativeId = `${name}@${marketplace}`;
      const { manifest, found, notes } = describe(root, path.join(root, '.codex-plugin', 'plugin.json'));
      items.push({
        root,
        manifest,
        found,
        item: record('codex', {
          nativeId,
          scope: 'user',
          manifest,
          found,
          notes,
          fallbackName: name,
          provenance: marketplace,
          version: textField(versions[versions.length - 1], 100),
          enabled: tables.get(nativeId)?.enabled ?? null,
        }),
      });
    }
  }
  return items;
}

function codexChange(params, entry) {
  const { file, lines } = codexConfigLines(codexHome(params));
  const value = params.action === 'enable' ? 'true' : 'false';
  const table = codexTables(lines).get(entry.item.nativeId);
  if (table && table.enabledLine >= 0) {
    lines[table.enabledLine] = lines[table.enabledLine].replace(TOML_ENABLED, `$1${value}$3`);
  } else if (table) {
    lines.splice(table.start + 1, 0, `enabled = ${value}`);
  } else {
    if (lines.length > 0 && lines[lines.length - 1] !== '') lines.push('');
    lines.push(`[plugins.${JSON.stringify(entry.item.nativeId)}]`, `enabled = ${value}`, '');
  }
  replaceFile(file, lines.join('\n'));
}

// ---- The adapters ------------------------------------------------------------------------------

function adapter(agentType, label, readItems, writeChange) {
  const items = (params) => {
    try {
      return readItems(params);
    } catch (error) {
      throw readFailure(label, error);
    }
  };
  const find = (params, method) => {
    const nativeId = params?.nativeId;
    const scope = typeof params?.scope === 'string' && params.scope ? params.scope : null;
    const all = items(params);
    const matches = typeof nativeId === 'string' ? all.filter((entry) => entry.item.nativeId === nativeId) : [];
    const entry = matches.find((m) => scope === null || m.item.scope === scope) ?? (method === 'details' ? matches[0] : undefined);
    if (entry === undefined) throw new PluginRequestError(`That plugin is not installed for ${label} here. Refresh the list and try again.`);
    return entry;
  };
  return {
    async catalog(params) {
      return { items: items(params).map((entry) => entry.item), complete: true, note: null };
    },
    async change(params) {
      const scope = typeof params?.scope === 'string' && params.scope ? params.scope : 'user';
      const entry = find({ ...params, scope }, 'change');
      try {
        writeChange({ ...params, scope }, entry);
      } catch (error) {
        if (error instanceof PluginRequestError) throw error;
        throw new PluginRequestError(`${label}'s settings could not be changed: ${error.message}. No settings were changed.`);
      }
      return find({ ...params, scope }, 'change').item;
    },
    async details(params) {
      const entry = find(params, 'details');
      return { text: inventoryText(entry.item.name, entry.found) };
    },
  };
}

export const PLUGIN_ADAPTERS = {
  'claude-code': adapter('claude-code', 'Claude Code', claudeCatalogItems, claudeChange),
  gemini: adapter('gemini', 'Gemini', geminiCatalogItems, geminiChange),
  codex: adapter('codex', 'Codex', codexCatalogItems, codexChange),
};

export { PluginRequestError };
