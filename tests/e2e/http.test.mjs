// The page's HTTP client end to end: the shell sends only to hosts on its allow-list, which in a test
// build holds the loopback vendor stand-in and the compiled-in outside hosts.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Driver } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;

const config = (url, extra = {}) => ({ clientConfig: { method: 'GET', url, headers: [], data: null, ...extra } });

describe('page HTTP client', () => {
  let driver;
  let session;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
  });

  after(async () => {
    await session?.close();
    driver?.stop();
  });

  it('refuses a host off the list before anything is sent', async () => {
    assert.deepEqual(await session.invoke('plugin:http|fetch', config('https://example.invalid/')), {
      kind: 'reject',
      value: 'url not allowed on the configured scope: https://example.invalid/',
    });
  });

  it('fetches from a listed host and reads the body to its end', async () => {
    const url = `${vendor}/e2e/page-http?from=window`;
    const rid = await session.invoke('plugin:http|fetch', config(url, { headers: [['x-e2e', 'yes']] }));
    assert.equal(rid.kind, 'resolve', JSON.stringify(rid));
    const sent = await session.invoke('plugin:http|fetch_send', { rid: rid.value });
    assert.equal(sent.kind, 'resolve', JSON.stringify(sent));
    // The stand-in has no such route.
    assert.equal(sent.value.status, 404);
    assert.equal(sent.value.statusText, 'Not Found');
    assert.equal(sent.value.url, url);
    assert.ok(Array.isArray(sent.value.headers));

    const body = sent.value.rid;
    for (let reads = 0; ; reads += 1) {
      assert.ok(reads < 100, 'the body never ended');
      const chunk = await session.invoke('plugin:http|fetch_read_body', { rid: body });
      assert.equal(chunk.kind, 'resolve', JSON.stringify(chunk));
      if (chunk.value === null) break;
      assert.equal(typeof chunk.value, 'string');
    }
    assert.deepEqual(await session.invoke('plugin:http|fetch_read_body', { rid: body }), {
      kind: 'reject',
      value: `no HTTP response body with id ${body}`,
    });
  });

  it('forgets a cancelled request', async () => {
    const rid = await session.invoke('plugin:http|fetch', config(`${vendor}/e2e/never-sent`));
    assert.equal(rid.kind, 'resolve', JSON.stringify(rid));
    assert.deepEqual(await session.invoke('plugin:http|fetch_cancel', { rid: rid.value }), {
      kind: 'resolve',
      value: null,
    });
    assert.deepEqual(await session.invoke('plugin:http|fetch_send', { rid: rid.value }), {
      kind: 'reject',
      value: `no HTTP request with id ${rid.value}`,
    });
  });

  it('frees the handles of a page when it reloads', async () => {
    const unsent = await session.invoke('plugin:http|fetch', config(`${vendor}/e2e/before-reload`));
    assert.equal(unsent.kind, 'resolve', JSON.stringify(unsent));
    const sent = await session.invoke('plugin:http|fetch_send', {
      rid: (await session.invoke('plugin:http|fetch', config(`${vendor}/e2e/body-before-reload`))).value,
    });
    assert.equal(sent.kind, 'resolve', JSON.stringify(sent));
    await session.refresh();
    await session.waitForApp();
    assert.deepEqual(await session.invoke('plugin:http|fetch_send', { rid: unsent.value }), {
      kind: 'reject',
      value: `no HTTP request with id ${unsent.value}`,
    });
    assert.deepEqual(await session.invoke('plugin:http|fetch_read_body', { rid: sent.value.rid }), {
      kind: 'reject',
      value: `no HTTP response body with id ${sent.value.rid}`,
    });
  });

  it('names an argument that does not fit', async () => {
    assert.deepEqual(await session.invoke('plugin:http|fetch_send', { rid: 'one' }), {
      kind: 'reject',
      value: 'invalid args `rid` for command plugin:http|fetch_send',
    });
  });
});
