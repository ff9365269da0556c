// An added agent account's own folder (made, deleted), signing an account out and opening its
// sign-in. The folders are the identity reader's (account-identity.mjs); nothing here leaves the
// accounts root, and a link found in the way is refused, never followed.
//
// Signing out does to the sign-in files what each CLI's own sign-out does, without running the
// CLI: an agent signed in under the account can write its folder (settings with hooks or a key
// helper), and nothing it writes is run from here. `claude auth logout` deletes
// <state>/.credentials.json and takes oauthAccount and primaryApiKey out of its .claude.json;
// `codex logout` deletes <state>/auth.json; Gemini CLI's sign-out removes its tokens file and
// moves the active Google account to the old ones. A link in place of any of them is refused.
// Signing in opens the CLI's own sign-in in a terminal window, since it asks for a browser and,
// for some, a pasted code.
import { spawn } from 'node:child_process';
import { accessSync, constants, lstatSync, mkdirSync, realpathSync, rmSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { ACCOUNT_ID, IdentityFileError, accountAgent, accountIdentity, accountsRoot, geminiSignInFiles, readAccountJson, resolveAccount } from './account-identity.mjs';
import { findCliProgram } from './cli-tools.mjs';
import { replaceFile } from './plugin-files.mjs';

// The runtime's own error class: its texts reach the page unchanged.
let AccountError = Error;

// The variable that gives each CLI the account's folder.
const FOLDER_VARIABLE = { 'claude-code': 'CLAUDE_CONFIG_DIR', codex: 'CODEX_HOME', gemini: 'GEMINI_CLI_HOME' };
const SIGN_IN_ARGS = { 'claude-code': ['auth', 'login'], codex: ['login'], gemini: [] };

// Terminal programs and how each is told the command to run, in the order they are tried.
const TERMINALS = [
  ['x-terminal-emulator', ['-e']],
  ['gnome-terminal', ['--']],
  ['konsole', ['-e']],
  ['xfce4-terminal', ['-x']],
  ['xterm', ['-e']],
];

function refuse(text, detail) {
  if (detail) console.error(`agent accounts: ${detail}`);
  return new AccountError(text);
}

function agentOf(params, refusal) {
  const agent = accountAgent(params?.agentType);
  if (agent === undefined) throw refuse(refusal, `no accounts for agent ${JSON.stringify(params?.agentType)?.slice(0, 100)}`);
  return agent;
}

function plainId(params) {
  const id = params?.agentAccountId;
  if (typeof id !== 'string' || id === 'default' || !ACCOUNT_ID.test(id) || id === '.' || id === '..') {
    throw refuse('That account is not one this runtime knows.', `refused account id ${JSON.stringify(id)?.slice(0, 200)}`);
  }
  return id;
}

// A folder of the accounts tree: made when missing (private), refused when it is anything else
// than a real folder, a link to one included.
function realFolder(folder, make) {
  let info;
  try {
    info = lstatSync(folder);
  } catch (error) {
    if (error?.code !== 'ENOENT' || !make) throw error;
    mkdirSync(folder, { mode: 0o700 });
    info = lstatSync(folder);
  }
  if (info.isSymbolicLink() || !info.isDirectory()) throw new IdentityFileError(`${folder} is not a folder of its own`);
}

const inside = (file, root) => {
  const relative = path.relative(root, file);
  return relative !== '' && !relative.startsWith('..') && !path.isAbsolute(relative);
};

export function ensureAccountHome(params) {
  const agent = agentOf(params, 'Account folders can be made only for Claude Code, Codex and Antigravity accounts.');
  const id = plainId(params);
  const root = accountsRoot();
  const account = path.join(root, id);
  const folder = path.join(account, agent.folderName);
  try {
    mkdirSync(path.dirname(root), { recursive: true, mode: 0o700 });
    realFolder(root, true);
    realFolder(account, true);
    realFolder(folder, true);
    if (!inside(realpathSync(folder), realpathSync(root))) throw new IdentityFileError(`${folder} resolves outside ${root}`);
  } catch (error) {
    throw refuse(`The folder for this ${agent.label} account could not be made. Check that ${root} is a folder you can write to, then try again.`, `ensure ${folder}: ${error?.message ?? error}`);
  }
  return { homeDir: folder };
}

export function removeAccountHome(params) {
  const id = plainId(params);
  const root = accountsRoot();
  const account = path.join(root, id);
  try {
    try {
      lstatSync(account);
    } catch (error) {
      if (error?.code === 'ENOENT' || error?.code === 'ENOTDIR') return { removed: false };
      throw error;
    }
    realFolder(root, false);
    realFolder(account, false);
    if (!inside(realpathSync(account), realpathSync(root))) throw new IdentityFileError(`${account} resolves outside ${root}`);
    // rm takes a link found inside away as a link: what it points to is left alone.
    rmSync(account, { recursive: true, force: true, maxRetries: 2 });
  } catch (error) {
    throw refuse('The folder of this account could not be deleted. Check that it is not in use, then remove the account again.', `remove ${account}: ${error?.message ?? error}`);
  }
  return { removed: true };
}

// What the CLI is given: the runtime's own environment (already without our secrets) with the
// account's folder, for an added account.
function cliEnvironment(agentType, where) {
  const environment = { ...process.env };
  if (where.own) environment[FOLDER_VARIABLE[agentType]] = agentType === 'gemini' ? where.geminiHome : where.homeDir;
  return environment;
}

function pinnedCli(agentType, agent, doing) {
  const program = findCliProgram(agentType, process.env);
  if (!program) throw refuse(`${agent.label} is not installed yet, so Tavro could not ${doing}. Start a ${agent.label} thread once to install it, then try again.`, `no ${agentType} program found`);
  return program;
}

// A sign-in file that is there as a regular file of its own (true), not there (false); a link or
// anything else in its place is refused, so nothing outside the folder is deleted or rewritten.
function ownFile(file) {
  let info;
  try {
    info = lstatSync(file);
  } catch (error) {
    if (error?.code === 'ENOENT' || error?.code === 'ENOTDIR') return false;
    throw error;
  }
  if (!info.isFile()) throw new IdentityFileError(`${file} is not a regular file of its own`);
  return true;
}

// Claude Code's sign-out: the credentials file deleted, the account and key taken out of the state
// file with every other key left as it was. Both are checked before either is changed.
const CLAUDE_SIGN_IN_KEYS = ['oauthAccount', 'primaryApiKey'];
function clearClaudeSignIn(where) {
  const credentials = path.join(where.homeDir, '.credentials.json');
  const hasCredentials = ownFile(credentials);
  const state = ownFile(where.stateFile) ? readAccountJson(where, where.stateFile) : null;
  if (hasCredentials) rmSync(credentials);
  if (state === null || !CLAUDE_SIGN_IN_KEYS.some((key) => Object.hasOwn(state, key))) return;
  for (const key of CLAUDE_SIGN_IN_KEYS) delete state[key];
  replaceFile(where.stateFile, JSON.stringify(state, null, 2));
}

// Codex's sign-out: its one credentials file deleted.
function clearCodexSignIn(where) {
  const auth = path.join(where.homeDir, 'auth.json');
  if (ownFile(auth)) rmSync(auth);
}

// Gemini CLI's sign-out, on the same two files its reader reads: nothing else is touched.
function clearGeminiSignIn(where) {
  const files = geminiSignInFiles(where);
  const accounts = readAccountJson(where, files.accounts);
  rmSync(files.credentials, { force: true });
  if (accounts === null) return;
  const old = Array.isArray(accounts.old) ? accounts.old.filter((entry) => typeof entry === 'string') : [];
  if (typeof accounts.active === 'string' && !old.includes(accounts.active)) old.push(accounts.active);
  // Written over the link's place when it was one: the reader above refused any leading out.
  replaceFile(realpathSync(files.accounts), `${JSON.stringify({ active: null, old }, null, 2)}`);
}

const folderMissing = (folder) => {
  try {
    lstatSync(folder);
    return false;
  } catch {
    return true;
  }
};

export async function signAccountOut(params) {
  const agentType = params?.agentType;
  const agent = agentOf(params, 'Sign-out works only for Claude Code, Codex and Antigravity accounts.');
  const where = resolveAccount(params);
  const failed = `${agent.label} could not sign this account out. Try again, or sign out in a terminal.`;
  // An account whose folder was never made has no sign-in to end.
  if (where.own && folderMissing(where.homeDir)) return accountIdentity(params);
  const clear = { 'claude-code': clearClaudeSignIn, codex: clearCodexSignIn, gemini: clearGeminiSignIn }[agentType];
  try {
    // An added account's folder must be a real one inside the accounts tree.
    if (where.own) {
      realFolder(accountsRoot(), false);
      realFolder(path.dirname(where.homeDir), false);
      realFolder(where.homeDir, false);
    }
    clear(where);
  } catch (error) {
    throw refuse(failed, `${agentType} sign-out in ${where.homeDir}: ${error?.message ?? error}`);
  }
  const identity = accountIdentity(params);
  if (identity.loggedIn) throw refuse(failed, `${agentType} in ${where.homeDir} still reports a sign-in after signing out`);
  return identity;
}

function findTerminal() {
  for (const [name, prefix] of TERMINALS) {
    for (const entry of String(process.env.PATH ?? '').split(':')) {
      if (!path.isAbsolute(entry)) continue;
      const candidate = path.join(entry, name);
      try {
        accessSync(candidate, constants.X_OK);
        return { program: candidate, prefix };
      } catch {
        // Not here.
      }
    }
  }
  return null;
}

export async function launchLogin(params) {
  const agentType = params?.agentType;
  const agent = agentOf(params, 'Tavro can open the sign-in only for Claude Code, Codex and Antigravity.');
  const where = resolveAccount(params);
  if (where.own) ensureAccountHome(params);
  const program = pinnedCli(agentType, agent, 'open its sign-in');
  const terminal = findTerminal();
  if (!terminal) throw refuse(`Tavro found no terminal program to open the ${agent.label} sign-in in. Install a terminal such as xterm, then try again.`, 'no terminal program on PATH');
  const child = spawn(terminal.program, [...terminal.prefix, program, ...SIGN_IN_ARGS[agentType]], {
    cwd: where.own ? where.homeDir : homedir(),
    env: cliEnvironment(agentType, where),
    stdio: 'ignore',
    detached: true,
  });
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', (error) => reject(refuse(`The ${agent.label} sign-in could not be opened. Try again.`, `${terminal.program}: ${error.message}`)));
  });
  child.unref();
  return { launched: true, homeDir: where.homeDir };
}

export function accountHomeMethods(errorClass) {
  AccountError = errorClass;
  return {
    async provider_agent_account_ensure_home(params) {
      return ensureAccountHome(params);
    },
    async provider_agent_account_remove_home(params) {
      return removeAccountHome(params);
    },
    provider_agent_account_sign_out: signAccountOut,
    provider_launch_login: launchLogin,
  };
}
