// Agent account sign-ins through the real runtime: a private home where the pinned CLIs sign in and
// out themselves where they can do it offline (Codex's key sign-in and sign-out, Claude Code's and
// Gemini CLI's sign-out, Gemini CLI's account record), and the files of a browser sign-in written
// in the form each CLI writes and reads back (its own status command agreeing where it has one).
// Each case is asked of `provider_agent_account_identity`; a reply must never hold a token or key.
// Prints one JSON line: {cases, failures}; argv[2] is the job file ({env: {HOME, PATH}}).
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../Resources/embedded-runtime/provider-runtime/node_modules/ws/wrapper.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runtimeScript = path.join(here, '../../Resources/embedded-runtime/provider-runtime/provider-runtime.mjs');
const bin = path.join(here, 'cli-tools/node_modules/.bin');
const geminiBundle = path.join(here, 'cli-tools/node_modules/@google/gemini-cli/bundle');
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const home = job.env.HOME;
const token = 'i'.repeat(64);
const env = { ...job.env, TAVRO_PROVIDER_RUNTIME_TOKEN: token };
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
const jwt = (claims) => `${Buffer.from('{"alg":"RS256","typ":"JWT"}').toString('base64url')}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.c2lnbmF0dXJl`;

// What a sign-in puts in the files, none of which may come back out.
const SECRETS = {
  claudeAccess: 'sk-ant-oat01-fixture-access',
  claudeRefresh: 'sk-ant-ort01-fixture-refresh',
  claudeKey: 'sk-ant-api03-fixture-key',
  codexKey: 'sk-proj-fixture-codex-key',
  codexRefresh: 'rt-fixture-codex-refresh',
  googleAccess: 'ya29.fixture-google-access',
  googleRefresh: '1//fixture-google-refresh',
};
const codexIdToken = (claims) => jwt({ iss: 'https://auth.openai.com', aud: 'app_fixture', exp: 4102444800, ...claims });

function claudeCredentials(folder, subscriptionType) {
  writeJson(path.join(folder, '.credentials.json'), {
    claudeAiOauth: {
      accessToken: SECRETS.claudeAccess,
      refreshToken: SECRETS.claudeRefresh,
      expiresAt: 4102444800000,
      scopes: ['user:inference', 'user:profile', 'user:sessions:claude_code'],
      subscriptionType,
      rateLimitTier: 'default_claude_max_5x',
    },
  });
}

// Claude Code's account record goes into the state file the CLI made on its first start.
function claudeAccount(stateFile, fields) {
  let state = {};
  try {
    state = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch {
    // Not made yet.
  }
  writeJson(stateFile, { ...state, ...fields });
}

function codexChatGpt(folder, claims) {
  writeJson(path.join(folder, 'auth.json'), {
    auth_mode: 'chatgpt',
    OPENAI_API_KEY: null,
    tokens: { id_token: codexIdToken(claims), access_token: jwt({ exp: 4102444800, secret: SECRETS.codexRefresh.slice(3) }), refresh_token: SECRETS.codexRefresh, account_id: 'acct-fixture' },
    last_refresh: new Date().toISOString(),
  });
}

// Gemini CLI's own account record and sign-out, run from its bundle with the private home.
function geminiCli(script, geminiHome) {
  const chunk = readFileSync(path.join(geminiBundle, 'gemini.js'), 'utf8')
    .match(/chunk-[A-Z0-9]+\.js/g)
    .find((name) => readFileSync(path.join(geminiBundle, name), 'utf8').includes('var GOOGLE_ACCOUNTS_FILENAME'));
  execFileSync(process.execPath, ['--input-type=module', '-e', `const cli = await import(${JSON.stringify(path.join(geminiBundle, chunk))}); ${script}`], {
    env: { ...cliEnv, ...(geminiHome ? { GEMINI_CLI_HOME: geminiHome } : {}) },
    timeout: 60_000,
  });
}
function geminiSignIn(folder, email) {
  writeJson(path.join(folder, 'oauth_creds.json'), {
    access_token: SECRETS.googleAccess,
    refresh_token: SECRETS.googleRefresh,
    scope: 'https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email openid',
    token_type: 'Bearer',
    id_token: jwt({ email, iss: 'https://accounts.google.com' }),
    expiry_date: 4102444800000,
  });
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

const accountId = '0123456789abcdef';
const accountFolder = (folderName) => path.join(home, '.tavro', 'agent-accounts', accountId, folderName);
const signedOut = (homeDir) => ({ loggedIn: false, email: null, plan: null, homeDir });
const refusedFiles = (label, homeDir) => ({ error: `${label}'s sign-in files in ${homeDir} could not be read. Sign in again, or repair the folder.` });

try {
  const call = await connect(await startRuntime());
  const ask = (agentType, agentAccountId) =>
    call('provider_agent_account_identity', { agentType, agentAccountId }).then(
      (reply) => reply,
      (error) => ({ error: error.message }),
    );
  const check = async (name, agentType, agentAccountId, expected, cliView) => {
    const got = await ask(agentType, agentAccountId);
    cases.push(name);
    if (JSON.stringify(got) !== JSON.stringify(expected)) failures.push({ name, got, expected });
    const text = JSON.stringify(got);
    for (const [what, secret] of Object.entries(SECRETS)) if (text.includes(secret)) failures.push({ name, leaked: what });
    if (cliView !== undefined) {
      const seen = await cliView();
      if (JSON.stringify(seen.view) !== JSON.stringify(seen.expected)) failures.push({ name, cli: seen.view, cliExpected: seen.expected });
    }
  };
  // Claude Code's own account status, in the fields the runtime reports.
  const claudeStatus = (expected, extraEnv) => async () => {
    const status = await cli('claude', ['auth', 'status', '--json'], { extraEnv });
    let parsed = {};
    try {
      parsed = JSON.parse(status.stdout);
    } catch {
      parsed = { unreadable: status.stdout + status.stderr };
    }
    return { view: { loggedIn: parsed.loggedIn, email: parsed.email ?? null, subscriptionType: parsed.subscriptionType ?? null }, expected };
  };
  const codexStatus = (expected, extraEnv) => async () => {
    const status = await cli('codex', ['login', 'status'], { extraEnv });
    // The key is shown masked, in a form of the CLI's own: only the sentence is compared.
    const said = `${status.stdout}${status.stderr}`.split('\n').find((line) => /Logged in|Not logged in|API key/.test(line)) ?? null;
    return { view: { code: status.code, said: said?.replace(/ - sk-\S+$/, ' - <masked key>') ?? null }, expected };
  };

  // ---- Claude Code: the machine's own sign-in (~/.claude and ~/.claude.json)
  const claudeHome = path.join(home, '.claude');
  await check('claude default, never signed in', 'claude-code', null, signedOut(claudeHome), claudeStatus({ loggedIn: false, email: null, subscriptionType: null }));
  claudeCredentials(claudeHome, 'max');
  claudeAccount(path.join(home, '.claude.json'), { oauthAccount: { accountUuid: 'a-1', emailAddress: 'cara@example.test', organizationUuid: 'o-1', organizationName: 'Cara Org', displayName: 'Cara' } });
  await check('claude default, signed in', 'claude-code', null, { loggedIn: true, email: 'cara@example.test', plan: 'Max', homeDir: claudeHome }, claudeStatus({ loggedIn: true, email: 'cara@example.test', subscriptionType: 'max' }));
  await check('claude default as "default"', 'claude-code', 'default', { loggedIn: true, email: 'cara@example.test', plan: 'Max', homeDir: claudeHome });

  // ---- Claude Code: an added account, its CLAUDE_CONFIG_DIR under the account folder
  const claudeOwn = accountFolder('claude');
  const ownEnv = { CLAUDE_CONFIG_DIR: claudeOwn };
  await check('claude account, no folder yet', 'claude-code', accountId, signedOut(claudeOwn));
  mkdirSync(claudeOwn, { recursive: true });
  await cli('claude', ['auth', 'status'], { extraEnv: ownEnv });
  await check('claude account, folder the CLI started in', 'claude-code', accountId, signedOut(claudeOwn), claudeStatus({ loggedIn: false, email: null, subscriptionType: null }, ownEnv));
  claudeCredentials(claudeOwn, 'pro');
  claudeAccount(path.join(claudeOwn, '.claude.json'), { oauthAccount: { accountUuid: 'a-2', emailAddress: 'dan@example.test' } });
  await check('claude account, signed in', 'claude-code', accountId, { loggedIn: true, email: 'dan@example.test', plan: 'Pro', homeDir: claudeOwn }, claudeStatus({ loggedIn: true, email: 'dan@example.test', subscriptionType: 'pro' }, ownEnv));
  // The machine's sign-in stays its own.
  await check('claude default, beside the account', 'claude-code', null, { loggedIn: true, email: 'cara@example.test', plan: 'Max', homeDir: claudeHome });

  // A damaged file, a FIFO nobody writes, a link to the machine's sign-in, one nested too deep, one too large.
  const ownCredentials = path.join(claudeOwn, '.credentials.json');
  const good = readFileSync(ownCredentials, 'utf8');
  const broken = [
    ['damaged', () => write(ownCredentials, good.slice(0, 40))],
    ['a FIFO', () => execFileSync('mkfifo', [ownCredentials])],
    ['a link out of the account', () => symlinkSync(path.join(claudeHome, '.credentials.json'), ownCredentials)],
    ['nested too deep', () => write(ownCredentials, `${'['.repeat(100)}${']'.repeat(100)}`)],
    ['too large', () => write(ownCredentials, JSON.stringify({ claudeAiOauth: { accessToken: 'x'.repeat(300 * 1024), scopes: ['user:inference'] } }))],
  ];
  for (const [what, make] of broken) {
    rmSync(ownCredentials, { force: true });
    make();
    await check(`claude account, credentials ${what}`, 'claude-code', accountId, refusedFiles('Claude Code', claudeOwn));
  }
  rmSync(ownCredentials, { force: true });
  write(ownCredentials, good);
  await check('claude account, mended', 'claude-code', accountId, { loggedIn: true, email: 'dan@example.test', plan: 'Pro', homeDir: claudeOwn });

  // A key sign-in: no plan; the CLI's own sign-out takes the key, the tokens and the account record.
  claudeAccount(path.join(claudeOwn, '.claude.json'), { primaryApiKey: SECRETS.claudeKey });
  rmSync(ownCredentials);
  await check('claude account, signed in with a key', 'claude-code', accountId, { loggedIn: true, email: 'dan@example.test', plan: null, homeDir: claudeOwn });
  write(ownCredentials, good);
  await cli('claude', ['auth', 'logout'], { extraEnv: ownEnv });
  await check('claude account, signed out by the CLI', 'claude-code', accountId, signedOut(claudeOwn), claudeStatus({ loggedIn: false, email: null, subscriptionType: null }, ownEnv));
  // A token without the scope to run the model is no sign-in to the CLI either.
  writeJson(ownCredentials, { claudeAiOauth: { accessToken: SECRETS.claudeAccess, scopes: ['user:profile'] } });
  await check('claude account, token without inference', 'claude-code', accountId, signedOut(claudeOwn), claudeStatus({ loggedIn: false, email: null, subscriptionType: null }, ownEnv));

  // ---- Codex: the machine's own sign-in (~/.codex)
  const codexHome = path.join(home, '.codex');
  await check('codex default, never signed in', 'codex', null, signedOut(codexHome), codexStatus({ code: 1, said: 'Not logged in' }));
  await cli('codex', ['login', '--with-api-key'], { input: `${SECRETS.codexKey}\n` });
  await check('codex default, signed in with a key by the CLI', 'codex', null, { loggedIn: true, email: null, plan: null, homeDir: codexHome }, codexStatus({ code: 0, said: 'API key configured - <masked key>' }));
  await cli('codex', ['logout']);
  await check('codex default, signed out by the CLI', 'codex', null, signedOut(codexHome), codexStatus({ code: 1, said: 'Not logged in' }));
  codexChatGpt(codexHome, { email: 'eve@example.test', 'https://api.openai.com/auth': { chatgpt_plan_type: 'plus', chatgpt_account_id: 'acct-fixture', chatgpt_user_id: 'user-eve' } });
  await check('codex default, signed in with ChatGPT', 'codex', null, { loggedIn: true, email: 'eve@example.test', plan: 'Plus', homeDir: codexHome }, codexStatus({ code: 0, said: 'Logged in using ChatGPT' }));

  // ---- Codex: an added account, its CODEX_HOME under the account folder
  const codexOwn = accountFolder('codex');
  codexChatGpt(codexOwn, { 'https://api.openai.com/profile': { email: 'fay@example.test', email_verified: true }, 'https://api.openai.com/auth': { chatgpt_plan_type: 'pro' } });
  await check('codex account, signed in with ChatGPT', 'codex', accountId, { loggedIn: true, email: 'fay@example.test', plan: 'Pro', homeDir: codexOwn }, codexStatus({ code: 0, said: 'Logged in using ChatGPT' }, { CODEX_HOME: codexOwn }));
  write(path.join(codexOwn, 'auth.json'), '{"auth_mode":"chatgpt","tokens":{"id_token":');
  await check('codex account, damaged', 'codex', accountId, refusedFiles('Codex', codexOwn));

  // ---- Gemini CLI (Antigravity): the machine's own sign-in (~/.gemini)
  const geminiHome = path.join(home, '.gemini');
  await check('gemini default, never signed in', 'gemini', null, signedOut(geminiHome));
  geminiSignIn(geminiHome, 'gia@example.test');
  geminiCli(`await new cli.UserAccountManager().cacheGoogleAccount('gia@example.test');`);
  await check('gemini default, signed in', 'gemini', null, { loggedIn: true, email: 'gia@example.test', plan: null, homeDir: geminiHome });
  geminiCli('await cli.clearCachedCredentialFile();');
  await check('gemini default, signed out by the CLI', 'gemini', null, signedOut(geminiHome));
  const geminiOwn = accountFolder('antigravity');
  geminiSignIn(path.join(geminiOwn, '.gemini'), 'hal@example.test');
  geminiCli(`await new cli.UserAccountManager().cacheGoogleAccount('hal@example.test');`, geminiOwn);
  await check('gemini account, signed in', 'gemini', accountId, { loggedIn: true, email: 'hal@example.test', plan: null, homeDir: geminiOwn });

  // ---- Refusals
  await check('an agent without accounts', 'grok', null, { error: 'Sign-ins can be checked only for Claude Code, Codex and Antigravity.' });
  await check('no agent', undefined, null, { error: 'Sign-ins can be checked only for Claude Code, Codex and Antigravity.' });
  await check('an account id that climbs out', 'codex', '../../.codex', { error: 'That account is not one this runtime knows.' });
  await check('an account id that is not text', 'codex', 7, { error: 'That account is not one this runtime knows.' });
  finish();
} catch (error) {
  finish({ failure: String(error?.stack ?? error) });
}
