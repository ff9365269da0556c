// A published employee's intro video plays from an https storage host, in the real window against the
// vendor stand-in: the player's address is on the vendor API, which sends it on to the storage host
// behind the stand-in's TLS front; the player reads the video's metadata (its length), the storage
// host serves the bytes, and the page's security policy refuses none of the video's media.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);

const kAccount = {
  email: 'ines@intro-video.test',
  password: 'roll the tape',
  user_id: 'user-ines',
  name: 'Ines Intro',
  org_id: 'org-intro-video',
  org_name: 'Intros',
};
const kEmployee = { id: 'dep-e2e-presenter', skill_slug: 'presenter', name: 'Pat Presenter', mode: 'always_on', organization_id: kAccount.org_id };
const kSeconds = 6;
const kPlayer = 'video[aria-label="Live intro video, video 1 of 1"]';
const env = freshEnv('employee-intro-video');

// Every policy violation of the page, recorded from before the detail screen opens.
const kWatchPolicy = `
  if (window.__policyWatch) return;
  window.__policyWatch = [];
  document.addEventListener('securitypolicyviolation', (event) =>
    window.__policyWatch.push(event.violatedDirective + ' ' + event.blockedURI));`;

describe("a published employee's intro video", () => {
  let driver;
  let session;
  let folder;

  before(async () => {
    // A portrait WebM of six seconds, made here so no media file lives in the tree. One encoder
    // thread: on four busy cores libvpx's threads took 30 s of CPU (and of wall time) for what one
    // thread encodes in under one.
    folder = mkdtempSync(path.join(os.tmpdir(), 'tavro-intro-video-'));
    const file = path.join(folder, 'intro.webm');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `color=c=teal:s=540x960:r=10:d=${kSeconds}`, '-c:v', 'libvpx', '-b:v', '100k', '-threads', '1', file]);
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', {
      employees: [kEmployee],
      intro_video: { deployment_id: kEmployee.id, slug: 'pat-presenter', display_name: kEmployee.name, file, width: 540, height: 960, duration_ms: kSeconds * 1000 },
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee-intro-video.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('loads its metadata from the https storage host with nothing refused', async () => {
    const row = `.employees-section .employee-row[aria-label^="Open ${kEmployee.name},"]`;
    await waitFor(() => session.present(row), { what: 'the employee in the sidebar', timeoutMs: 60000 });
    await session.run(kWatchPolicy);
    await session.run(`document.querySelector(arguments[0]).click()`, row);
    await waitFor(() => session.present(kPlayer), { what: 'the intro video player', timeoutMs: 60000 });

    const source = await session.run(`return document.querySelector(arguments[0]).currentSrc`, kPlayer);
    assert.ok(source.startsWith(`${vendor}/publishers/tavro-agent/templates/pat-presenter/intro-video?object_id=`), source);
    const played = await waitFor(
      async () => {
        const state = await session.run(
          `const video = document.querySelector(arguments[0]);
           return { ready: video.readyState, duration: video.duration, error: video.error?.code ?? null }`,
          kPlayer,
        );
        return state.ready >= 1 && Number.isFinite(state.duration) ? state : null;
      },
      { what: "the intro video's metadata", timeoutMs: 60000 },
    );
    assert.equal(played.error, null);
    assert.ok(Math.abs(played.duration - kSeconds) < 0.5, `the video lasts ${played.duration} s`);

    // The bytes came from the storage host (reached through the TLS front), after the vendor's redirect.
    const requests = await control('GET', '/test/requests');
    const asked = requests.filter((request) => request.method === 'GET' && request.path.startsWith('/publishers/tavro-agent/templates/pat-presenter/intro-video'));
    const served = requests.filter((request) => request.method === 'GET' && request.path.startsWith('/test/storage/intro-video/'));
    assert.ok(asked.length > 0, 'the player asked the vendor for the video');
    assert.ok(served.length > 0, 'the storage host served the video');
    // The media directive refused nothing. (The still is an image on the vendor API, which a test build
    // serves over plain http where a release's is https, so only here does img-src refuse it.)
    const refused = await session.run(`return window.__policyWatch`);
    assert.deepEqual(
      refused.filter((violation) => !violation.startsWith(`img-src ${vendor}/publishers/tavro-agent/templates/pat-presenter/intro-video/poster?`)),
      [],
    );
  });
});
