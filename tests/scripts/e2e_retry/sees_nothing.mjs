// The last file of the runner's own test group (tests/scripts/e2e_retry_test.sh): it runs after two
// files that left state at the stand-in (one of them killed part-way) and finds the stand-in as it
// was when the group started.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { differences, look } from './stand_in_state.mjs';

const dir = process.env.TAVRO_E2E_RETRY_TEST_DIR;
const origin = process.env.TAVRO_E2E_VENDOR_ORIGIN;

test('a file after others in its group finds the stand-in as it started', async () => {
  writeFileSync(path.join(dir, 'last-file'), '');
  const fresh = JSON.parse(readFileSync(path.join(dir, 'fresh.json'), 'utf8'));
  assert.deepEqual(differences(fresh, await look(origin)), [], 'what the earlier files left is still at the stand-in');
});
