// A long Claude Code thread in the real window: 200 stored items (saved through the page's wire into
// the real database) open at the newest row; a streamed reply is followed at the bottom, and not
// once the user scrolled up; leaving the thread and coming back restores the position; a full-text
// search hit on an early item is brought to the middle and marked; a hit on a message the loaded
// transcript lacks is cleared with its reason, and later output is followed again. The pinned
// Claude Code CLI talks to a loopback stand-in of the Anthropic API.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startModelStandIn } from '../agents/model-standin.mjs';
import { Driver, freshEnv, placePinnedClaudeCli, sleep, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kChat = '7c7c7c7c-0000-4000-8000-00000000c5c1';
const kItems = 200;
const kHitWord = 'quokkaforty';
const ENTER = '\uE007';
const CONTROL = '\uE009';
const SHIFT = '\uE008';
const kPane = '[data-testid="agent-pane"]';
const kScroller = `${kPane} [data-testid="agent-messages"]`;
const kOverlay = '[role="dialog"][aria-label="Search history"]';
const idOf = (i) => `eeeeeeee-0000-4000-8000-${String(i).padStart(12, '0')}`;
// Replies long enough that each one grows the list past the view.
const kFirst = Array.from({ length: 40 }, (_, i) => `First reply sentence ${i + 1}.`).join(' ');
const kDone = Array.from({ length: 40 }, (_, i) => `Later reply sentence ${i + 1}.`).join(' ');

const click = (session, selector) =>
  session.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);

// Where the view stands and which rows are in it.
const listState = (session) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     if (!box) return null;
     const view = box.getBoundingClientRect();
     const rows = [...box.querySelectorAll('.agent-rows [data-message-id]')];
     const visible = rows.filter((row) => { const r = row.getBoundingClientRect(); return r.height > 0 && r.bottom > view.top && r.top < view.bottom; });
     const replies = [...box.querySelectorAll('[data-testid="agent-assistant-message"]')];
     const live = box.querySelector('[data-testid="agent-streaming"]');
     const lastReply = live ?? replies.at(-1);
     const lastRect = lastReply?.getBoundingClientRect();
     return {
       visible: visible.map((row) => row.dataset.messageId),
       scrollTop: box.scrollTop,
       fromBottom: box.scrollHeight - box.scrollTop - box.clientHeight,
       heights: [box.scrollHeight, box.clientHeight],
       replies: replies.map((reply) => reply.textContent),
       text: box.textContent,
       lastReplyInView: lastRect ? lastRect.bottom > view.top && lastRect.top < view.bottom : false,
       streaming: box.querySelector('[data-testid="agent-streaming"]') !== null,
     };`,
    kScroller,
  );

const topAnchor = (session) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     const top = box.getBoundingClientRect().top;
     for (const row of box.querySelectorAll('.agent-rows [data-message-id]')) {
       const r = row.getBoundingClientRect();
       if (r.bottom > top) return { id: row.dataset.messageId, offset: top - r.top };
     }
     return null;`,
    kScroller,
  );

async function send(session, text) {
  await session.typeInto(`${kPane} [data-testid="agent-composer"] textarea`, text);
  await session.press(ENTER);
}

const mainRequests = (standIn) => standIn.requests.filter((r) => r.path.startsWith('/v1/messages') && !r.path.includes('count_tokens') && r.tools > 0).length;
const turnEnded = async (session) =>
  (await session.run(
    `const pane = document.querySelector(arguments[0]);
     return !pane.querySelector('[data-testid="agent-streaming"], [data-testid="agent-working"]') && !pane.querySelector('[data-testid="agent-composer"]').dataset.placeholder.includes('queue');`,
    kPane,
  )) === true;
const repliesWith = (state, text) => state.replies.filter((reply) => reply.includes(text)).length;

describe('a long agent thread', () => {
  let standIn;
  let driver;
  let session;
  let threadId;

  before(async () => {
    const env = freshEnv('agentscroll');
    const project = path.join(env.HOME, 'projects', 'scroll-repo');
    mkdirSync(project, { recursive: true });
    writeFileSync(path.join(project, 'README.md'), '# scroll-repo\n');
    standIn = await startModelStandIn('anthropic', { text: kFirst, doneText: kDone, path: path.join(project, 'out.txt'), content: 'out\n' });
    placePinnedClaudeCli(env.HOME);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: standIn.baseUrl,
      ANTHROPIC_API_KEY: 'sk-ant-stand-in',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
    });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    const profile = await session.call('profiles_create', {
      input: { state: 'ready', accountUserId: 'user-sid', email: 'sid@scroll.test', displayName: 'Sid', orgId: 'org-s', orgName: 'S' },
    });
    await session.call('profiles_set_active', { profileId: profile.id });
    await session.call('create_conversation', {
      profileId: profile.id,
      id: kChat,
      title: 'Scroll notes',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: project,
      employeeId: null,
      routingPreference: null,
      createdAt: Date.now(),
    });
    await session.refresh();
    await session.waitForApp();
    await waitFor(() => click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`), { what: 'the project chat', timeoutMs: 30000 });
    await click(session, '[data-testid="new-menu-button"]');
    await waitFor(() => click(session, '[data-testid="new-claude-agent"]'), { what: 'Claude Code in the New menu', timeoutMs: 60000 });
    await waitFor(() => session.present(`${kPane} [data-testid="agent-composer"] textarea`), { what: 'the agent pane', timeoutMs: 90000 });
    threadId = await session.run(
      `return document.querySelector('.thread-list .thread-row[data-kind="agent"][aria-current="true"]')?.dataset.threadId ?? null`,
    );
    assert.ok(threadId);
    const base = Date.now() - kItems * 1000 - 60_000;
    await session.saveMessages(
      Array.from({ length: kItems }, (_, i) => ({
        id: idOf(i),
        conversationId: threadId,
        role: i % 2 === 0 ? 'user' : 'assistant',
        content:
          i === 20
            ? `Stored item ${i}: the ${kHitWord} note, which the search finds.`
            : i % 2 === 0
              ? `Stored item ${i}: what about the parser?`
              : `Stored item ${i}. The parser reads the header first.\n\nThen it reads the body, one block at a time.`,
        model: 'claude',
        timestamp: base + i * 1000,
        metadata: null,
        provider: 'claude-code',
      })),
    );
    // The stored items are read when the thread's screen opens again.
    await click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`);
    await waitFor(async () => !(await session.present(kPane)), { what: 'the chat shown instead', timeoutMs: 30000 });
    await waitFor(() => click(session, `.thread-row[data-thread-id="${threadId}"] .thread-title`), { what: 'the agent thread', timeoutMs: 30000 });
    await waitFor(() => session.run(`return document.querySelector('.thread-row[data-thread-id="${threadId}"]')?.dataset.live === 'true'`), {
      what: 'the Claude Code session live',
      timeoutMs: 90000,
    });
  });

  after(async () => {
    if (process.env.TAVRO_E2E_VERBOSE) console.log(driver?.output.join('').slice(-6000));
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'agent_scroll.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    standIn?.close();
  });

  it('opens with its newest row in view', async () => {
    const opened = await waitFor(
      async () => {
        const state = await listState(session);
        return state?.visible.includes(idOf(kItems - 1)) && state.fromBottom < 2 ? state : null;
      },
      { what: 'the newest item in view at the bottom', timeoutMs: 30000 },
    );
    assert.ok(!opened.visible.includes(idOf(0)), 'the first item is not in view');
  });

  it('keeps a streamed reply in view at the bottom', async () => {
    await send(session, 'Write out.txt, please.');
    const streamed = await waitFor(
      async () => {
        const state = await listState(session);
        const card = await session.present(`${kPane} [data-testid="agent-permission-card"]`);
        return card && state && state.text.includes('First reply sentence 40.') ? state : null;
      },
      { what: 'the first reply and the permission card', timeoutMs: 60000 },
    ).catch(async (error) => {
      const pane = await session.run(
        `return JSON.stringify({ users: [...document.querySelectorAll('[data-testid="agent-user-message"]')].map((u) => u.textContent).slice(-3), rows: [...document.querySelectorAll('.agent-rows > [data-index]')].slice(-4).map((r) => r.dataset.index + ':' + r.textContent.slice(0, 80)), text: document.querySelector('[data-testid="agent-messages"]')?.textContent.slice(-600) })`,
      );
      throw new Error(`${error.message}; pane: ${pane}; model requests: ${JSON.stringify(standIn.requests.map((r) => [r.path, r.tools]))}`);
    });
    assert.ok(streamed.fromBottom < 80, `the view is ${streamed.fromBottom} px from the bottom`);
    assert.ok(streamed.lastReplyInView, 'the reply is in view');
    await session.run(
      `const button = [...document.querySelectorAll('[data-testid="agent-permission-card"] button')].find((b) => b.textContent.trim() === 'Allow once');
       button?.click();`,
    );
    const ended = await waitFor(
      async () => {
        const state = await listState(session);
        return state && repliesWith(state, 'Later reply sentence 40.') === 1 && !state.streaming ? state : null;
      },
      { what: 'the end of the turn', timeoutMs: 120000 },
    );
    // The list measures the last rows after they are drawn, and follows them once measured: on a
    // loaded machine that takes a few frames.
    let rest = null;
    await waitFor(
      async () => {
        rest = await listState(session);
        return rest && rest.fromBottom < 80 && rest.lastReplyInView;
      },
      { what: 'the view following the turn to its end', timeoutMs: 5000 },
    ).catch(() => {
      assert.ok(rest?.fromBottom < 80, `after the turn the view is ${rest?.fromBottom} px from the bottom (content and box ${rest?.heights}; at the end ${ended.heights})`);
      assert.ok(rest?.lastReplyInView, 'the last reply is in view');
    });
    assert.ok(ended.replies.length > 0);
  });

  it('does not follow a reply once the user scrolled up', async () => {
    // The user scrolls once the last turn has been drawn: the list still measuring its last rows
    // follows them, as it should for a view that was at the bottom.
    let height = -1;
    await waitFor(
      async () => {
        const now = await session.run(`return document.querySelector(arguments[0]).scrollHeight`, kScroller);
        const still = now === height;
        height = now;
        if (!still) await sleep(250);
        return still;
      },
      { what: 'the list at rest', timeoutMs: 15000 },
    );
    await session.run(`document.querySelector(arguments[0]).scrollTop = 0`, kScroller);
    await sleep(300);
    const asked = mainRequests(standIn);
    await send(session, 'One more thing.');
    // The newest rows are not drawn while the view is up the list: the turn's end is read from the
    // model's side and the composer.
    await waitFor(() => mainRequests(standIn) > asked, { what: 'the second prompt at the model', timeoutMs: 60000 });
    await waitFor(() => turnEnded(session), { what: 'the second turn to end', timeoutMs: 60000 });
    await sleep(300);
    const state = await listState(session);
    assert.ok(state.fromBottom > 500, `the view moved to ${state.fromBottom} px from the bottom`);
    assert.ok(!state.lastReplyInView, 'the view followed the reply');
  });

  it('comes back where it was left after another thread was shown', async () => {
    await session.run(`const box = document.querySelector(arguments[0]); box.scrollTop = box.scrollHeight / 2;`, kScroller);
    await sleep(400);
    const left = await topAnchor(session);
    assert.ok(left?.id);
    await click(session, `.thread-row[data-thread-id="${kChat}"] .thread-title`);
    await waitFor(async () => !(await session.present(kScroller)), { what: 'the chat shown instead', timeoutMs: 30000 });
    await click(session, `.thread-row[data-thread-id="${threadId}"] .thread-title`);
    const back = await waitFor(
      async () => {
        if (!(await session.present(kScroller))) return null;
        await sleep(200);
        const anchor = await topAnchor(session);
        return anchor?.id === left.id && Math.abs(anchor.offset - left.offset) < 3 ? anchor : null;
      },
      { what: `the view back at ${JSON.stringify(left)}`, timeoutMs: 30000 },
    );
    assert.equal(back.id, left.id);
  });

  it('brings a full-text search hit on an early item to the middle and marks it', async () => {
    await session.press(CONTROL, SHIFT, 'H');
    await waitFor(() => session.present(`${kOverlay} input[aria-label="Search history"]`), { what: 'the search overlay' });
    await session.typeInto(`${kOverlay} input[aria-label="Search history"]`, kHitWord);
    await waitFor(() => session.present(`${kOverlay} .search-hit`), { what: 'the search hit', timeoutMs: 30000 });
    await session.click(`${kOverlay} .search-hit`);
    const placed = await waitFor(
      async () => {
        const where = await session.run(
          `const box = document.querySelector(arguments[0]);
           const row = box?.querySelector('.agent-rows [data-message-id="' + arguments[1] + '"]');
           if (!row) return null;
           const view = box.getBoundingClientRect();
           const r = row.getBoundingClientRect();
           const middle = (view.top + view.bottom) / 2;
           return { spansMiddle: r.top <= middle + 1 && r.bottom >= middle - 1, marked: row.dataset.highlighted === 'true' };`,
          kScroller,
          idOf(20),
        );
        return where?.spansMiddle && where.marked ? where : null;
      },
      { what: 'item 20 in the middle of the view, marked', timeoutMs: 30000 },
    );
    assert.ok(placed.marked);
    await waitFor(
      () => session.run(`return document.querySelector(arguments[0])?.querySelector('[data-highlighted="true"]') === null`, kScroller),
      { what: 'the mark gone after a moment', timeoutMs: 10000 },
    );
  });

  it('clears a hit on a message the loaded transcript lacks with its reason, and follows output again', async () => {
    // The page's own search is answered, at the bridge's wire, with a hit on a message this page
    // never loaded; the overlay, the thread store's request and the screen are what run.
    await session.run(
      `const [hit] = arguments;
       window.addEventListener('tavro:ipc', (event) => {
         const [id, command] = String(event.detail).split('\\u0000');
         if (command !== 'search_conversations_fts') return;
         event.stopImmediatePropagation();
         event.preventDefault();
         setTimeout(() => document.dispatchEvent(new CustomEvent('tavro:ipc-reply', { detail: id + '\\u0000R' + JSON.stringify([hit]) })), 0);
       }, true);`,
      { conversationId: threadId, messageId: 'ffffffff-0000-4000-8000-000000000404', kind: 'agent', role: 'assistant', title: 'Claude Code', text: 'an older reply', timestamp: Date.now() },
    );
    await session.press(CONTROL, SHIFT, 'H');
    await waitFor(() => session.present(`${kOverlay} input[aria-label="Search history"]`), { what: 'the search overlay' });
    await session.typeInto(`${kOverlay} input[aria-label="Search history"]`, 'older reply');
    await waitFor(
      () => session.run(`return [...document.querySelectorAll(arguments[0])].some((hit) => hit.textContent.includes('an older reply'))`, `${kOverlay} .search-hit`),
      { what: 'the hit on the message not loaded', timeoutMs: 30000 },
    );
    await session.run(
      `[...document.querySelectorAll(arguments[0])].find((hit) => hit.textContent.includes('an older reply')).click()`,
      `${kOverlay} .search-hit`,
    );
    const notice = await waitFor(() => session.run(`return document.querySelector('[data-testid="agent-scroll-notice"]')?.textContent ?? null`), {
      what: 'the reason the hit cannot be shown',
      timeoutMs: 30000,
    });
    assert.equal(notice, 'That message is not in the loaded history.');
    assert.equal(await session.run(`return document.querySelector('[data-testid="agent-pane"]') !== null`), true);
    const asked = mainRequests(standIn);
    await send(session, 'And the last thing.');
    await waitFor(() => mainRequests(standIn) > asked, { what: 'the third prompt at the model', timeoutMs: 60000 });
    await waitFor(() => turnEnded(session), { what: 'the third turn to end', timeoutMs: 60000 });
    await sleep(300);
    const state = await listState(session);
    assert.ok(state.fromBottom < 80, `the view is ${state.fromBottom} px from the bottom`);
    assert.ok(state.lastReplyInView, 'the reply is in view');
  });
});
