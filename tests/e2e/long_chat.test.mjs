// A chat of 1,000 stored messages in the real window: it opens at its newest row with only the rows
// near the view in the page, scrolls to its first message and back, a full-text search hit brings
// its row to the middle of the view (from the chat itself, and from another conversation as it
// opens), a hit on a message stored after the history was loaded says it is not there and leaves
// the chat at its bottom, and after a reload the conversation opens where it was left; a reply
// after that unmet hit is followed to the bottom.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, sleep, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const CONTROL = '\uE009';
const ENTER = '\uE007';
// One event-stream answer of the stand-in's chat: each payload a "data:" line, then [DONE].
const sse = (...payloads) => [...payloads.map((payload) => `data: ${JSON.stringify(payload)}\n\n`), 'data: [DONE]\n\n'];
const content = (text) => ({ choices: [{ delta: { content: text } }] });
const done = { choices: [{ delta: {}, finish_reason: 'stop' }] };
const SHIFT = '\uE008';

const kAccount = {
  email: 'lena@long.test',
  password: 'a thousand words',
  user_id: 'user-lena',
  name: 'Lena Long',
  org_id: 'org-long',
  org_name: 'Long',
};

const kCount = 1000;
// However long the conversation, the page holds no more rows than a couple of screens' worth.
const kMostRows = 60;
const kScreen = '.chat-screen[data-active="true"]';
const kScroller = `${kScreen} .chat-messages`;
const kOverlay = '[role="dialog"][aria-label="Search history"]';

const idOf = (i) => `dddddddd-0000-4000-8000-${String(i).padStart(12, '0')}`;
// Replies a search finds by a word of their own: one for the chat on the screen, one for the chat
// opened from another, whose rows around it were never drawn before.
const kMarked = new Map([
  [401, 'Zeppelin ledger. '],
  [601, 'Quokka ledger. '],
]);
// Stored behind the page's back once the history is loaded, so the page never holds it.
const kUnloaded = 'dddddddd-0000-4000-8000-999999999999';
const kReply = [
  'The totals come from the ledger rows of the month.',
  '',
  '```ts',
  'const total = rows.reduce((sum, row) => sum + row.amount, 0);',
  '```',
  '',
  '- rows before the cut-off are left out',
  '- refunds count as negative amounts',
].join('\n');

// The rows in the page, and where the view stands.
const listState = (session) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     if (!box) return null;
     const rows = [...box.querySelectorAll('.message-row[data-message-id]')];
     const view = box.getBoundingClientRect();
     const visible = rows.filter((row) => { const r = row.getBoundingClientRect(); return r.bottom > view.top && r.top < view.bottom; });
     return {
       rows: rows.length,
       ids: rows.map((row) => row.dataset.messageId),
       visible: visible.map((row) => row.dataset.messageId),
       atTop: box.scrollTop === 0,
       atBottom: box.scrollHeight - box.scrollTop - box.clientHeight < 2,
     };`,
    kScroller,
  );

// Scrolls the list to one end until that end's row is drawn and the view rests there.
async function scrollToEnd(session, end, rowId) {
  return waitFor(
    async () => {
      await session.run(
        `const box = document.querySelector(arguments[0]);
         box.scrollTop = arguments[1] === 'top' ? 0 : box.scrollHeight;`,
        kScroller,
        end,
      );
      await sleep(100);
      const state = await listState(session);
      const resting = end === 'top' ? state.atTop : state.atBottom;
      return resting && state.visible.includes(rowId) ? state : null;
    },
    { what: `the list at its ${end}`, timeoutMs: 30000, intervalMs: 200 },
  );
}

// Starts a new conversation and waits for it on the screen in place of `leaving`.
async function openNewConversation(session, leaving) {
  await session.press(CONTROL, 'n');
  await waitFor(
    async () => {
      const shown = await session.run(`return document.querySelector(arguments[0])?.dataset.conversationId ?? null`, kScreen);
      return shown !== null && shown !== leaving && (await session.present(`${kScreen} textarea`));
    },
    { what: 'another conversation on the screen', timeoutMs: 30000 },
  );
}

// Opens the search overlay, asks for `query` and presses, as the user would, the hit whose text holds `text`.
// The overlay may open with the last query (it is emptied), and the last query's hits may still be drawn
// until the new answer comes.
async function chooseSearchHit(session, query, text) {
  const input = `${kOverlay} input[aria-label="Search history"]`;
  await session.press(CONTROL, SHIFT, 'H');
  await waitFor(() => session.present(input), { what: 'the search overlay' });
  await session.run(
    `const input = document.querySelector(arguments[0]);
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '');
     input.dispatchEvent(new Event('input', { bubbles: true }));`,
    input,
  );
  await session.typeInto(input, query);
  const hit = `[...document.querySelectorAll(arguments[0] + ' .search-hit')].find((hit) => hit.textContent.includes(arguments[1]))`;
  await waitFor(() => session.run(`return ${hit} !== undefined`, kOverlay, text), { what: `the search hit on "${text}"`, timeoutMs: 30000 });
  await session.run(
    `for (const marked of document.querySelectorAll('[data-chosen-hit]')) marked.removeAttribute('data-chosen-hit');
     ${hit}.setAttribute('data-chosen-hit', '');`,
    kOverlay,
    text,
  );
  await session.click(`${kOverlay} .search-hit[data-chosen-hit]`);
}

// The row at the top of the view and how far the view starts into it.
const topAnchor = (session) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     const top = box.getBoundingClientRect().top;
     for (const row of box.querySelectorAll('.message-row[data-message-id]')) {
       const r = row.getBoundingClientRect();
       if (r.bottom > top) return { id: row.dataset.messageId, offset: top - r.top };
     }
     return null;`,
    kScroller,
  );

// Where the list stands, for a wait that times out: the rows drawn, the scroll, what the page
// remembers of the conversation's position, and whether the search overlay is still open.
const listSnapshot = (session, conversationId, rowId) =>
  session.run(
    `const box = document.querySelector(arguments[0]);
     if (!box) return { box: false };
     const ids = [...box.querySelectorAll('.message-row[data-message-id]')].map((row) => row.dataset.messageId);
     const row = box.querySelector('.message-row[data-message-id="' + arguments[2] + '"]');
     const view = box.getBoundingClientRect();
     const r = row?.getBoundingClientRect();
     return {
       first: ids[0], last: ids.at(-1), rows: ids.length,
       scrollTop: Math.round(box.scrollTop), scrollHeight: box.scrollHeight, clientHeight: box.clientHeight,
       row: r === undefined ? null : { top: Math.round(r.top - view.top), bottom: Math.round(r.bottom - view.top) },
       remembered: sessionStorage.getItem('tavro.listPosition:' + arguments[1]),
       overlay: document.querySelector(arguments[3]) !== null,
       status: document.querySelector(arguments[4])?.textContent ?? null,
     };`,
    kScroller,
    conversationId,
    rowId,
    kOverlay,
    `${kScreen} .composer-status`,
  );

async function openChat(session, conversationId) {
  await waitFor(() => session.present(`.thread-row[data-thread-id="${conversationId}"] .thread-title`), {
    what: 'the long chat in the sidebar',
    timeoutMs: 30000,
  });
  await session.click(`.thread-row[data-thread-id="${conversationId}"] .thread-title`);
  await waitFor(() => session.present(`${kScreen}[data-conversation-id="${conversationId}"] .message-row[data-message-id]`), {
    what: 'the long chat with its rows',
    timeoutMs: 60000,
  });
}

describe('a long chat', () => {
  let driver;
  let session;
  let conversationId;
  let base;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    driver = await Driver.start(freshEnv('long-chat'));
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    conversationId = await session.openNewChat(kScreen);
    base = Date.now() - kCount * 1000;
    // Several calls in flight: each row's own time orders the chat.
    await session.saveMessages(
      Array.from({ length: kCount }, (_, i) => ({
        id: idOf(i),
        conversationId,
        role: i % 2 === 0 ? 'user' : 'assistant',
        content: i % 2 === 0 ? `Question ${i}: how does the total come out?` : `Answer ${i}. ${kMarked.get(i) ?? ''}${kReply}`,
        model: 'auto',
        timestamp: base + i * 1000,
        metadata: null,
        provider: 'tavro',
      })),
      { inFlight: 8 },
    );
    // The stored rows are read when the page starts.
    await session.refresh();
    await session.waitForApp();
    await openChat(session, conversationId);
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'long_chat.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('opens at its newest row with a bounded number of rows in the page, and scrolls to its first row and back', async () => {
    const opened = await waitFor(
      async () => {
        const state = await listState(session);
        return state?.visible.includes(idOf(kCount - 1)) && state.atBottom ? state : null;
      },
      { what: 'the newest row in view at the bottom', timeoutMs: 30000 },
    );
    assert.ok(opened.rows > 0 && opened.rows <= kMostRows, `${opened.rows} rows in the page`);

    const top = await scrollToEnd(session, 'top', idOf(0));
    assert.ok(top.rows <= kMostRows, `${top.rows} rows in the page at the top`);
    assert.ok(!top.ids.includes(idOf(kCount - 1)), 'the newest row is still in the page at the top');

    const bottom = await scrollToEnd(session, 'bottom', idOf(kCount - 1));
    assert.ok(bottom.rows <= kMostRows, `${bottom.rows} rows in the page at the bottom`);
    assert.ok(!bottom.ids.includes(idOf(0)), 'the first row is still in the page at the bottom');
  });

  it('brings a search hit far up the conversation to the middle of the view', async () => {
    const target = idOf(401);
    await session.press(CONTROL, SHIFT, 'H');
    await waitFor(() => session.present(`${kOverlay} input[aria-label="Search history"]`), { what: 'the search overlay' });
    await session.typeInto(`${kOverlay} input[aria-label="Search history"]`, 'zeppelin');
    await waitFor(() => session.present(`${kOverlay} .search-hit`), { what: 'the search hit' });
    await session.click(`${kOverlay} .search-hit`);
    const placed = await waitFor(
      async () => {
        const where = await session.run(
          `const box = document.querySelector(arguments[0]);
           const row = box.querySelector('.message-row[data-message-id="' + arguments[1] + '"]');
           if (!row) return null;
           const view = box.getBoundingClientRect();
           const r = row.getBoundingClientRect();
           const middle = (view.top + view.bottom) / 2;
           return { spansMiddle: r.top <= middle + 1 && r.bottom >= middle - 1 };`,
          kScroller,
          target,
        );
        return where?.spansMiddle ? where : null;
      },
      { what: 'the hit row in the middle of the view', timeoutMs: 30000 },
    ).catch(async (error) => {
      throw new Error(`${error.message}; the list showed ${JSON.stringify(await listSnapshot(session, conversationId, target))}`);
    });
    assert.ok(placed.spansMiddle);
    assert.ok(!(await session.present(kOverlay)), 'the overlay closed');
    const state = await listState(session);
    assert.ok(state.rows <= kMostRows, `${state.rows} rows in the page at the hit`);
  });

  it('brings a hit of a conversation not on the screen to the middle of the view as it opens', async () => {
    const target = idOf(601);
    await openNewConversation(session, conversationId);
    await chooseSearchHit(session, 'quokka', 'Quokka');
    await waitFor(
      async () =>
        session.run(
          `const box = document.querySelector(arguments[0]);
           const row = box?.closest('.chat-screen').dataset.conversationId === arguments[2] ? box.querySelector('.message-row[data-message-id="' + arguments[1] + '"]') : null;
           if (!row) return false;
           const view = box.getBoundingClientRect();
           const r = row.getBoundingClientRect();
           const middle = (view.top + view.bottom) / 2;
           return r.top <= middle + 1 && r.bottom >= middle - 1;`,
          kScroller,
          target,
          conversationId,
        ),
      { what: 'the hit row in the middle of the opened conversation', timeoutMs: 30000 },
    ).catch(async (error) => {
      throw new Error(`${error.message}; the list showed ${JSON.stringify(await listSnapshot(session, conversationId, target))}`);
    });
    // Held there: the rows drawn around it do not take the view to the bottom.
    await sleep(1000);
    const state = await listState(session);
    assert.ok(state.visible.includes(target) && !state.atBottom, `the list moved on to ${JSON.stringify(state.visible)}`);
  });

  it('says a hit on a message the loaded history lacks is not there, and stays at its bottom', async () => {
    // Among the stored rows by time; the store's cap drops the oldest, which the page still shows.
    await session.saveMessages([
      { id: kUnloaded, conversationId, role: 'user', content: 'Where did the walrus budget go?', model: 'auto', timestamp: base + 500500, metadata: null, provider: 'tavro' },
    ]);
    await chooseSearchHit(session, 'walrus', 'walrus');
    const line = await waitFor(
      async () => session.run(`return document.querySelector(arguments[0] + ' .composer-status')?.textContent ?? null`, kScreen),
      { what: 'the unmet hit explained', timeoutMs: 30000 },
    );
    assert.equal(line, 'That message is not in the loaded history.');
    const state = await waitFor(
      async () => {
        const now = await listState(session);
        return now?.atBottom && now.visible.includes(idOf(kCount - 1)) ? now : null;
      },
      { what: 'the chat back at its newest row', timeoutMs: 30000 },
    );
    assert.ok(!state.ids.includes(kUnloaded), 'the unloaded message got a row');
    // The request is over: a reply streamed in now is followed to the bottom.
    await control('POST', '/test/chat-answers', { chunks: sse(content('The walrus budget went to the '), content('fish fund.'), done), gate_after: 1 });
    await session.typeInto(`${kScreen} textarea`, 'Then where did it go?');
    await session.press(ENTER);
    // What the list last showed, for a wait that times out.
    let seen = null;
    const explained = async (error) => {
      throw new Error(`${error.message}; the list showed ${JSON.stringify(seen)}, the stand-in holds ${JSON.stringify(await control('GET', '/test/chat-gates'))}`);
    };
    const streaming = await waitFor(
      async () => {
        const now = await listState(session);
        const live = await session.run(
          `const box = document.querySelector(arguments[0]); const row = box?.querySelector('.message-row.streaming');
           const fromBottom = box === null ? null : box.scrollHeight - box.scrollTop - box.clientHeight;
           if (!row) return { drawn: false, inView: false, fromBottom };
           const v = box.getBoundingClientRect(); const r = row.getBoundingClientRect();
           return { drawn: true, inView: r.bottom > v.top && r.top < v.bottom, fromBottom };`,
          kScroller,
        );
        seen = live;
        return live.inView && now?.atBottom ? now : null;
      },
      { what: 'the streaming reply in view at the bottom', timeoutMs: 60000 },
    ).catch(explained);
    assert.ok(streaming.atBottom);
    await control('POST', '/test/chat-gate');
    await waitFor(
      async () => {
        const now = await listState(session);
        const last = now?.ids.at(-1);
        const text = last === undefined ? '' : await session.run(`return document.querySelector(arguments[0] + ' .message-row[data-message-id="' + arguments[1] + '"]')?.textContent ?? ''`, kScroller, last);
        seen = { last, text: text.slice(0, 80), atBottom: now?.atBottom, visible: now?.visible.includes(last) };
        return now?.atBottom && now.visible.includes(last) && text.includes('fish fund.') ? now : null;
      },
      { what: 'the finished reply in view at the bottom', timeoutMs: 60000 },
    ).catch(explained);
  });

  it('opens where it was left after a reload', async () => {
    // Somewhere between the ends, with the view's top halfway into a row: a view brought only to the
    // row's top (the list's scroll to it, before the exact place is set) is then told apart.
    await session.run(
      `const box = document.querySelector(arguments[0]);
       box.scrollTop -= 333;
       const top = box.getBoundingClientRect().top;
       const row = [...box.querySelectorAll('.message-row[data-message-id]')].find((each) => each.getBoundingClientRect().bottom > top);
       const r = row.getBoundingClientRect();
       box.scrollTop += r.top + r.height / 2 - top;`,
      kScroller,
    );
    await sleep(500);
    const left = await topAnchor(session);
    assert.ok(left !== null && left.id !== idOf(0) && left.id !== idOf(kCount - 1), `left at ${JSON.stringify(left)}`);
    assert.ok(left.offset > 10, `left ${left.offset} px into its row`);

    await session.refresh();
    await session.waitForApp();
    await openChat(session, conversationId);
    const back = await waitFor(
      async () => {
        const anchor = await topAnchor(session);
        return anchor?.id === left.id && Math.abs(anchor.offset - left.offset) < 3 ? anchor : null;
      },
      { what: `the view back at ${JSON.stringify(left)}`, timeoutMs: 30000 },
    );
    assert.equal(back.id, left.id);
    const state = await listState(session);
    assert.ok(state.rows <= kMostRows, `${state.rows} rows in the page after the reload`);
    assert.ok(!state.atBottom, 'the list went back to its bottom');
  });

  it('draws its rows when it is opened again from another conversation', async () => {
    await scrollToEnd(session, 'bottom', idOf(kCount - 1));
    await sleep(500);
    await openNewConversation(session, conversationId);
    await openChat(session, conversationId);
    const back = await waitFor(
      async () => {
        const state = await listState(session);
        return state?.visible.includes(idOf(kCount - 1)) && state.atBottom ? state : null;
      },
      { what: 'the newest row in view at the bottom again', timeoutMs: 10000 },
    ).catch(async (error) => {
      throw new Error(`${error.message}; the list showed ${JSON.stringify(await listSnapshot(session, conversationId, idOf(kCount - 1)))}`);
    });
    assert.ok(back.rows > 0 && back.rows <= kMostRows, `${back.rows} rows in the page`);
  });
});
