// A window-test file for the runner's unwinding test (tests/scripts/e2e_unwind_test.sh), unmarked: it
// records the sanitizer options its app would start with, and the suppression lines they name (the
// file goes with the run).
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

test('records its options', () => {
  const dir = process.env.TAVRO_E2E_UNWIND_TEST_DIR;
  const file = /(?:^|:)suppressions=([^:]*)/.exec(process.env.LSAN_OPTIONS ?? '')?.[1];
  const lines = file ? readFileSync(file, 'utf8').split('\n') : [];
  writeFileSync(path.join(dir, 'shallow.json'), JSON.stringify({ asan: process.env.ASAN_OPTIONS, lsan: process.env.LSAN_OPTIONS, lines }));
});
