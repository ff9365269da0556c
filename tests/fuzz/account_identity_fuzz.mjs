// Fuzz target for the runtime's agent sign-in reader (account-identity.mjs): each CLI's sign-in
// files in the form it writes them, mutated at random (seeded, so a failure repeats), written into
// an account folder and read back. What must hold: every answer is {loggedIn, email, plan,
// homeDir} with loggedIn a flag, email null or one address without control characters, plan null
// or a short clean text, and no token or key of the input in it; any other outcome is the reader's
// own plain refusal. Usage: node account_identity_fuzz.mjs <scratch> [runs] [seed]
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scratch = path.resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 2000);
let seed = Number(process.argv[4] ?? 137) >>> 0;
mkdirSync(scratch, { recursive: true });
process.env.HOME = scratch;
delete process.env.CLAUDE_CONFIG_DIR;
delete process.env.CODEX_HOME;
delete process.env.GEMINI_CLI_HOME;

class Refusal extends Error {}
const { accountIdentityMethods } = await import(path.join(here, '../../Resources/embedded-runtime/provider-runtime/account-identity.mjs'));
const identity = accountIdentityMethods(Refusal).provider_agent_account_identity;
console.error = () => {};

const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const SECRET = 'SECRETfuzz';
const b64 = (text) => Buffer.from(text).toString('base64url');
const jwtOf = (claims) => `${b64('{"alg":"RS256"}')}.${b64(claims)}.${b64(SECRET)}`;
const id = '00112233aabbccdd';
const folder = (name) => path.join(scratch, '.tavro', 'agent-accounts', id, name);

// Per agent: the files to write (relative to its account folder) and seeds for each.
const AGENTS = [
  {
    type: 'claude-code',
    name: 'claude',
    files: {
      '.credentials.json': [
        `{"claudeAiOauth":{"accessToken":"${SECRET}a","refreshToken":"${SECRET}r","expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}}`,
        `{"claudeAiOauth":{"accessToken":"${SECRET}","scopes":["user:inference"],"subscriptionType":"enterprise_plus"}}`,
        '{"claudeAiOauth":{"accessToken":"","scopes":[]}}',
      ],
      '.claude.json': [
        '{"oauthAccount":{"emailAddress":"cara@example.test","organizationName":"Org"},"userID":"u"}',
        `{"primaryApiKey":"${SECRET}k","oauthAccount":{"emailAddress":"a\\u0007b@c"}}`,
        '{"oauthAccount":{"emailAddress":["x@y"]}}',
      ],
    },
  },
  {
    type: 'codex',
    name: 'codex',
    files: {
      'auth.json': [
        `{"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"${jwtOf('{"email":"eve@example.test","https://api.openai.com/auth":{"chatgpt_plan_type":"plus"}}')}","access_token":"${SECRET}a","refresh_token":"${SECRET}r","account_id":"a"}}`,
        `{"auth_mode":"apikey","OPENAI_API_KEY":"${SECRET}k"}`,
        `{"tokens":{"id_token":"${jwtOf(`{"https://api.openai.com/profile":{"email":"fay@x\\n"},"https://api.openai.com/auth":{"chatgpt_plan_type":"team_\\u0000"}}`)}","refresh_token":"${SECRET}"}}`,
        `{"tokens":{"id_token":"a.${'e'.repeat(70000)}.c","access_token":"${SECRET}"}}`,
      ],
    },
  },
  {
    type: 'gemini',
    name: 'antigravity',
    files: {
      '.gemini/oauth_creds.json': [
        `{"access_token":"${SECRET}a","refresh_token":"${SECRET}r","scope":"openid","token_type":"Bearer","expiry_date":4102444800000}`,
        '{"access_token":""}',
      ],
      '.gemini/google_accounts.json': ['{"active":"gia@example.test","old":[]}', '{"active":null,"old":["x@y"]}', '{"active":"not an address"}'],
    },
  },
];
const PIECES = ['{', '}', '[', ']', '"', '\\', ',', ':', '\u0000', '\n', 'null', 'true', '1e999', '"\\ud800"', '"user:inference"', '"a@b"', '"\\u2028"'];

function mutate(text) {
  let out = text;
  for (let n = below(4); n > 0; n--) {
    const at = below(out.length + 1);
    switch (below(4)) {
      case 0:
        out = out.slice(0, at) + pick(PIECES) + out.slice(at);
        break;
      case 1:
        out = out.slice(0, at) + out.slice(at + 1 + below(4));
        break;
      case 2:
        out = out.slice(0, at) + String.fromCharCode(below(0x3000)) + out.slice(at + 1);
        break;
      default:
        out = out.slice(0, at) + '['.repeat(below(60)) + out.slice(at);
    }
  }
  return out;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;
const failures = [];
const fail = (why, input) => failures.push(`${why}: ${JSON.stringify(input).slice(0, 400)}`);
const REFUSALS = /^(Claude Code|Codex|Antigravity)'s sign-in files in .+ could not be read\. Sign in again, or repair the folder\.$/;

let checked = 0;
for (let i = 0; i < runs; i++) {
  const agent = pick(AGENTS);
  const root = folder(agent.name);
  rmSync(path.join(scratch, '.tavro'), { recursive: true, force: true });
  const written = {};
  for (const [file, seeds] of Object.entries(agent.files)) {
    if (below(6) === 0) continue;
    const text = below(3) === 0 ? pick(seeds) : mutate(pick(seeds));
    mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    writeFileSync(path.join(root, file), text);
    written[file] = text;
  }
  const input = { agent: agent.type, written };
  checked++;
  let reply;
  try {
    reply = await identity({ agentType: agent.type, agentAccountId: id });
  } catch (error) {
    if (!(error instanceof Refusal) || !REFUSALS.test(error.message)) fail(`refused with a foreign error (${error?.constructor?.name}: ${error?.message})`, input);
    continue;
  }
  const keys = Object.keys(reply ?? {}).sort().join(',');
  if (keys !== 'email,homeDir,loggedIn,plan') fail(`an answer of other fields (${keys})`, input);
  if (typeof reply.loggedIn !== 'boolean') fail('loggedIn is not a flag', input);
  if (reply.homeDir !== root) fail(`the home folder is ${reply.homeDir}`, input);
  if (reply.email !== null && (typeof reply.email !== 'string' || CONTROL.test(reply.email) || !/^[^\s@]+@[^\s@]+$/.test(reply.email))) fail('an e-mail that is not one address', input);
  if (reply.plan !== null && (typeof reply.plan !== 'string' || CONTROL.test(reply.plan) || reply.plan.length > 100 || reply.plan === '')) fail('a plan that is not a short clean text', input);
  if (!reply.loggedIn && (reply.email !== null || reply.plan !== null)) fail('an e-mail or plan without a sign-in', input);
  if (JSON.stringify(reply).includes(SECRET)) fail('a token or key in the answer', input);
}

if (failures.length) {
  console.log(`${failures.length} failures in ${checked} inputs:\n${failures.slice(0, 10).join('\n')}`);
  process.exit(1);
}
console.log(`${checked} inputs, no failure`);
