// The desktop shell end to end: the real window under Xvfb, driven by WebKitWebDriver.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, appCopies, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const home = process.env.HOME;
assert.ok(binary && existsSync(binary), `TAVRO_E2E_BINARY must name the built tavro-desktop (got ${binary})`);

const logFile = path.join(process.env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
const readLog = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');

const appProcesses = () => appCopies(binary);

// A page of another origin that the application's page may frame (the policy allows loopback
// frames): it tries every way it has to reach the bridge and reports to the parent.
function startFrameServer() {
  const page = `<!doctype html><script>
    const report = {};
    report.handlerInFrame = typeof window.webkit;
    try { report.parentDocument = typeof parent.document.dispatchEvent; } catch (error) { report.parentDocument = error.name; }
    try { report.topHandler = typeof top.webkit; } catch (error) { report.topHandler = error.name; }
    report.ownDocumentTaken = !document.dispatchEvent(new CustomEvent('tavro:ipc', {
      detail: '1\\u0000greet\\u0000{"name":"frame"}', cancelable: true }));
    let answered = false;
    document.addEventListener('tavro:ipc-reply', () => { answered = true; });
    setTimeout(() => { report.answered = answered; parent.postMessage({ frameProbe: report }, '*'); }, 300);
  </script>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('desktop shell', () => {
  let driver;
  let session;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'shell-main-window.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens one window "main" with the page of the application origin', async () => {
    assert.equal(session.capabilities.browserName, 'TavroDesktop');
    const page = await session.run('return [document.location.origin, document.location.href, document.title]');
    assert.deepEqual(page, ['tavro-app://localhost', 'tavro-app://localhost/index.html', 'Tavro']);
    const rect = await session.rect();
    assert.deepEqual([rect.width, rect.height], [1200, 800]);
    assert.equal(appProcesses().length, 1);
  });

  it('keeps the window at least 800 by 600', async () => {
    const rect = await session.setRect({ width: 400, height: 300 });
    assert.ok(rect.width >= 800 && rect.height >= 600, `window became ${rect.width}x${rect.height}`);
    await session.setRect({ width: 1200, height: 800 });
  });

  it('answers a command called through the page bridge, and rejects an unknown one', async () => {
    assert.deepEqual(await session.invoke('greet', { name: 'e2e' }), {
      kind: 'resolve',
      value: 'Hello, e2e! This greeting came from the Tavro desktop backend.',
    });
    assert.deepEqual(await session.invoke('no_such_command'), { kind: 'reject', value: 'command no_such_command not found' });
    const missing = await session.invoke('greet', {});
    assert.equal(missing.kind, 'reject');
    assert.match(missing.value, /name/);
  });

  it('delivers an event emitted by the page to its listeners', async () => {
    const seen = await session.runAsync(`
      const id = () => String(Math.floor(Math.random() * 1e9) + 1);
      const call = (command, args) => new Promise((resolve) => {
        const key = id();
        const onReply = (event) => {
          if (!event.detail.startsWith(key + '\\u0000')) return;
          document.removeEventListener('tavro:ipc-reply', onReply);
          resolve(event.detail.slice(key.length + 1));
        };
        document.addEventListener('tavro:ipc-reply', onReply);
        document.dispatchEvent(new CustomEvent('tavro:ipc', {
          detail: key + '\\u0000' + command + '\\u0000' + JSON.stringify(args), cancelable: true }));
      });
      document.addEventListener('tavro:event', (event) => {
        const batch = [].concat(JSON.parse(event.detail));
        const mine = batch.find((item) => item.event === 'e2e://ping');
        if (mine) done(mine.payload);
      });
      call('plugin:event|listen', { event: 'e2e://ping' })
        .then(() => call('plugin:event|emit', { event: 'e2e://ping', payload: { n: 7 } }));
      setTimeout(() => done('no event'), 5000);`);
    assert.deepEqual(seen, { n: 7 });
  });

  it('applies the content security policy to the page', async () => {
    const blocked = await session.runAsync(`
      window.__inlineRan = false;
      document.addEventListener('securitypolicyviolation', (event) => done(event.violatedDirective), { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.append(script);
      setTimeout(() => done(window.__inlineRan ? 'ran' : 'silently blocked'), 1000);`);
    assert.match(blocked, /^script-src/);
  });

  // The page shows local files through the asset scheme in images and media (the policy keeps
  // fetch to its own origin); byte ranges and their statuses are covered by the unit tests.
  it('serves local pictures over the asset scheme and refuses paths that are not valid', async () => {
    const folder = path.join(home, 'pictures here');
    mkdirSync(folder, { recursive: true });
    const picture = path.join(folder, 'dot #1.png');
    writeFileSync(
      picture,
      Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64'),
    );
    const results = await session.runAsync(
      `const load = (file) => new Promise((resolve) => {
         const image = new Image();
         image.onload = () => resolve('loaded ' + image.naturalWidth + 'x' + image.naturalHeight);
         image.onerror = () => resolve('refused');
         image.src = 'asset://localhost/' + encodeURIComponent(file);
       });
       Promise.all(arguments[0].map(load)).then(done);`,
      [picture, path.join(folder, 'missing.png'), `${folder}/../pictures here/dot #1.png`],
    );
    assert.deepEqual(results, ['loaded 1x1', 'refused', 'refused']);
  });

  it('keeps a frame of another origin from calling any command', async () => {
    const server = await startFrameServer();
    try {
      const src = `http://127.0.0.1:${server.address().port}/`;
      const report = await session.runAsync(
        `window.addEventListener('message', (event) => { if (event.data && event.data.frameProbe) done(event.data.frameProbe); });
         const frame = document.createElement('iframe');
         frame.src = arguments[0];
         document.body.append(frame);
         setTimeout(() => done('the frame did not load'), 10000);`,
        src,
      );
      assert.deepEqual(report, {
        handlerInFrame: 'undefined',
        parentDocument: 'SecurityError',
        topHandler: 'SecurityError',
        ownDocumentTaken: false,
        answered: false,
      });
      // The application's own page still reaches the backend.
      assert.equal((await session.invoke('greet', { name: 'top' })).kind, 'resolve');
    } finally {
      server.close();
    }
  });

  it('hands a second launch to the running copy, which logs it redacted and focuses its window', async () => {
    await session.request('POST', '/window/minimize', {});
    assert.deepEqual(await session.run('return [document.hasFocus(), document.visibilityState]'), [false, 'hidden']);
    // Only what the log gains from here: other files' apps share this log.
    const mark = readLog().length;
    const launch = spawn(binary, ['tavro://callback?code=secret-code-123&state=s1'], {
      env: { ...process.env, TAVRO_E2E_REMOTE_DEBUG_PORT: '' },
      stdio: 'ignore',
    });
    const status = await new Promise((resolve) => launch.on('exit', (code) => resolve(code)));
    assert.equal(status, 0);
    const line = await waitFor(() => readLog().slice(mark).split('\n').find((text) => text.includes('[single-instance]')), {
      what: 'the second-launch log line',
    });
    assert.match(line, /Second launch blocked; focusing existing window\. args=\[".*", "tavro:\/\/callback\?code=\[REDACTED\]&state=\[REDACTED\]"\] cwd=/);
    assert.doesNotMatch(readLog(), /secret-code-123/);
    assert.equal(appProcesses().length, 1);
    await waitFor(() => session.run("return document.visibilityState === 'visible' && document.hasFocus()"), {
      what: 'the main window to come back with the focus',
    });
  });

  it('tells the page about the build and refuses validation control', async () => {
    const port = await session.invoke('get_desktop_oauth_callback_port');
    assert.equal(port.kind, 'resolve', JSON.stringify(port));
    const info = await session.invoke('get_validation_runtime_info');
    assert.equal(info.kind, 'resolve', JSON.stringify(info));
    // (WebDriver hands objects back in an order of its own; the key order is checked without it.)
    assert.deepEqual(info.value, {
      isValidation: false,
      controlEnabled: false,
      identifier: 'ai.tavro.desktop',
      oauthCallbackPort: port.value,
      processId: Number(appProcesses()[0]),
    });
    // The control state is registered, so the refusal is the command's own, not a missing state.
    for (const [command, args] of [['validation_control_frontend_ready', {}], ['validation_control_reply', { reply: { id: '1', ok: true } }]]) {
      assert.deepEqual(await session.invoke(command, args), { kind: 'reject', value: 'validation control is not available in this build' });
    }
  });

  it('shows the app again after a reload on a deep path', async () => {
    await session.navigate('tavro-app://localhost/settings/profile');
    await session.waitForApp();
    assert.equal(await session.run('return document.location.origin'), 'tavro-app://localhost');
    await session.refresh();
    await session.waitForApp();
    assert.equal(await session.url(), 'tavro-app://localhost/settings/profile');
  });
});

describe('page data', () => {
  it('keeps local storage across a restart of the app', async () => {
    const driver = await Driver.start(process.env);
    const value = `kept-${Date.now()}`;
    try {
      const first = await driver.session(binary);
      await first.waitForApp();
      await first.run('localStorage.setItem("tavro:e2e", arguments[0])', value);
      await first.close();
      await waitFor(() => appProcesses().length === 0, { what: 'the first copy to end' });

      const second = await driver.session(binary);
      try {
        await second.waitForApp();
        assert.equal(await second.run('return localStorage.getItem("tavro:e2e")'), value);
      } finally {
        await second.close();
      }
    } finally {
      driver.stop();
    }
  });
});

if (artifacts) mkdirSync(artifacts, { recursive: true });
