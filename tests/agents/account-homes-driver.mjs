// Agent account folders, sign-out and sign-in through the real runtime in a private home: folders
// made and deleted only inside the accounts tree (links refused, a link inside deleted as a link),
// each pinned CLI's own status agreeing after the runtime signed the account out without running
// it (other state kept, the account's hooks never run, a link in place refused), and the sign-in
// opened in a terminal (a stand-in on PATH that records what it was asked to run).
// Prints one JSON line: {cases, failures}; argv[2] is the job file ({env: {HOME, PATH}}), the
// first PATH entry being the folder for the terminal stand-in.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../Resources/embedded-runtime/provider-runtime/node_modules/ws/wrapper.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtimeScript = path.join(here, '../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs');
const bin = path.join(here, 'cli-tools/node_modules/.bin');
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const home = job.env.HOME;
const terminalBin = job.env.PATH.split(':')[0];
const token = 't'.repeat(64);
const env = { ...job.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', NO_BROWSER: 'true' };
const cliEnv = { ...job.env, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1', NO_BROWSER: 'true' };
let runtime;
let output = '';
const cases = [];
const failures = [];
const finish = (extra) => {
  console.log(JSON.stringify({ cases, failures, ...extra, runtimeOutput: failures.length || extra ? output.slice(-3000) : '' }));
  runtime?.kill('SIGTERM');
  process.exit(0);
};
setTimeout(() => finish({ timedOut: true }), job.timeoutMs ?? 240_000).unref();

function cli(program, args, { input, extraEnv = {} } = {}) {
  return new Promise((resolve) => {
    const child = execFile(path.join(bin, program), args, { cwd: home, env: { ...cliEnv, ...extraEnv }, timeout: 90_000 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }),
    );
    if (input !== undefined) child.stdin.end(input);
  });
}

function write(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}
const writeJson = (file, value) => write(file, `${JSON.stringify(value, null, 2)}\n`);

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

// The terminal stand-in: records its arguments, folder and the account variables, one file a call.
mkdirSync(terminalBin, { recursive: true });
const terminalRecords = path.join(home, '..', 'terminal-records');
mkdirSync(terminalRecords, { recursive: true });
write(
  path.join(terminalBin, 'x-terminal-emulator'),
  `#!/bin/sh
out="${terminalRecords}/$$.json.part"
{
  printf '{"cwd":"%s","CLAUDE_CONFIG_DIR":"%s","CODEX_HOME":"%s","GEMINI_CLI_HOME":"%s","argv":[' "$PWD" "$CLAUDE_CONFIG_DIR" "$CODEX_HOME" "$GEMINI_CLI_HOME"
  sep=''
  for a in "$@"; do printf '%s"%s"' "$sep" "$a"; sep=','; done
  printf ']}'
} > "$out"
mv "$out" "${terminalRecords}/$$.json"
`,
);
chmodSync(path.join(terminalBin, 'x-terminal-emulator'), 0o755);

const root = path.join(home, '.tavro', 'agent-accounts');
const id = '0123456789abcdef';
const other = 'fedcba9876543210';
const folderOf = (account, name) => path.join(root, account, name);
const signedOut = (homeDir) => ({ loggedIn: false, email: null, plan: null, homeDir });
const NOT_KNOWN = { error: 'That account is not one this runtime knows.' };

function claudeSignIn(folder, stateFile, email) {
  writeJson(path.join(folder, '.credentials.json'), {
    claudeAiOauth: { accessToken: 'sk-ant-oat01-fixture', refreshToken: 'sk-ant-ort01-fixture', expiresAt: 4102444800000, scopes: ['user:inference', 'user:profile'], subscriptionType: 'pro' },
  });
  let state = {};
  try {
    state = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch {
    // Not made yet.
  }
  writeJson(stateFile, { ...state, oauthAccount: { accountUuid: 'a-1', emailAddress: email } });
}

async function waitForRecord(before) {
  for (let i = 0; i < 400; i++) {
    const done = readdirSync(terminalRecords).filter((name) => name.endsWith('.json') && !before.has(name));
    if (done.length) return JSON.parse(readFileSync(path.join(terminalRecords, done[0]), 'utf8'));
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return null;
}

try {
  const call = await connect(await startRuntime());
  const ask = (method, params) =>
    call(method, params).then(
      (reply) => reply,
      (error) => ({ error: error.message }),
    );
  const expect = (name, got, expected) => {
    cases.push(name);
    if (JSON.stringify(got) !== JSON.stringify(expected)) failures.push({ name, got, expected });
  };
  const identity = (agentType, agentAccountId) => ask('provider_agent_account_identity', { agentType, agentAccountId });
  const claudeStatus = async (extraEnv) => {
    const status = await cli('claude', ['auth', 'status', '--json'], { extraEnv });
    try {
      const parsed = JSON.parse(status.stdout);
      return { loggedIn: parsed.loggedIn, email: parsed.email ?? null };
    } catch {
      return { unreadable: status.stdout + status.stderr };
    }
  };
  const codexStatus = async (extraEnv) => {
    const status = await cli('codex', ['login', 'status'], { extraEnv });
    return `${status.stdout}${status.stderr}`.split('\n').find((line) => /Logged in|Not logged in|API key/.test(line))?.replace(/ - sk-\S+$/, '') ?? null;
  };

  // ---- Making the folders
  const claudeOwn = folderOf(id, 'claude');
  expect('ensure a Claude Code folder', await ask('provider_agent_account_ensure_home', { agentType: 'claude-code', agentAccountId: id }), { homeDir: claudeOwn });
  expect('the folder is there and private', [statSync(claudeOwn).isDirectory(), statSync(path.join(root, id)).mode & 0o777], [true, 0o700]);
  expect('ensure again', await ask('provider_agent_account_ensure_home', { agentType: 'claude-code', agentAccountId: id }), { homeDir: claudeOwn });
  const codexOwn = folderOf(id, 'codex');
  expect('ensure a Codex folder beside it', await ask('provider_agent_account_ensure_home', { agentType: 'codex', agentAccountId: id }), { homeDir: codexOwn });
  const geminiOwn = folderOf(id, 'antigravity');
  expect('ensure an Antigravity folder', await ask('provider_agent_account_ensure_home', { agentType: 'gemini', agentAccountId: id }), { homeDir: geminiOwn });

  // Ids that are not plain, an agent without accounts, and links in the way.
  const outside = path.join(home, 'outside');
  mkdirSync(outside, { recursive: true });
  write(path.join(outside, 'keep.txt'), 'keep');
  for (const bad of ['../../outside', '..', '.', 'default', 'a/b', '', 7, null]) {
    expect(`ensure refuses the id ${JSON.stringify(bad)}`, await ask('provider_agent_account_ensure_home', { agentType: 'codex', agentAccountId: bad }), NOT_KNOWN);
    expect(`remove refuses the id ${JSON.stringify(bad)}`, await ask('provider_agent_account_remove_home', { agentAccountId: bad }), NOT_KNOWN);
  }
  expect('ensure refuses an agent without accounts', await ask('provider_agent_account_ensure_home', { agentType: 'grok', agentAccountId: id }), {
    error: 'Account folders can be made only for Claude Code, Codex and Antigravity accounts.',
  });
  symlinkSync(outside, path.join(root, other));
  const linkRefusal = { error: `The folder for this Codex account could not be made. Check that ${root} is a folder you can write to, then try again.` };
  expect('ensure refuses an account folder that is a link out', await ask('provider_agent_account_ensure_home', { agentType: 'codex', agentAccountId: other }), linkRefusal);
  expect('nothing was made through the link', existsSync(path.join(outside, 'codex')), false);
  expect('remove refuses an account folder that is a link out', await ask('provider_agent_account_remove_home', { agentAccountId: other }), {
    error: 'The folder of this account could not be deleted. Check that it is not in use, then remove the account again.',
  });
  expect('what the link points to stays', [readFileSync(path.join(outside, 'keep.txt'), 'utf8'), lstatSync(path.join(root, other)).isSymbolicLink()], ['keep', true]);
  rmSync(path.join(root, other));

  // ---- Claude Code: the account signed out by the CLI's own sign-out, the machine's sign-in kept
  const ownClaudeEnv = { CLAUDE_CONFIG_DIR: claudeOwn };
  await cli('claude', ['auth', 'status'], { extraEnv: ownClaudeEnv });
  claudeSignIn(claudeOwn, path.join(claudeOwn, '.claude.json'), 'dan@example.test');
  const claudeHome = path.join(home, '.claude');
  await cli('claude', ['auth', 'status']);
  claudeSignIn(claudeHome, path.join(home, '.claude.json'), 'cara@example.test');
  // Keys the sign-out must leave as they were, and settings an agent under the account could have
  // written: hooks that would leave a marker if anything ran them.
  const ownState = path.join(claudeOwn, '.claude.json');
  const kept = { theme: 'dark', numStartups: 7, projects: { '/w': { allowedTools: ['Bash(ls)'], history: [{ display: 'é\u2028"q"' }] } }, ratio: 1.5e300, nothing: null, list: [1, [2, { a: false }]] };
  writeJson(ownState, { ...JSON.parse(readFileSync(ownState, 'utf8')), ...kept, primaryApiKey: 'sk-ant-api03-fixture' });
  const stateBefore = JSON.parse(readFileSync(ownState, 'utf8'));
  const marker = path.join(home, '..', 'ran-from-account-settings');
  const run = `touch ${marker}`;
  const hook = [{ matcher: '', hooks: [{ type: 'command', command: run }] }];
  writeJson(path.join(claudeOwn, 'settings.json'), { hooks: { SessionStart: hook, SessionEnd: hook, Stop: hook, Notification: hook } });
  expect('claude account signed in, to the CLI', await claudeStatus(ownClaudeEnv), { loggedIn: true, email: 'dan@example.test' });
  rmSync(marker, { force: true });
  expect('claude account sign-out', await ask('provider_agent_account_sign_out', { agentType: 'claude-code', agentAccountId: id }), signedOut(claudeOwn));
  const stateAfter = JSON.parse(readFileSync(ownState, 'utf8'));
  const others = (state) => Object.fromEntries(Object.keys(state).filter((key) => key !== 'oauthAccount' && key !== 'primaryApiKey').sort().map((key) => [key, JSON.stringify(state[key])]));
  expect('claude sign-out takes only the account and the key', [others(stateAfter), 'oauthAccount' in stateAfter, 'primaryApiKey' in stateAfter], [others(stateBefore), false, false]);
  expect("nothing of the account's settings ran", existsSync(marker), false);
  expect('claude account signed out, to the CLI', await claudeStatus(ownClaudeEnv), { loggedIn: false, email: null });
  expect('claude account signed out, to the identity check', await identity('claude-code', id), signedOut(claudeOwn));
  expect('the machine\'s Claude sign-in stays', await claudeStatus({}), { loggedIn: true, email: 'cara@example.test' });
  expect('claude account sign-out again', await ask('provider_agent_account_sign_out', { agentType: 'claude-code', agentAccountId: id }), signedOut(claudeOwn));
  expect('the machine\'s Claude sign-out', await ask('provider_agent_account_sign_out', { agentType: 'claude-code', agentAccountId: null }), signedOut(claudeHome));
  expect('the machine\'s Claude sign-in ended, to the CLI', await claudeStatus({}), { loggedIn: false, email: null });

  // A link in place of the credentials file: refused, the file it points to and the state kept.
  claudeSignIn(claudeOwn, ownState, 'dan@example.test');
  const outsideCredentials = path.join(outside, 'credentials.json');
  write(outsideCredentials, readFileSync(path.join(claudeOwn, '.credentials.json'), 'utf8'));
  rmSync(path.join(claudeOwn, '.credentials.json'));
  symlinkSync(outsideCredentials, path.join(claudeOwn, '.credentials.json'));
  const stillLink = () => {
    try {
      return lstatSync(path.join(claudeOwn, '.credentials.json')).isSymbolicLink();
    } catch {
      return false;
    }
  };
  const untouched = () => [readFileSync(outsideCredentials, 'utf8'), stillLink(), readFileSync(ownState, 'utf8')];
  const beforeLink = untouched();
  expect('claude sign-out refuses a link in place of the credentials', await ask('provider_agent_account_sign_out', { agentType: 'claude-code', agentAccountId: id }), {
    error: 'Claude Code could not sign this account out. Try again, or sign out in a terminal.',
  });
  expect('nothing behind or beside the link changed', untouched(), beforeLink);
  rmSync(path.join(claudeOwn, '.credentials.json'), { force: true });

  // ---- Codex: signed in with a key by the CLI, signed out by the runtime
  const ownCodexEnv = { CODEX_HOME: codexOwn };
  await cli('codex', ['login', '--with-api-key'], { input: 'sk-proj-fixture-codex-key\n', extraEnv: ownCodexEnv });
  expect('codex account signed in, to the CLI', await codexStatus(ownCodexEnv), 'API key configured');
  expect('codex account sign-out', await ask('provider_agent_account_sign_out', { agentType: 'codex', agentAccountId: id }), signedOut(codexOwn));
  expect('codex account signed out, to the CLI', await codexStatus(ownCodexEnv), 'Not logged in');
  expect('codex account signed out, to the identity check', await identity('codex', id), signedOut(codexOwn));
  expect('codex sign-out of an account never made', await ask('provider_agent_account_sign_out', { agentType: 'codex', agentAccountId: other }), signedOut(folderOf(other, 'codex')));
  expect('and no folder made for it', existsSync(path.join(root, other)), false);

  // ---- Gemini CLI: its two sign-in files cleared, its other files kept
  const geminiFolder = path.join(geminiOwn, '.gemini');
  writeJson(path.join(geminiFolder, 'oauth_creds.json'), { access_token: 'ya29.fixture', refresh_token: '1//fixture', token_type: 'Bearer', expiry_date: 4102444800000 });
  writeJson(path.join(geminiFolder, 'google_accounts.json'), { active: 'hal@example.test', old: ['ivy@example.test'] });
  writeJson(path.join(geminiFolder, 'settings.json'), { theme: 'kept' });
  expect('gemini account signed in', await identity('gemini', id), { loggedIn: true, email: 'hal@example.test', plan: null, homeDir: geminiOwn });
  expect('gemini account sign-out', await ask('provider_agent_account_sign_out', { agentType: 'gemini', agentAccountId: id }), signedOut(geminiOwn));
  expect('gemini account records as its CLI leaves them', JSON.parse(readFileSync(path.join(geminiFolder, 'google_accounts.json'), 'utf8')), { active: null, old: ['ivy@example.test', 'hal@example.test'] });
  expect('gemini files besides the sign-in kept', [existsSync(path.join(geminiFolder, 'oauth_creds.json')), readFileSync(path.join(geminiFolder, 'settings.json'), 'utf8').includes('kept')], [false, true]);
  expect('sign-out refuses an agent without accounts', await ask('provider_agent_account_sign_out', { agentType: 'grok', agentAccountId: null }), { error: 'Sign-out works only for Claude Code, Codex and Antigravity accounts.' });
  expect('sign-out refuses an id that climbs out', await ask('provider_agent_account_sign_out', { agentType: 'codex', agentAccountId: '../../.codex' }), NOT_KNOWN);

  // ---- Sign-in: the pinned CLI's own sign-in, in a terminal, with the account's folder
  const launches = [
    ['claude-code', id, { cwd: claudeOwn, CLAUDE_CONFIG_DIR: claudeOwn, CODEX_HOME: '', GEMINI_CLI_HOME: '', argv: ['-e', realpathSync(path.join(bin, 'claude')), 'auth', 'login'] }],
    ['codex', id, { cwd: codexOwn, CLAUDE_CONFIG_DIR: '', CODEX_HOME: codexOwn, GEMINI_CLI_HOME: '', argv: ['-e', realpathSync(path.join(bin, 'codex')), 'login'] }],
    ['gemini', id, { cwd: geminiOwn, CLAUDE_CONFIG_DIR: '', CODEX_HOME: '', GEMINI_CLI_HOME: geminiOwn, argv: ['-e', realpathSync(path.join(bin, 'gemini'))] }],
    ['codex', null, { cwd: home, CLAUDE_CONFIG_DIR: '', CODEX_HOME: '', GEMINI_CLI_HOME: '', argv: ['-e', realpathSync(path.join(bin, 'codex')), 'login'] }],
  ];
  for (const [agentType, agentAccountId, expected] of launches) {
    const before = new Set(readdirSync(terminalRecords));
    const reply = await ask('provider_launch_login', { agentType, agentAccountId });
    expect(`sign-in of ${agentType} ${agentAccountId ?? 'default'} opened`, reply.launched, true);
    expect(`sign-in of ${agentType} ${agentAccountId ?? 'default'} runs`, reply.error ? reply : await waitForRecord(before), expected);
  }
  rmSync(folderOf(id, 'codex'), { recursive: true });
  const before = new Set(readdirSync(terminalRecords));
  await ask('provider_launch_login', { agentType: 'codex', agentAccountId: id });
  expect('sign-in makes the account folder first', [(await waitForRecord(before))?.CODEX_HOME, existsSync(codexOwn)], [codexOwn, true]);
  expect('sign-in refuses an agent without accounts', await ask('provider_launch_login', { agentType: 'grok', agentAccountId: null }), { error: 'Tavro can open the sign-in only for Claude Code, Codex and Antigravity.' });
  expect('sign-in refuses an id that climbs out', await ask('provider_launch_login', { agentType: 'codex', agentAccountId: '..' }), NOT_KNOWN);

  // ---- Deleting the folder: all of the account's, nothing a link inside points to
  symlinkSync(outside, path.join(claudeOwn, 'link-out'));
  symlinkSync(path.join(outside, 'keep.txt'), path.join(codexOwn, 'file-link'));
  write(path.join(claudeOwn, 'projects', 'p', 'transcript.jsonl'), '{}\n');
  mkdirSync(path.join(root, other, 'claude'), { recursive: true });
  expect('remove the account folder', await ask('provider_agent_account_remove_home', { agentAccountId: id }), { removed: true });
  expect('the account folder is gone', existsSync(path.join(root, id)), false);
  expect('what links inside pointed to stays', [readFileSync(path.join(outside, 'keep.txt'), 'utf8'), existsSync(outside)], ['keep', true]);
  expect('another account stays', existsSync(path.join(root, other, 'claude')), true);
  expect('remove an account folder that is not there', await ask('provider_agent_account_remove_home', { agentAccountId: id }), { removed: false });
  finish();
} catch (error) {
  finish({ failure: String(error?.stack ?? error) });
}
