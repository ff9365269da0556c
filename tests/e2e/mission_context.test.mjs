// What a mission's hosted task tells the model, in the real window against the vendor stand-in:
// the hosted MCP stand-in (tests/support/hosted_mcp_server.mjs, relayed at the vendor stand-in's
// origin) lists its publisher "weather" through the page's gateway, so the task's system message
// names it; with
// semantic indexing on, the task's prompt is embedded for the run's repository folder, and once
// that folder's code index holds a chunk near it (indexed through the backend's own command, the
// stand-in's embedder giving each text its length as its first dimension), a second mission of the
// same brief carries "## Relevant Codebase Context" with that chunk.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const execFileAsync = promisify(execFile);
const fixture = JSON.parse(readFileSync(path.resolve('tests/support/mission_findings_reply.json'), 'utf8'));

const kAccount = {
  email: 'cy@missioncontext.test',
  password: 'a mission that reads the code',
  user_id: 'user-cy',
  name: 'Cy Context',
  org_id: 'org-missioncontext',
  org_name: 'Mission Context',
};
const hostedScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/hosted_mcp_server.mjs');

async function startHostedMcp() {
  const child = spawn('node', [hostedScript], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(JSON.parse(text.slice(0, end)).port);
    });
    child.once('exit', (code) => reject(new Error(`the hosted MCP stand-in exited with ${code}`)));
  });
  const log = async () => (await fetch(`http://127.0.0.1:${port}/control/log`)).json();
  return { child, port, log };
}
const kObjective = 'Find why the March invoice total is off';
const kTask = 'Compare invoice rows';
const kBrief = 'Look for a row counted twice';
const kChunk = 'export function marchTotal(rows) {\n  return rows.reduce((sum, row) => sum + row.amount, 0);\n}';
const kDimensions = 1536;

const gitAt = (folder, ...args) => execFileAsync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.test', ...args]);

describe("a mission's hosted task context", () => {
  let driver;
  let session;
  let project;
  let profileId;
  let hosted;

  before(async () => {
    hosted = await startHostedMcp();
    await control('POST', '/test/hosted-mcp', { port: hosted.port });
    const env = freshEnv('mission-context');
    project = path.join(env.HOME, 'projects', 'invoices');
    mkdirSync(path.join(project, 'src'), { recursive: true });
    writeFileSync(path.join(project, 'src', 'totals.ts'), `${kChunk}\n`);
    await gitAt(project, 'init', '-q', '-b', 'main');
    await gitAt(project, 'add', '.');
    await gitAt(project, 'commit', '-q', '-m', 'invoices');
    project = realpathSync(project);
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    profileId = (await session.call('profiles_get_active')).id;
    const stored = await session.call('get_setting', { store: 'settings.json', key: 'app' });
    const app = (typeof stored === 'string' ? JSON.parse(stored) : stored) ?? {};
    await session.call('set_setting', { store: 'settings.json', key: 'app', value: JSON.stringify({ ...app, semanticIndexingEnabled: true }) });
    await session.refresh();
    await session.waitForApp();
    // The gateway is up and has read the publisher's tools before any mission starts.
    await waitFor(async () => (await session.call('mcp_list_connected_http')).includes(`tavro-gateway:${profileId}`), {
      what: 'the gateway connection',
      timeoutMs: 30000,
    });
    await waitFor(async () => (await hosted.log()).calls.some((entry) => entry.name === 'list_mcp_tools'), { what: "the gateway's tool listing", timeoutMs: 30000 });
  });

  after(async () => {
    await control('POST', '/test/hosted-mcp', { port: null }).catch(() => {});
    hosted?.child.kill();
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-8000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'mission_context.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  // One hosted mission of the brief; answers the system message of its task's first request.
  const mission = async (reload) => {
    await control('POST', '/test/chat-answers', { content_type: 'application/json', chunks: [fixture.answers[1]] });
    const before = (await control('GET', '/test/chat-requests')).length;
    const embedsBefore = (await control('GET', '/test/embedding-requests')).length;
    const run = await session.call('run_create', { profileId, objective: kObjective, rootPath: project, maxAttempts: 1, budgetMicros: null });
    await session.call('run_add_task', { profileId, runId: run.id, title: kTask, brief: kBrief, dependsOn: [] });
    await session.call('run_add_agent', { profileId, runId: run.id, agentType: 'tavro', modelId: 'tavro/fast', secondaryModelId: null, permissionMode: null, roleLabel: null });
    // The page works the profile's latest mission once it loads it: after a settled one, that
    // takes a reload.
    if (reload) {
      await session.refresh();
      await session.waitForApp();
    }
    const request = await waitFor(
      async () => {
        const all = (await control('GET', '/test/chat-requests')).slice(before);
        return all.length >= 1 ? JSON.parse(all[0].body) : null;
      },
      { what: "the task's first model request", timeoutMs: 90000 },
    );
    await waitFor(
      async () => {
        const state = await session.call('run_get_state', { profileId, runId: run.id });
        return state.attempts.length > 0 && state.attempts.every((a) => a.outcome !== null) ? state : null;
      },
      { what: 'the attempt finished', timeoutMs: 90000 },
    );
    const embeds = (await control('GET', '/test/embedding-requests')).slice(embedsBefore).map((r) => JSON.parse(r.body));
    const system = request.messages.filter((m) => m.role === 'system').map((m) => String(m.content)).join('\n');
    return { system, embeds };
  };

  let prompt = null;

  it("names the gateway's publishers and embeds the task's prompt for the repository folder", async () => {
    const { system, embeds } = await mission(false);
    assert.ok(system.includes('IMPORTANT - Available Tavro MCP Publishers:'), system.slice(0, 2000));
    assert.ok(system.includes('The publishers available now are: weather.'), system.slice(0, 2000));
    assert.ok(!system.includes('## Relevant Codebase Context'), 'an empty index gives no block');
    prompt = embeds.flatMap((body) => body.input).find((text) => text.includes(kBrief)) ?? null;
    assert.ok(prompt, JSON.stringify(embeds).slice(0, 2000));
  });

  it('carries "## Relevant Codebase Context" once the folder\u2019s index holds code near the prompt', async () => {
    assert.ok(prompt, 'the first task embedded its prompt');
    const embedding = new Array(kDimensions).fill(0);
    embedding[0] = Buffer.byteLength(prompt, 'utf8');
    await session.call('init_project_index', { projectPath: project });
    await session.call('index_chunks', {
      projectPath: project,
      chunks: [
        {
          file_path: 'src/totals.ts',
          start_line: 1,
          end_line: 3,
          content: kChunk,
          chunk_type: 'function',
          symbol_name: 'marchTotal',
          language: 'typescript',
          file_hash: 'fixture-hash',
          embedding,
        },
      ],
    });
    const { system } = await mission(true);
    assert.ok(system.includes('## Relevant Codebase Context'), system.slice(-3000));
    assert.ok(system.includes('### src/totals.ts:1-3 (function: marchTotal) [100% relevant]'), system.slice(-3000));
    assert.ok(system.includes(kChunk), system.slice(-3000));
  });
});
