// The page's web process dying in the real window: the window loads the page again, up to three
// times in five minutes, then leaves it and says so in the log. A killed web process is what WebKit
// reports as a crash; WebDriver ends its session with it, so the test reads the app's processes and
// its log.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, appCopies, freshEnv, sleep, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;

// The app's live web processes (its children of that name).
function webProcesses(app) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return stat.includes('(WebKitWebProces') && fields[1] === String(app) && fields[0] !== 'Z';
      } catch {
        return false;
      }
    })
    .map(Number);
}

describe('a page whose web process dies', () => {
  let env;
  let driver;
  let app;
  const logFile = () => path.join(env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
  const logged = (text) => (existsSync(logFile()) ? readFileSync(logFile(), 'utf8').split(text).length - 1 : 0);

  before(async () => {
    env = freshEnv('pagecrash');
    driver = await Driver.start(env);
    const session = await driver.session(binary);
    await session.waitForApp();
    [app] = appCopies(binary);
    assert.ok(app, 'the app is running');
  });

  after(async () => {
    driver?.stop();
    for (const pid of appCopies(binary)) process.kill(pid, 'SIGTERM');
    await waitFor(() => appCopies(binary).length === 0, { what: 'the app to end', timeoutMs: 20000 }).catch(() => {
      for (const pid of appCopies(binary)) process.kill(pid, 'SIGKILL');
    });
  });

  it('is loaded again three times, then left with the reason in the log', async () => {
    for (let crash = 1; crash <= 4; crash++) {
      const [web] = await waitFor(() => {
        const found = webProcesses(app);
        return found.length > 0 ? found : null;
      }, { what: `the web process before crash ${crash}`, timeoutMs: 30000 });
      process.kill(web, 'SIGKILL');
      if (crash <= 3) {
        await waitFor(() => logged("The page of window 'main' is loaded again") === crash, {
          what: `the page loaded again after crash ${crash}`,
          timeoutMs: 60000,
        });
        const now = webProcesses(app);
        assert.ok(now.length > 0 && !now.includes(web), `a new web process after crash ${crash} (${now})`);
      }
    }
    await waitFor(() => logged("The page of window 'main' stopped 4 times in 300 s; it is not loaded again") === 1, {
      what: 'the fourth crash left',
      timeoutMs: 30000,
    });
    // Past the reload's delay: nothing loads it.
    await sleep(2000);
    assert.deepEqual(webProcesses(app), [], 'a web process started after the last crash');
    assert.equal(logged("The page of window 'main' is loaded again"), 3);
    assert.equal(appCopies(binary).length, 1, 'the app is still running');
  });
});
