// What a window-test file can leave at the stand-in, and a look at all of it, for the runner's own
// test (tests/scripts/e2e_retry_test.sh): a file that runs after another in its group, or a retry,
// must find the stand-in as it is when it starts.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const kOrg = 'org-stand-in-state';
// Made by the file that leaves its state behind.
export const kLeftAccount = {
  email: 'left@stand-in-state.test',
  password: 'left behind',
  user_id: 'user-left',
  name: 'Left Behind',
  org_id: kOrg,
  org_name: 'Stand-in State',
};
// Made by every look, to read what only a signed-in account sees.
const kLookingAccount = { ...kLeftAccount, email: 'looking@stand-in-state.test', password: 'looking', user_id: 'user-looking' };

async function call(origin, method, route, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token !== undefined) headers.authorization = `Bearer ${token}`;
  const response = await fetch(origin + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // Not every answer is JSON.
  }
  return { status: response.status, json };
}

async function control(origin, method, route, body) {
  const answer = await call(origin, method, route, { body });
  assert.ok(answer.status >= 200 && answer.status < 300, `${method} ${route}: HTTP ${answer.status}`);
  return answer.json;
}

async function signIn(origin, account) {
  const answer = await call(origin, 'POST', '/auth/login', { body: { email: account.email, password: account.password } });
  return { status: answer.status, token: answer.json?.data?.access_token };
}

// Everything the stand-in shows of its models, read so that two looks at stand-ins that hold the
// same are equal. The requests come first: the look's own come after them.
export async function look(origin) {
  const state = {};
  state.requests = (await control(origin, 'GET', '/test/requests')).map((r) => `${r.method} ${r.path}`).filter((r) => !r.includes(' /test/'));
  state.session = await control(origin, 'GET', '/test/session');
  for (const route of [
    '/test/tavro-db',
    '/test/employees/deployments',
    '/test/employees/writes',
    '/test/employees/streams',
    '/test/wallet',
    '/test/memory',
    '/test/chat-requests',
    '/test/chat-gates',
    '/test/whisper-requests',
    '/test/embedding-requests',
    '/test/support-reports',
    '/test/passwords/bodies',
  ]) {
    state[route] = await control(origin, 'GET', route);
  }
  state.leftAccountSignsIn = (await signIn(origin, kLeftAccount)).status;
  state.scriptedRoute = (await call(origin, 'GET', '/left-behind-scripted')).status;
  state.updateFeed = (await call(origin, 'GET', '/desktop/latest.json')).status;
  await control(origin, 'POST', '/test/accounts', kLookingAccount);
  const { token } = await signIn(origin, kLookingAccount);
  state.policy = (await call(origin, 'GET', `/organizations/${kOrg}/private-models-policy`, { token })).json;
  state.apiKeys = (await call(origin, 'GET', `/organizations/${kOrg}/api-keys`, { token })).json;
  state.projects = (await call(origin, 'GET', '/publishers/tavro-db/projects', { token })).json;
  // Last: a look that drops what is queued takes nothing another key shows.
  state.queuedChatAnswers = (await control(origin, 'DELETE', '/test/chat-answers')).dropped;
  state.queuedWhisperReplies = (await control(origin, 'DELETE', '/test/whisper-replies')).dropped;
  return state;
}

// What a file leaves: an account signed in with its rows (a hosted project, an API key), queued
// answers, an employee, a wallet balance, modes and scripts set through the control routes, an
// update on offer, recorded requests and a support report.
export async function leave(origin) {
  await control(origin, 'POST', '/test/accounts', kLeftAccount);
  const { token } = await signIn(origin, kLeftAccount);
  assert.ok(token, 'the left account signs in');
  assert.equal((await call(origin, 'POST', '/publishers/tavro-db/projects', { token, body: { name: 'left-behind' } })).status, 201);
  const key = await call(origin, 'POST', `/organizations/${kOrg}/api-keys`, { token, body: { name: 'left', scopes: [] } });
  assert.ok(key.status < 300, `the left account's API key: HTTP ${key.status}`);
  await control(origin, 'POST', '/test/employees', { employees: [{ id: 'left-employee', skill_slug: 'left', name: 'Left Employee' }] });
  await control(origin, 'POST', '/test/wallet', { balance_atomic: 4242, can_claim: true });
  await control(origin, 'POST', '/test/private-policy', { policy: { mode: 'forced', hide_model_picker: true, ordered_model_ids: ['left'] } });
  await control(origin, 'POST', '/test/keep-sessions', { keep: true });
  await control(origin, 'POST', '/test/script', { method: 'GET', path: '/left-behind-scripted', status: 418 });
  await control(origin, 'POST', '/test/update-feed', { manifest: '{"version":"99.0.0"}', packageFile: fileURLToPath(import.meta.url) });
  await call(origin, 'GET', '/left-behind-row');
  assert.equal((await call(origin, 'POST', '/support/report', { token, body: { summary: 'left behind' } })).status, 201);
  await leaveQueued(origin);
}

// Answers queued for requests that never come.
export async function leaveQueued(origin) {
  await control(origin, 'POST', '/test/chat-answers', { chunks: ['left behind'] });
  await control(origin, 'POST', '/test/whisper-replies', { mode: 'text', body: 'left behind' });
}

// The keys of `now` that differ from `fresh`.
export function differences(fresh, now) {
  return Object.keys({ ...fresh, ...now }).filter((key) => JSON.stringify(fresh[key]) !== JSON.stringify(now[key]));
}
