// Shell commands end to end: the access check stands between the page and every plug-in command.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Driver } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;

describe('shell plug-in access', () => {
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

  it('refuses shell commands the capability does not grant, naming the command', async () => {
    for (const command of ['plugin:window|set_focus', 'plugin:shell|open', 'plugin:store|get', 'plugin:opener|open_path']) {
      assert.deepEqual(await session.invoke(command, {}), {
        kind: 'reject',
        value: `Command ${command} not allowed by ACL`,
      });
    }
  });

  it('keeps the opener from handing script, file and share URLs to the desktop', async () => {
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'smb://host/share']) {
      assert.deepEqual(await session.invoke('plugin:opener|open_url', { url }), {
        kind: 'reject',
        value: `Not allowed to open url ${url}`,
      });
    }
  });

  it('still runs the granted event and log commands', async () => {
    assert.equal((await session.invoke('plugin:event|listen', { event: 'e2e://acl' })).kind, 'resolve');
    assert.equal((await session.invoke('plugin:log|log', { level: 'info', message: 'e2e acl' })).kind, 'resolve');
  });
});
