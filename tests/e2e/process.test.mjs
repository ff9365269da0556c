// The process plug-in end to end: the page ends the app with a status of its choosing, or has it
// start again in its own place, and both go through the app's usual exit steps.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, appCopies, freshEnv, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
// A HOME of its own: the log this test counts lines in starts over empty once it is full, which a
// log shared with the files before it could reach in the middle of a count.
const env = freshEnv('process');
const logFile = path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
const readLog = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
const count = (text, line) => text.split('\n').filter((entry) => entry.includes(line)).length;
const kExitLine = '[App] Exit event';
const kStartLine = '[OAuth Server] Listening';

// WebDriver starts this instead of the app, so the test learns the app's exit status.
function wrapper(folder) {
  const script = path.join(folder, 'tavro-desktop');
  writeFileSync(script, `#!/bin/sh\n"${binary}" "$@"\necho $? > "${folder}/status"\n`);
  chmodSync(script, 0o755);
  return script;
}

const runningCopies = () => appCopies(binary);

describe('process plug-in', () => {
  let folder;
  let driver;

  before(async () => {
    folder = mkdtempSync(path.join(os.tmpdir(), 'tavro-process-'));
    driver = await Driver.start(env);
  });

  after(() => {
    for (const pid of runningCopies()) process.kill(pid, 'SIGKILL');
    driver?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it('ends the app with the status the page asked for, after the exit steps', async () => {
    const statusFile = path.join(folder, 'status');
    rmSync(statusFile, { force: true });
    const exitsBefore = count(readLog(), kExitLine);
    const session = await driver.session(wrapper(folder));
    await session.waitForApp();
    assert.deepEqual(await session.invoke('plugin:process|exit', { code: 'three' }), {
      kind: 'reject',
      value: 'invalid args `code` for command plugin:process|exit',
    });
    await session.invoke('plugin:process|exit', { code: 3 }).catch(() => {});
    await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim() !== '', {
      timeoutMs: 30000,
      what: 'the app to exit',
    });
    assert.equal(readFileSync(statusFile, 'utf8').trim(), '3');
    assert.equal(count(readLog(), kExitLine), exitsBefore + 1);
    await session.close();
  });

  it('restarts in place: the exit steps run, then a fresh copy starts in the same process', async () => {
    const session = await driver.session(wrapper(folder));
    await session.waitForApp();
    const [pid] = runningCopies();
    assert.ok(pid, 'the app runs');
    const before = readLog();
    await session.invoke('plugin:process|restart').catch(() => {});
    await waitFor(() => count(readLog(), kStartLine) === count(before, kStartLine) + 1, {
      timeoutMs: 30000,
      what: 'the app to start again',
    });
    const text = readLog();
    assert.equal(count(text, kExitLine), count(before, kExitLine) + 1);
    assert.ok(text.lastIndexOf(kExitLine) < text.lastIndexOf(kStartLine), 'the exit steps ran before the new start');
    // The same process, now running a fresh copy of the program.
    assert.deepEqual(runningCopies(), [pid]);
  });
});
