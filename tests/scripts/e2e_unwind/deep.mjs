// A window-test file for the runner's unwinding test (tests/scripts/e2e_unwind_test.sh): marked for the
// deep unwinding, it records the sanitizer options its app would start with. Its first run fails on
// purpose, so its retry's options are recorded too.
// e2e-unwind: deep
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

test('records its options', () => {
  const dir = process.env.TAVRO_E2E_UNWIND_TEST_DIR;
  const first = path.join(dir, 'deep.json');
  const out = existsSync(first) ? path.join(dir, 'deep-retry.json') : first;
  writeFileSync(out, JSON.stringify({ asan: process.env.ASAN_OPTIONS, lsan: process.env.LSAN_OPTIONS }));
  if (out === first) throw new Error('fails once, so that the retry runs');
});
