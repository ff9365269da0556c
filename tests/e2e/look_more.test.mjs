// A turn's moments through the look review of look_kit.mjs: a reply held mid-stream, the shell-command
// prompt and the command's result. The pickers and panels (look_pickers), a Claude Code thread's header
// controls (look_agent_header) and the wallet (look_wallet) have files of their own.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { freshEnv, waitFor } from './webdriver.mjs';
import { control, ENTER, ESCAPE, kAccount, review, signedInWindow, sse, delta, stop } from './look_kit.mjs';

before(() => control('POST', '/test/accounts', kAccount));

const toolCall = (id, name, args) => ({
  choices: [
    {
      delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] },
      finish_reason: 'tool_calls',
    },
  ],
});

describe("a turn's moments in the real window", () => {
  const win = signedInWindow('lookmore', 'more-driver-output.log');
  const kChore = '10010010-0000-4000-8000-0000000000c1';
  const screen = `.chat-screen[data-conversation-id="${kChore}"]`;
  const send = async (text) => {
    await win.session.typeInto(`${screen} textarea`, text);
    await win.session.press(ENTER);
  };

  it('a reply held mid-stream', async () => {
    const { session } = win;
    const project = path.join(freshEnv('lookmore-project').HOME, 'chores');
    mkdirSync(project, { recursive: true });
    await session.createProjectChat({ id: kChore, title: 'Chores', projectRoot: project });
    const row = `.thread-row[data-thread-id="${kChore}"] .thread-title`;
    await waitFor(() => session.present(row), { what: 'the project chat in the sidebar', timeoutMs: 30000 });
    await session.click(row);
    await waitFor(() => session.present(`${screen} textarea`), { what: 'the project chat', timeoutMs: 30000 });
    // The first chunk streams; the rest waits at the stand-in's gate until the review is done.
    await control('POST', '/test/chat-answers', { chunks: sse(delta('Half of a reply, '), delta('and the rest of it.'), stop), gate_after: 1 });
    await send('Tell me slowly');
    try {
      await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' .message-row.streaming')?.textContent.includes('Half of a reply') ?? false`, screen), {
        what: 'the reply streaming',
        timeoutMs: 60000,
      });
      assert.equal((await control('GET', '/test/chat-gates')).waiting, 1, 'the reply is not held');
      await review(session, 'chat-streaming');
    } finally {
      await control('POST', '/test/chat-gate').catch(() => undefined);
    }
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' .message-assistant')].some((m) => m.textContent.includes('and the rest of it.'))`, screen), {
      what: 'the finished reply',
      timeoutMs: 30000,
    });
  });

  it("the shell-command prompt, then the command's result", async () => {
    const { session } = win;
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    let turn = 0;
    // Each appearance gets a prompt of its own: the prompt holds the window until it is answered.
    const ask = async () => {
      turn += 1;
      await control('POST', '/test/chat-answers', { chunks: sse(toolCall(`call_look_${turn}`, 'execute_command', { command: `echo look-${turn}` })) });
      await control('POST', '/test/chat-answers', { chunks: sse(delta(`The command printed look-${turn}.`), stop) });
      await send(`Run the echo command, take ${turn}`);
      await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes(arguments[1]) ?? false`, dialog, `echo look-${turn}`), {
        what: 'the shell prompt',
        timeoutMs: 60000,
      });
    };
    const approve = async () => {
      await session.run(
        `[...document.querySelector(arguments[0]).querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve once').setAttribute('data-look-approve', '1')`,
        dialog,
      );
      await session.click(`${dialog} [data-look-approve="1"]`);
      await waitFor(() => session.run(`return document.querySelector(arguments[0] + ' .message-list')?.textContent.includes(arguments[1]) ?? false`, screen, `The command printed look-${turn}.`), {
        what: "the model's answer after the command",
        timeoutMs: 60000,
      });
    };
    await ask();
    // The dialog keeps the keyboard inside it; the walk belongs to the shell behind.
    await review(session, 'shell-prompt', { walk: false, leave: approve, reach: ask });
    await approve();
    // The last command's card, opened to its output and brought into view.
    await session.run(
      `const head = [...document.querySelectorAll(arguments[0] + ' .tool-call-card .tool-call-head')].at(-1);
       if (head.getAttribute('aria-expanded') === 'false') head.click();`,
      screen,
    );
    const inView = () => session.run(`[...document.querySelectorAll(arguments[0] + ' .tool-call-card')].at(-1).scrollIntoView({ block: 'center' })`, screen);
    await waitFor(() => session.run(`return [...document.querySelectorAll(arguments[0] + ' .tool-call-card')].at(-1).textContent.includes('exit_code')`, screen), {
      what: "the command's output",
    });
    await inView();
    await review(session, 'shell-result', { reach: inView });
  });

  it("the chat's provider switcher, open", async () => {
    const { session } = win;
    const button = `${screen} .provider-switcher-button`;
    const menu = '.provider-switcher-list[role="menu"]';
    const open = async () => {
      await session.click(button);
      await waitFor(() => session.present(`${menu} [role="menuitemradio"]`), { what: 'the provider switcher' });
    };
    const close = async () => {
      await session.press(ESCAPE);
      await waitFor(async () => !(await session.present(menu)), { what: 'the provider switcher closing' });
    };
    await open();
    await review(session, 'provider-switcher', { walk: false, leave: close, reach: open });
    await close();
    // From the keyboard alone: Enter opens it on an entry, the arrow moves, Escape gives the focus back.
    await session.run(`document.querySelector(arguments[0]).focus()`, button);
    await session.press(ENTER);
    await waitFor(() => session.present(menu), { what: 'the provider switcher opened by Enter' });
    const focused = () => session.run(`return [...document.querySelectorAll(arguments[0] + ' [role="menuitemradio"]:not([data-disabled])')].indexOf(document.activeElement)`, menu);
    await waitFor(async () => (await focused()) >= 0, { what: 'an entry focused' });
    const first = await focused();
    await session.press('\uE015');
    await waitFor(async () => (await focused()) === first + 1, { what: 'the arrow moving down' });
    await close();
    assert.equal(await session.run(`return document.activeElement === document.querySelector(arguments[0])`, button), true, 'the focus is back on the button');
  });

});
