// The look review's wait for the screen to settle, in the real window's page: it ends only once a fade
// that a change has just started is drawn at its end, also on a machine so busy that a frame's work
// runs long, where a fade's time can be up while the styles still hold its first frame.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { settled, signedOutWindow } from './look_kit.mjs';

describe('the wait for the screen to settle', () => {
  const win = signedOutWindow('looksettle');

  for (const busyMs of [0, 300]) {
    it(`ends with a fade drawn at its end${busyMs > 0 ? `, each frame's work taking ${busyMs} ms` : ''}`, async () => {
      // The fade starts with the next frame, as a dialog that a press opens. The opacity is read
      // each time the screen is asked about its animations, so the last reading is the one the
      // wait ended on. A wait that reads between frames ends early on most fades, not on all:
      // five of them.
      for (let round = 0; round < 5; round++) await fadeSettles(busyMs);
    });
  }

  async function fadeSettles(busyMs) {
    await win.session.run(
      `const busy = arguments[0];
       const raf = window.requestAnimationFrame.bind(window);
       window.__lookRaf = raf;
       let planted = false;
       window.requestAnimationFrame = (callback) => raf((time) => {
         callback(time);
         if (!planted) {
           planted = true;
           const fade = document.createElement('div');
           fade.id = 'planted-fade';
           fade.textContent = 'Fading in';
           fade.style.cssText = 'position: fixed; left: 10px; top: 10px; z-index: 9999; animation: appear 120ms ease-out';
           document.body.append(fade);
         }
         if (busy > 0) setTimeout(() => { const end = performance.now() + busy; while (performance.now() < end); }, 0);
       });
       const animations = document.getAnimations.bind(document);
       window.__lookReadings = [];
       document.getAnimations = () => {
         const fade = document.getElementById('planted-fade');
         if (fade) window.__lookReadings.push(getComputedStyle(fade).opacity);
         return animations();
       };`,
      busyMs,
    );
    try {
      await settled(win.session);
      const readings = await win.session.run(`return window.__lookReadings`);
      assert.ok(readings.length > 0, 'the wait never asked about the fade');
      assert.equal(readings.at(-1), '1', `the wait ended on a fade at ${readings.at(-1)} (readings: ${readings.join(', ')})`);
    } finally {
      await win.session.run(
        `window.requestAnimationFrame = window.__lookRaf;
         delete document.getAnimations;
         document.getElementById('planted-fade')?.remove();`,
      );
    }
  }
});
