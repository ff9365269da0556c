// Fuzz target for the runtime's account folders and Claude Code and Gemini CLI sign-out
// (account-homes.mjs): account ids made of path pieces, Claude Code's credentials and state files,
// and Gemini CLI's two sign-in files in the form it writes them, mutated at
// random (seeded, so a failure repeats). What must hold: a folder is made or deleted only under
// the accounts root, else the id is refused in a sentence; a sign-out either refuses in a sentence
// or leaves no tokens file, an accounts record {active: null, old: texts only} keeping every old
// account and the active one, the CLI's other files untouched, and answers signed out.
// Usage: node account_homes_fuzz.mjs <scratch> [runs] [seed]
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scratch = path.resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 2000);
let seed = Number(process.argv[4] ?? 731) >>> 0;
const home = path.join(scratch, 'home');
mkdirSync(home, { recursive: true });
process.env.HOME = home;
delete process.env.GEMINI_CLI_HOME;

class Refusal extends Error {}
const runtime = path.join(here, '../../Resources/embedded-runtime/provider-runtime');
const { accountIdentityMethods } = await import(path.join(runtime, 'account-identity.mjs'));
const { accountHomeMethods } = await import(path.join(runtime, 'account-homes.mjs'));
accountIdentityMethods(Refusal);
const methods = accountHomeMethods(Refusal);
console.error = () => {};

const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const ID_PIECES = ['a', '0f', '.', '..', '/', '-', '_', 'default', '%2e', '\u0000', ' ', '~', '\\', 'é', '0123456789abcdef'];
const randomId = () => Array.from({ length: 1 + below(5) }, () => pick(ID_PIECES)).join('');
const PIECES = ['{', '}', '[', ']', '"', '\\', ',', ':', '\u0000', '\n', 'null', 'true', '1', '"a@b"', '"old"', '"active"'];
function mutate(text) {
  let out = text;
  for (let n = below(4); n > 0; n--) {
    const at = below(out.length + 1);
    switch (below(3)) {
      case 0:
        out = out.slice(0, at) + pick(PIECES) + out.slice(at);
        break;
      case 1:
        out = out.slice(0, at) + out.slice(at + 1 + below(4));
        break;
      default:
        out = out.slice(0, at) + '['.repeat(below(60)) + out.slice(at);
    }
  }
  return out;
}
const ACCOUNTS = ['{"active":"hal@example.test","old":["ivy@example.test"]}', '{"active":null,"old":[]}', '{"active":"x@y","old":["x@y",3,null]}', '{"old":"not a list"}'];
const CREDS = ['{"access_token":"a","refresh_token":"r"}', '{}'];
const STATES = [
  '{"numStartups":3,"oauthAccount":{"emailAddress":"d@e.test"},"primaryApiKey":"k","projects":{"/w":{"allowedTools":["a"]}}}',
  '{"theme":"dark","oauthAccount":null}',
  '{"primaryApiKey":"k","list":[1,[2,{"a":"é"}]],"n":1.5e300}',
  '{}',
];
const CLAUDE_CREDS = ['{"claudeAiOauth":{"accessToken":"a","scopes":["user:inference"]}}', '{}'];

const root = path.join(home, '.tavro', 'agent-accounts');
const SENTENCE = /^[A-Z].*\.$/;
const failures = [];
const fail = (why, input) => failures.push(`${why}: ${JSON.stringify(input).slice(0, 400)}`);
// Everything under the scratch folder but the accounts root, which nothing may change.
const outsideRoot = () =>
  readdirSync(scratch, { recursive: true })
    .map(String)
    .filter((entry) => !path.join(scratch, entry).startsWith(root + path.sep) && path.join(scratch, entry) !== root)
    .sort()
    .join('\n');

let checked = 0;
for (let i = 0; i < runs; i++) {
  rmSync(path.join(home, '.tavro'), { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  checked++;
  if (below(2) === 0) {
    const id = randomId();
    const before = outsideRoot();
    for (const method of ['provider_agent_account_ensure_home', 'provider_agent_account_remove_home']) {
      try {
        const reply = await methods[method]({ agentType: 'codex', agentAccountId: id });
        if (method.endsWith('ensure_home') && !reply.homeDir.startsWith(root + path.sep)) fail(`${method} answered a folder outside the root`, { id, reply });
      } catch (error) {
        if (!(error instanceof Refusal) || !SENTENCE.test(error.message)) fail(`${method} refused with a foreign error (${error?.message})`, { id });
      }
      if (outsideRoot() !== before) fail(`${method} changed something outside the accounts root`, { id });
    }
    continue;
  }
  if (below(3) === 0) {
    // Claude Code: the credentials gone and the account and key out of the state, every other key
    // as it was; a refusal changes nothing.
    const folder = path.join(root, '0123456789abcdef', 'claude');
    mkdirSync(folder, { recursive: true });
    const stateText = below(3) === 0 ? pick(STATES) : mutate(pick(STATES));
    const input = { stateText };
    const credentials = path.join(folder, '.credentials.json');
    writeFileSync(credentials, mutate(pick(CLAUDE_CREDS)));
    writeFileSync(path.join(folder, '.claude.json'), stateText);
    writeFileSync(path.join(folder, 'settings.json'), '{"kept":true}');
    let previous = null;
    try {
      previous = JSON.parse(stateText);
    } catch {
      // A damaged state file: refused.
    }
    const others = (state) => JSON.stringify(Object.entries(state).filter(([key]) => key !== 'oauthAccount' && key !== 'primaryApiKey'));
    try {
      const reply = await methods.provider_agent_account_sign_out({ agentType: 'claude-code', agentAccountId: '0123456789abcdef' });
      if (reply.loggedIn !== false || reply.email !== null) fail('signed out, but not answered so', input);
      if (existsSync(credentials)) fail('the credentials file stayed', input);
      const after = JSON.parse(readFileSync(path.join(folder, '.claude.json'), 'utf8'));
      if ('oauthAccount' in after || 'primaryApiKey' in after) fail('the account or key stayed in the state', input);
      if (previous === null || others(after) !== others(previous)) fail('another key of the state changed', input);
    } catch (error) {
      if (!(error instanceof Refusal) || !SENTENCE.test(error.message)) fail(`sign-out refused with a foreign error (${error?.message})`, input);
      if (readFileSync(path.join(folder, '.claude.json'), 'utf8') !== stateText || !existsSync(credentials)) fail('a refused sign-out changed the files', input);
    }
    if (readFileSync(path.join(folder, 'settings.json'), 'utf8') !== '{"kept":true}') fail("the CLI's other files changed", input);
    continue;
  }
  const folder = path.join(root, '0123456789abcdef', 'antigravity', '.gemini');
  mkdirSync(folder, { recursive: true });
  const accountsText = below(3) === 0 ? pick(ACCOUNTS) : mutate(pick(ACCOUNTS));
  const input = { accountsText };
  writeFileSync(path.join(folder, 'google_accounts.json'), accountsText);
  writeFileSync(path.join(folder, 'oauth_creds.json'), mutate(pick(CREDS)));
  writeFileSync(path.join(folder, 'settings.json'), '{"kept":true}');
  let previous = null;
  try {
    previous = JSON.parse(accountsText);
  } catch {
    // A damaged record: refused or kept as it was.
  }
  try {
    const reply = await methods.provider_agent_account_sign_out({ agentType: 'gemini', agentAccountId: '0123456789abcdef' });
    if (reply.loggedIn !== false || reply.email !== null) fail('signed out, but not answered so', input);
    if (existsSync(path.join(folder, 'oauth_creds.json'))) fail('the tokens file stayed', input);
    const after = JSON.parse(readFileSync(path.join(folder, 'google_accounts.json'), 'utf8'));
    if (after.active !== null || !Array.isArray(after.old) || after.old.some((entry) => typeof entry !== 'string')) fail('an accounts record not as the CLI leaves it', input);
    const expected = [...(Array.isArray(previous?.old) ? previous.old.filter((e) => typeof e === 'string') : []), ...(typeof previous?.active === 'string' ? [previous.active] : [])];
    if (!expected.every((entry) => after.old.includes(entry))) fail('an account dropped from the record', input);
  } catch (error) {
    if (!(error instanceof Refusal) || !SENTENCE.test(error.message)) fail(`sign-out refused with a foreign error (${error?.message})`, input);
  }
  if (readFileSync(path.join(folder, 'settings.json'), 'utf8') !== '{"kept":true}') fail("the CLI's other files changed", input);
}

if (failures.length) {
  console.log(`${failures.length} failures in ${checked} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${checked} inputs, no failure`);
