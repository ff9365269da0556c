// Support reports outside the desktop shell: the built page, served from a loopback origin of this
// test (which hands the API's paths on to the vendor stand-in, as the vendor's own front does), opened
// in Debian's chromium through chromedriver. There the page keeps its install id in local storage
// (a malformed one made anew), and an error's report is held back for want of a session token: the
// page stays signed out outside the shell, the vendor's sign-in answer notwithstanding.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freePort, Session, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
// Debian's packages (scripts/debian-packages.txt): chromium and its driver.
const kChromium = '/usr/bin/chromium';
const kChromedriver = '/usr/bin/chromedriver';

const kAccount = {
  email: 'bea@browser.test',
  password: 'outside the shell',
  user_id: 'user-bea',
  name: 'Bea Browser',
  org_id: 'org-browser',
  org_name: 'Browser',
};
const kPlantedEmail = ['planted', '@', 'example.com'].join('');
const kTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2', '.json': 'application/json', '.wasm': 'application/wasm' };

// The built page from the test build's folder, with the stand-in's origin written in as the backend
// writes it for its own window (here: this server's origin, which relays to the stand-in); any path
// that is not a file of the page goes on to the stand-in.
function pageServer(dist) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://page');
    const file = path.join(dist, path.normalize(url.pathname === '/' ? '/index.html' : url.pathname));
    if (request.method === 'GET' && file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) {
      let body = readFileSync(file);
      if (file.endsWith('index.html')) {
        const origin = `http://${request.headers.host}`;
        body = Buffer.from(body.toString('utf8').replace('<head>', `<head>\n    <meta name="tavro-test-service-origin" content="${origin}">`));
      }
      response.writeHead(200, { 'content-type': kTypes[path.extname(file)] ?? 'application/octet-stream' });
      response.end(body);
      return;
    }
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const headers = { ...request.headers };
    delete headers.host;
    delete headers.origin;
    delete headers.referer;
    try {
      const answer = await fetch(vendor + request.url, {
        method: request.method,
        headers,
        body: chunks.length > 0 ? Buffer.concat(chunks) : undefined,
        signal: AbortSignal.timeout(30000),
      });
      const out = {};
      answer.headers.forEach((value, name) => {
        if (name !== 'content-encoding' && name !== 'content-length' && name !== 'transfer-encoding') out[name] = value;
      });
      response.writeHead(answer.status, out);
      response.end(Buffer.from(await answer.arrayBuffer()));
    } catch (error) {
      response.writeHead(502).end(String(error));
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('support reports from the page in a browser', () => {
  let server;
  let origin;
  let child;
  let driver;
  let session;
  let profile;

  before(async () => {
    assert.ok(existsSync(kChromium) && existsSync(kChromedriver), 'chromium and chromium-driver are missing (scripts/bootstrap installs them)');
    const dist = path.join(path.dirname(binary), 'page', 'dist');
    assert.ok(existsSync(path.join(dist, 'index.html')), `no built page at ${dist}`);
    await control('POST', '/test/accounts', kAccount);
    server = await pageServer(dist);
    origin = `http://127.0.0.1:${server.address().port}`;
    const port = await freePort();
    child = spawn(kChromedriver, [`--port=${port}`, '--allowed-ips=127.0.0.1'], { stdio: ['ignore', 'pipe', 'pipe'] });
    driver = new Driver(child, `http://127.0.0.1:${port}`);
    child.stdout.on('data', (chunk) => driver.output.push(chunk.toString()));
    child.stderr.on('data', (chunk) => driver.output.push(chunk.toString()));
    await waitFor(async () => (await driver.request('GET', '/status')).value?.ready, { what: 'chromedriver' });
    profile = mkdtempSync(path.join(process.env.HOME, 'chromium-'));
    const created = await driver.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName: 'chrome',
          'goog:chromeOptions': {
            binary: kChromium,
            args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions', `--user-data-dir=${profile}`, '--window-size=1200,800'],
          },
        },
      },
    });
    session = new Session(driver, created.value.sessionId, created.value.capabilities);
    await session.navigate(`${origin}/`);
    await session.waitForApp();
  });

  after(async () => {
    if (session && process.env.TAVRO_E2E_ARTIFACTS) await session.screenshot(path.join(process.env.TAVRO_E2E_ARTIFACTS, 'support_browser.png')).catch(() => {});
    await session?.close();
    child?.kill('SIGTERM');
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  const reports = async () => (await control('GET', '/test/support-reports')).map((entry) => ({ ...entry, report: JSON.parse(entry.body) }));

  // The page keeps no credential of its own: outside the desktop shell every credential read answers
  // nothing, so the page stays signed out there even after the vendor took the sign-in, and a report
  // needs the session's token. The branch runs whole up to that check.
  it('keeps the install id in local storage and, signed out, sends no report of an error', async () => {
    await session.click('button.sign-in');
    const panel = '.slide-panel[data-panel="account"]';
    await waitFor(() => session.present(`${panel} input[type="email"]`), { what: 'the sign-in form' });
    await session.typeInto(`${panel} input[type="email"]`, kAccount.email);
    await session.typeInto(`${panel} input[type="password"]`, kAccount.password);
    await session.click(`${panel} button[type="submit"]`);
    // The vendor answers the sign-in; the page has nowhere to keep its token and stays signed out.
    await waitFor(async () => (await control('GET', '/test/session')).access_token, { what: 'the sign-in at the stand-in', timeoutMs: 30000 });
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    // What the reporter says about a submission goes to the console it kept before its hooks.
    await session.run(`
      window.__e2eSubmissions = [];
      const passOn = window.__tavroSupportOriginalWarn;
      window.__tavroSupportOriginalWarn = (...args) => {
        const text = args.map(String).join(' ');
        if (text.startsWith('[support-report]')) window.__e2eSubmissions.push(text);
        return passOn?.(...args);
      };`);
    const before = (await reports()).length;
    await session.run(`localStorage.setItem('tavro_support_install_id', 'not-hex'); setTimeout(() => { throw new Error('browser boom for ' + arguments[0]); }, 0);`, kPlantedEmail);
    const said = await waitFor(async () => (await session.run(`return window.__e2eSubmissions`)).find((text) => text.includes('reason=')) ?? null, {
      what: "the reporter's submission",
      timeoutMs: 30000,
    });
    assert.match(said, /reason=no-session-token\)$/);
    // The malformed id was made anew: 16 lowercase hex digits.
    assert.match(await session.run(`return localStorage.getItem('tavro_support_install_id')`), /^[0-9a-f]{16}$/);
    assert.deepEqual((await reports()).slice(before), []);
  });
});
