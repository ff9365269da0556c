// The look review's Tab walk on controls planted in the real window's page: what it must find (a
// control that takes the focus without a ring, the controls after one that keeps Tab to itself) and
// what it must let pass (the signed-out shell as it is, a terminal that takes Tab as its own input,
// with the walk going on past it).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { tabWalk, signedOutWindow } from './look_kit.mjs';

const plant = (session, html) =>
  session.run(
    `const holder = document.createElement('div');
     holder.id = 'planted';
     holder.innerHTML = arguments[0];
     document.body.append(holder);
     // Keeps Tab to itself, as a field that indents with it would.
     for (const element of holder.querySelectorAll('[data-keeps-tab]')) element.addEventListener('keydown', (event) => { if (event.key === 'Tab') event.preventDefault(); });`,
    html,
  );

const ring = 'style="outline: 2px solid red"';

describe('the Tab walk', () => {
  const win = signedOutWindow('lookwalk');

  const planted = (found) => found.filter((html) => html.includes('data-planted'));

  for (const [what, html, expected] of [
    ['the signed-out shell', '', { missed: [], ringless: [] }],
    [
      'a button that takes the focus without a ring',
      `<button type="button" data-planted="ringless" style="outline: none !important; box-shadow: none !important">No ring</button><button type="button" data-planted="after" ${ring}>After</button>`,
      { missed: [], ringless: ['ringless'] },
    ],
    [
      'the controls after one that keeps Tab to itself',
      `<button type="button" data-planted="keeper" data-keeps-tab ${ring}>Keeper</button><button type="button" data-planted="beyond" ${ring}>Beyond</button>`,
      { missed: ['beyond'], ringless: [] },
    ],
    [
      'a terminal that takes Tab as its own input',
      `<div class="terminal-screen" tabindex="0" data-planted="terminal" ${ring}><div class="xterm"><textarea data-keeps-tab></textarea></div></div><button type="button" data-planted="past" ${ring}>Past the terminal</button>`,
      { missed: [], ringless: [] },
    ],
  ]) {
    it(`${expected.missed.length + expected.ringless.length > 0 ? 'finds' : 'passes'} ${what}`, async () => {
      await plant(win.session, html);
      try {
        const { total, missed, ringless } = await tabWalk(win.session);
        assert.ok(total > 0, 'no control to walk');
        const names = (found) => planted(found).map((entry) => /data-planted="([a-z]+)"/.exec(entry)[1]);
        assert.deepEqual(names(missed), expected.missed, `missed: ${JSON.stringify(missed)}`);
        assert.deepEqual(names(ringless), expected.ringless, `ringless: ${JSON.stringify(ringless)}`);
        // The shell itself walks clean, so only the planted controls can be found.
        assert.deepEqual(missed.length - planted(missed).length, 0, `the shell: ${JSON.stringify(missed)}`);
        assert.deepEqual(ringless.length - planted(ringless).length, 0, `the shell: ${JSON.stringify(ringless)}`);
      } finally {
        await win.session.run(`document.getElementById('planted')?.remove()`);
      }
    });
  }
});
