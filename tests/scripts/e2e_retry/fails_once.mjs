// A window-test file for the runner's own test (tests/scripts/e2e_retry_test.sh): its first run notes
// what it finds of the file before it at the stand-in, leaves state everywhere a test file can (the
// stand-in's models, a file in its home, a process still running) and is killed as node kills a file
// at its time limit, before any after hook; its second run checks that none of it is there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { standInControl } from '../../e2e/webdriver.mjs';
import { differences, leave, look } from './stand_in_state.mjs';

const dir = process.env.TAVRO_E2E_RETRY_TEST_DIR;
const origin = process.env.TAVRO_E2E_VENDOR_ORIGIN;
const control = standInControl(origin);
const mark = path.join(dir, 'first-attempt.json');
const kLeftover = 'tavro-retry-leftover';

test('a file that fails once runs again from nothing of its first run', async () => {
  const fresh = JSON.parse(readFileSync(path.join(dir, 'fresh.json'), 'utf8'));
  const found = differences(fresh, await look(origin));
  if (!existsSync(mark)) {
    // Killed below before it could fail on it: the runner's test reads what it found.
    writeFileSync(path.join(dir, 'first-attempt-found.json'), JSON.stringify(found));
    await leave(origin);
    // The stand-in records every request: this one is a row of the first run's.
    await fetch(`${origin}/first-attempt-row`).catch(() => {});
    writeFileSync(path.join(process.env.HOME, 'first-attempt'), 'left in the home\n');
    const child = spawn('bash', ['-c', 'sleep 600; true', kLeftover], { detached: true, stdio: 'ignore' });
    child.unref();
    writeFileSync(mark, JSON.stringify({ pid: child.pid, home: process.env.HOME }));
    process.kill(process.pid, 'SIGKILL');
  }
  const first = JSON.parse(readFileSync(mark, 'utf8'));
  writeFileSync(path.join(dir, 'second-attempt'), '');
  assert.deepEqual(found, [], "the stand-in still holds the first run's state");
  const paths = (await control('GET', '/test/requests')).map((request) => request.path);
  assert.ok(!paths.some((p) => p.startsWith('/first-attempt-row')), `the stand-in still holds the first run's request: ${paths.join(' ')}`);
  assert.ok(!existsSync(path.join(first.home, 'first-attempt')), "the first run's home is still there");
  assert.ok(!existsSync(path.join(process.env.HOME, 'first-attempt')), "the home holds the first run's file");
  let cmdline = '';
  try {
    cmdline = readFileSync(`/proc/${first.pid}/cmdline`, 'utf8');
  } catch {
    // Gone, as it should be.
  }
  assert.ok(!cmdline.includes(kLeftover), "the first run's process is still running");
});
