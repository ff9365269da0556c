// The first file of the runner's own test group (tests/scripts/e2e_retry_test.sh): it notes the
// stand-in as it starts, then leaves state in every model the files after it look at.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { differences, leave, leaveQueued, look } from './stand_in_state.mjs';

const dir = process.env.TAVRO_E2E_RETRY_TEST_DIR;
const origin = process.env.TAVRO_E2E_VENDOR_ORIGIN;

test('a file leaves its accounts, rows, answers, employees and modes at the stand-in', async () => {
  const fresh = await look(origin);
  writeFileSync(path.join(dir, 'fresh.json'), JSON.stringify(fresh));
  await leave(origin);
  // Each of these must show what was left, or the later files' looks would find nothing to miss.
  const shown = differences(fresh, await look(origin));
  for (const key of [
    'requests',
    'session',
    '/test/tavro-db',
    '/test/employees/deployments',
    '/test/wallet',
    '/test/support-reports',
    'leftAccountSignsIn',
    'scriptedRoute',
    'updateFeed',
    'policy',
    'apiKeys',
    'queuedChatAnswers',
    'queuedWhisperReplies',
  ]) {
    assert.ok(shown.includes(key), `the look does not show what was left in ${key}`);
  }
  // The look took the queued ones; these stay for the runner to name.
  await leaveQueued(origin);
});
