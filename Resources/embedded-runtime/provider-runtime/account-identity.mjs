// Who an agent account is signed in as, read from the files the agent's own CLI writes at sign-in
// in that account's folder. Only the e-mail, the plan and whether a sign-in is there leave this
// module: tokens and keys are looked at, never passed on.
//
// Claude Code (<state> is CLAUDE_CONFIG_DIR, else ~/.claude): <state>/.credentials.json holds
//   claudeAiOauth {accessToken, scopes, subscriptionType}, a sign-in when the token is there and
//   its scopes hold "user:inference"; the account's e-mail is oauthAccount.emailAddress in
//   <state>/.claude.json when CLAUDE_CONFIG_DIR is set, else in ~/.claude.json, where
//   primaryApiKey is a sign-in with a key.
// Codex (<state> is CODEX_HOME, else ~/.codex): <state>/auth.json holds OPENAI_API_KEY, or
//   tokens {id_token, access_token, refresh_token}; the id token's claims name the e-mail (email,
//   else "https://api.openai.com/profile".email) and "https://api.openai.com/auth".chatgpt_plan_type.
// Gemini CLI (<home> is GEMINI_CLI_HOME, else ~): <home>/.gemini/oauth_creds.json holds the Google
//   tokens; <home>/.gemini/google_accounts.json's "active" is the e-mail. It keeps no plan.
//
// Every file is read as plugin-files.mjs reads: a regular file, opened without blocking, capped
// in size and JSON depth; one that resolves outside the account's folder is refused, so an
// account never reports another's sign-in through a link.
import { realpathSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { PluginFileError, parseBoundedJson, readBoundedText, textField } from './plugin-files.mjs';

const MAX_AUTH_BYTES = 256 * 1024;
const MAX_TOKEN_CHARS = 64 * 1024;
export const ACCOUNT_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const EMAIL = /^[^\s@]{1,200}@[^\s@]{1,200}$/;

// The runtime's own error class: its texts reach the page unchanged.
let IdentityError = Error;

export class IdentityFileError extends Error {}

const env = (name) => process.env[name]?.trim() || null;

// Each agent's folders: the CLI's usual ones for the built-in sign-in, else the account's own
// folder under ~/.tavro/agent-accounts/<id>/<folder>, given to the CLI as its state (Claude Code,
// Codex) or home (Gemini CLI) folder.
const AGENTS = {
  'claude-code': {
    label: 'Claude Code',
    folderName: 'claude',
    usual: () => {
      const home = homedir();
      const configured = env('CLAUDE_CONFIG_DIR');
      return configured
        ? { homeDir: path.resolve(home, configured), roots: [home, path.resolve(home, configured)], stateFile: path.join(path.resolve(home, configured), '.claude.json') }
        : { homeDir: path.join(home, '.claude'), roots: [home], stateFile: path.join(home, '.claude.json') };
    },
    own: (folder) => ({ homeDir: folder, roots: [folder], stateFile: path.join(folder, '.claude.json') }),
    read: readClaude,
  },
  codex: {
    label: 'Codex',
    folderName: 'codex',
    usual: () => {
      const home = homedir();
      const configured = env('CODEX_HOME');
      const folder = configured ? path.resolve(home, configured) : path.join(home, '.codex');
      return { homeDir: folder, roots: [home, folder] };
    },
    own: (folder) => ({ homeDir: folder, roots: [folder] }),
    read: readCodex,
  },
  gemini: {
    label: 'Antigravity',
    folderName: 'antigravity',
    usual: () => {
      const home = env('GEMINI_CLI_HOME') ? path.resolve(env('GEMINI_CLI_HOME')) : homedir();
      return { homeDir: path.join(home, '.gemini'), roots: [homedir(), home], geminiHome: home };
    },
    own: (folder) => ({ homeDir: folder, roots: [folder], geminiHome: folder }),
    read: readGemini,
  },
};

// Every added account's folders live under this one.
export const accountsRoot = (home = homedir()) => path.join(home, '.tavro', 'agent-accounts');

// The agent's label and folder name ({label, folderName}), or undefined for an agent without accounts.
export const accountAgent = (agentType) => (typeof agentType === 'string' && Object.hasOwn(AGENTS, agentType) ? AGENTS[agentType] : undefined);

// The agent's folders for the account: {agent, homeDir, roots, ...}; `own` tells an added account
// (its folder under accountsRoot) from the machine's sign-in.
export function resolveAccount(params, refusal = 'Sign-ins can be checked only for Claude Code, Codex and Antigravity.') {
  const agent = accountAgent(params?.agentType);
  if (agent === undefined) throw new IdentityError(refusal);
  const account = params?.agentAccountId;
  if (account === null || account === undefined || account === 'default') return { agent, own: false, ...agent.usual() };
  if (typeof account !== 'string' || !ACCOUNT_ID.test(account)) throw new IdentityError('That account is not one this runtime knows.');
  return { agent, own: true, accountId: account, ...agent.own(path.join(accountsRoot(), account, agent.folderName)) };
}

// The two files Gemini CLI keeps a sign-in in: the Google tokens and the record of the active account.
export const geminiSignInFiles = (where) => {
  const folder = path.join(where.geminiHome, '.gemini');
  return { credentials: path.join(folder, 'oauth_creds.json'), accounts: path.join(folder, 'google_accounts.json') };
};

const inside = (file, root) => {
  const relative = path.relative(root, file);
  return relative === '' || (!relative.startsWith('..') && !path.isAbsolute(relative));
};

function realRoot(root) {
  try {
    return realpathSync(root);
  } catch {
    return path.resolve(root);
  }
}

// A JSON object file of the account, or null when it is not there (a missing folder included).
export function readAccountJson(where, file) {
  let real;
  try {
    real = realpathSync(file);
  } catch (error) {
    if (error?.code === 'ENOENT' || error?.code === 'ENOTDIR') return null;
    throw new IdentityFileError(`${file} could not be resolved (${error?.code ?? error?.message})`);
  }
  if (!where.roots.some((root) => inside(real, realRoot(root)))) throw new IdentityFileError(`${file} leads outside the account's folder, to ${real}`);
  let text;
  try {
    text = readBoundedText(real, MAX_AUTH_BYTES);
  } catch (error) {
    if (error instanceof PluginFileError) throw new IdentityFileError(error.message);
    throw error;
  }
  if (text === null) return null;
  let value;
  try {
    value = parseBoundedJson(text, file);
  } catch (error) {
    if (error instanceof PluginFileError) throw new IdentityFileError(error.message);
    throw error;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new IdentityFileError(`${file} does not hold a JSON object`);
  return value;
}

const objectOf = (value) => (value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null);
const filled = (value) => typeof value === 'string' && value.trim() !== '';

function emailOf(value) {
  const text = textField(value, 400);
  return text !== null && EMAIL.test(text) ? text : null;
}

// A plan as the CLIs store it ("max", "pro", "team", "enterprise"…) in words: "Max", "Pro".
export function planWords(value) {
  const text = textField(value, 100);
  if (text === null) return null;
  if (!/^[a-z][a-z0-9_-]*$/.test(text)) return text;
  const words = text.split(/[_-]+/).filter(Boolean).join(' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function readClaude(where) {
  const credentials = readAccountJson(where, path.join(where.homeDir, '.credentials.json'));
  const state = readAccountJson(where, where.stateFile);
  const oauth = objectOf(credentials?.claudeAiOauth);
  const scopes = Array.isArray(oauth?.scopes) ? oauth.scopes : [];
  const signedInWithClaude = filled(oauth?.accessToken) && scopes.includes('user:inference');
  const withKey = filled(state?.primaryApiKey);
  if (!signedInWithClaude && !withKey) return { loggedIn: false, email: null, plan: null };
  return {
    loggedIn: true,
    email: emailOf(objectOf(state?.oauthAccount)?.emailAddress),
    plan: signedInWithClaude ? planWords(oauth.subscriptionType) : null,
  };
}

// The claims of a JSON web token, unverified: the CLI verified it when it signed in, and only the
// e-mail and the plan are taken from it.
function tokenClaims(token) {
  if (typeof token !== 'string' || token.length > MAX_TOKEN_CHARS) return null;
  const parts = token.split('.');
  if (parts.length !== 3 || !/^[A-Za-z0-9_-]*$/.test(parts[1])) return null;
  try {
    return objectOf(parseBoundedJson(Buffer.from(parts[1], 'base64url').toString('utf8'), 'the id token'));
  } catch {
    return null;
  }
}

function readCodex(where) {
  const auth = readAccountJson(where, path.join(where.homeDir, 'auth.json'));
  const tokens = objectOf(auth?.tokens);
  const withTokens = filled(tokens?.access_token) || filled(tokens?.refresh_token);
  if (withTokens) {
    const claims = tokenClaims(tokens.id_token);
    return {
      loggedIn: true,
      email: emailOf(claims?.email) ?? emailOf(objectOf(claims?.['https://api.openai.com/profile'])?.email),
      plan: planWords(objectOf(claims?.['https://api.openai.com/auth'])?.chatgpt_plan_type),
    };
  }
  if (filled(auth?.OPENAI_API_KEY)) return { loggedIn: true, email: null, plan: null };
  return { loggedIn: false, email: null, plan: null };
}

function readGemini(where) {
  const files = geminiSignInFiles(where);
  const credentials = readAccountJson(where, files.credentials);
  if (!filled(credentials?.refresh_token) && !filled(credentials?.access_token)) return { loggedIn: false, email: null, plan: null };
  const accounts = readAccountJson(where, files.accounts);
  return { loggedIn: true, email: emailOf(accounts?.active), plan: null };
}

export function accountIdentity(params) {
  const where = resolveAccount(params);
  try {
    return { ...where.agent.read(where), homeDir: where.homeDir };
  } catch (error) {
    if (!(error instanceof IdentityFileError)) throw error;
    console.error(`account identity: ${error.message}`);
    throw new IdentityError(`${where.agent.label}'s sign-in files in ${where.homeDir} could not be read. Sign in again, or repair the folder.`);
  }
}

export function accountIdentityMethods(errorClass) {
  IdentityError = errorClass;
  return {
    async provider_agent_account_identity(params) {
      return accountIdentity(params);
    },
  };
}
