// The look review's clipping check on controls planted in the real window's page: what it must find
// (a control pushed past the pane that hides its overflow, a window scrolling sideways) and what it
// must let pass (a long list scrolling in its own pane, a control in a closed disclosure, a menu
// positioned over the window from inside a clipped pane).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, waitFor } from './webdriver.mjs';
import { binary, closeWindow, clippingScript, kSizes } from './look_kit.mjs';

const plant = (session, html) =>
  session.run(
    `const holder = document.createElement('div');
     holder.id = 'planted';
     holder.style.cssText = 'position: absolute; left: 20px; top: 20px; z-index: 9999; background: canvas;';
     holder.innerHTML = arguments[0];
     document.body.append(holder);`,
    html,
  );

describe('the clipping check', () => {
  let driver;
  let session;
  let baseline;
  let env;

  before(async () => {
    env = freshEnv('lookclipping');
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await waitFor(() => session.present('button.sign-in'), { what: 'the signed-out title bar', timeoutMs: 30000 });
    await session.setRect(kSizes[1]);
    baseline = await session.run(clippingScript);
  });

  after(async () => {
    await closeWindow(driver, session, env?.HOME);
  });

  const pane = (inner, style = 'overflow: hidden') => `<div style="width: 200px; height: 120px; ${style}">${inner}</div>`;
  const list = Array.from({ length: 40 }, (_, index) => `<button type="button" style="display: block">Entry ${index}</button>`).join('');

  for (const [what, html, expected] of [
    [
      'a control pushed past its pane',
      pane('<div style="display: flex; width: 400px"><span style="width: 150px"></span><button type="button">Planted save</button></div>'),
      [/^Planted save \(button\) cut by div$/],
    ],
    ['a control pushed below its pane', pane('<div style="height: 110px"></div><button type="button">Planted below</button>'), [/^Planted below \(button\) cut by div$/]],
    ['a long list scrolling in its pane', pane(list, 'overflow: auto'), []],
    ['a list in a scroller inside a hiding pane', pane(`<div style="height: 120px; overflow-y: auto">${list}</div>`), []],
    ['a control in a closed disclosure', `<details><summary>More</summary><button type="button">Hidden inside</button></details>`, []],
    ['a control in a collapsed section', pane('<div style="max-height: 0; overflow: hidden"><button type="button">Collapsed</button></div>'), []],
    ['a control wholly scrolled away', pane('<div style="height: 400px"></div><button type="button">Far down</button>', 'overflow: auto'), []],
    ['a menu drawn over the window from a clipped pane', pane('<div style="position: fixed; left: 150px; top: 100px"><button type="button">Menu entry</button></div>'), []],
    ['a page wider than the window', '<div style="position: absolute; left: 0; width: 3000px; height: 4px"></div>', [/^the window scrolls sideways/]],
  ]) {
    it(`${expected.length > 0 ? 'finds' : 'passes'} ${what}`, async () => {
      await plant(session, html);
      try {
        const found = (await session.run(clippingScript)).filter((entry) => !baseline.includes(entry));
        assert.equal(found.length, expected.length, JSON.stringify(found));
        expected.forEach((pattern, index) => assert.match(found[index], pattern));
      } finally {
        await session.run(`document.getElementById('planted')?.remove()`);
      }
    });
  }
});
