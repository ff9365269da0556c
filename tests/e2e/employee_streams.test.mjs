// An employee run's stream and the cloud chat listing come to an end, in the real window against the
// vendor stand-in: a stream that goes silent with its connection open is closed at the idle limit (3 s
// in the test build) and the answer comes from the poll; a stream that never goes idle is closed when
// the run is stopped; after either, the backend's table of bridged requests is empty; a stream's end
// event closes it too; a line past the event reader's bound ends the stream and the poll answers,
// while an event just under the bound is delivered whole; a conversation listing whose cursors
// cycle, change on every page or are not text ends, each cloud chat shows once and the next refresh
// lists again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, freshEnv, standInControl, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
assert.ok(vendor?.startsWith('http://127.0.0.1:'), `TAVRO_E2E_VENDOR_ORIGIN must be the loopback stand-in (got ${vendor})`);
const control = standInControl(vendor);
const ENTER = '\uE007';

const kAccount = {
  email: 'sid@employee-streams.test',
  password: 'streams come to an end',
  user_id: 'user-sid',
  name: 'Sid Streams',
  org_id: 'org-employee-streams',
  org_name: 'Streamers',
};
const kStreamer = { id: 'dep-e2e-streamer', skill_slug: 'steady-streamer', name: 'Steady Streamer', mode: 'always_on' };
const kReply = 'The whole answer, read from the run.';
// The page's event reader bound (api/sse.ts kMaxSseEventLength).
const kBound = 2 * 1024 * 1024;
const kListers = [
  { employee: { id: 'dep-e2e-cycle', skill_slug: 'cycle-lister', name: 'Cycle Lister', mode: 'always_on' }, mode: 'cycle', chats: ['Cycle one', 'Cycle two'] },
  { employee: { id: 'dep-e2e-fresh', skill_slug: 'fresh-lister', name: 'Fresh Lister', mode: 'always_on' }, mode: 'fresh', chats: ['Fresh one'] },
  { employee: { id: 'dep-e2e-number', skill_slug: 'number-lister', name: 'Number Lister', mode: 'always_on' }, mode: 'not_string', chats: ['Number one'] },
];
const env = freshEnv('employee-streams');

const rowOf = (name) => `.employees-section .employee-row[aria-label^="Open ${name},"]`;
const activeScreen = (session) => session.run(`return document.querySelector('.chat-screen')?.getAttribute('data-conversation-id') ?? null`);
const streamsOf = async (mode) => (await control('GET', '/test/employees/streams')).filter((stream) => stream.mode === mode);

async function newChat(session, name) {
  const before = await activeScreen(session);
  await session.run(
    `const row = document.querySelector(arguments[0]).closest('li');
     [...row.querySelectorAll('.employee-thread')].find((b) => b.textContent.trim() === 'New chat').click()`,
    rowOf(name),
  );
  return waitFor(
    async () => {
      const id = await activeScreen(session);
      return id !== null && id !== before && (await session.present(`.chat-screen[data-conversation-id="${id}"] textarea`)) ? id : null;
    },
    { what: `a new chat with ${name}`, timeoutMs: 30000 },
  );
}

// Sends `text` in a new chat and answers the stored reply once it is there.
async function ask(session, text, isReply) {
  const conversation = await newChat(session, kStreamer.name);
  await session.typeInto(`.chat-screen[data-conversation-id="${conversation}"] textarea`, text);
  await session.press(ENTER);
  return waitFor(
    async () => {
      const rows = await session.call('get_messages', { conversationId: conversation, limit: 100 });
      return rows.find((row) => row.role === 'assistant' && isReply(row.content)) ?? null;
    },
    { what: `the reply to "${text}"`, timeoutMs: 60000 },
  );
}

// The backend's table of bridged requests still streaming: nothing is left once the page let go.
const bridgeEmpty = (session) =>
  waitFor(async () => (await session.call('e2e_gateway_http_in_flight_count', {})) === 0, { what: 'no bridged request left streaming', timeoutMs: 30000 });

const closed = (mode) => waitFor(async () => {
  const streams = await streamsOf(mode);
  return streams.length > 0 && streams.every((stream) => !stream.open) ? streams : null;
}, { what: `the ${mode} streams closed`, timeoutMs: 30000 });

describe("an employee run's stream and the cloud chat listing", () => {
  let driver;
  let session;

  before(async () => {
    await control('POST', '/test/accounts', kAccount);
    await control('POST', '/test/employees', {
      employees: [kStreamer, ...kListers.map((lister) => lister.employee)],
      reply: kReply,
      conversations: kListers.flatMap((lister) =>
        lister.chats.map((title, index) => ({
          deployment_id: lister.employee.id,
          row: { conversation_id: `c0c0c0c0-0000-4000-8000-${lister.mode.padEnd(8, '0').slice(0, 8)}000${index}`, title },
          messages: [{ message_id: `${lister.mode}-${index}`, role: 'user', content: `About ${title}`, created_at: '2026-01-01T10:00:00Z' }],
        })),
      ),
    });
    for (const lister of kListers) await control('POST', '/test/employees', { listing_cursors: { deployment_id: lister.employee.id, mode: lister.mode } });
    driver = await Driver.start(env);
    session = await driver.session(binary);
    await session.waitForApp();
    await session.signIn(kAccount);
    await waitFor(() => session.present(rowOf(kStreamer.name)), { what: 'the employee in the sidebar', timeoutMs: 60000 });
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'employee_streams.png')).catch(() => {});
    await session?.close();
    driver?.stop();
    // The listers stay at the stand-in for the later files of the run: one page each from now on,
    // or every listing of theirs would read fifty.
    for (const lister of kListers) await control('POST', '/test/employees', { listing_cursors: { deployment_id: lister.employee.id, mode: '' } }).catch(() => {});
  });

  for (const lister of kListers) {
    it(`ends a conversation listing whose cursors are "${lister.mode}", shows each chat once and lists again on the next refresh`, async () => {
      const listing = new RegExp(`^GET /publishers/tavro-cloud/deployments/${lister.employee.id}/conversations$`);
      const pages = async () => (await control('GET', '/test/requests')).filter((request) => listing.test(`${request.method} ${request.path}`));
      const under = (title) =>
        session.run(
          `const row = document.querySelector(arguments[0])?.closest('li');
           return row ? [...row.querySelectorAll('.employee-thread')].filter((b) => b.textContent.trim() === arguments[1]).length : -1`,
          rowOf(lister.employee.name),
          title,
        );
      for (const title of lister.chats) await waitFor(async () => (await under(title)) === 1, { what: `"${title}" under ${lister.employee.name}`, timeoutMs: 60000 });
      // A listing starts without a cursor; the next refresh starts one more. A refresh while a pass
      // is still going (its last chats still being stored) joins that pass, so the page is told
      // again until a new listing starts, rather than left to its 30 s cadence.
      const starts = async () => (await pages()).filter((request) => !request.target.includes('cursor=')).length;
      const first = await starts();
      await waitFor(
        async () => {
          await session.run(`document.dispatchEvent(new Event('visibilitychange'))`);
          return (await starts()) > first;
        },
        { what: `the next listing of ${lister.employee.name}`, timeoutMs: 60000, intervalMs: 250 },
      );
      for (const title of lister.chats) assert.equal(await under(title), 1, `"${title}" shows once`);
      // Each listing read so far ended: a cycle after its two cursors, fresh cursors at the page bound, a number at once.
      // Counted on the one reading that came out even, so a listing begun after it is never counted half-read.
      const perListing = { cycle: 3, fresh: 50, not_string: 1 }[lister.mode];
      const seen = await waitFor(
        async () => {
          const now = await pages();
          return now.length % perListing === 0 ? now : null;
        },
        { what: 'the listings done with', timeoutMs: 30000 },
      );
      const lengths = [];
      for (const request of seen) {
        if (!request.target.includes('cursor=')) lengths.push(0);
        lengths[lengths.length - 1] += 1;
      }
      assert.ok(lengths.every((length) => length === perListing), `pages per listing: ${lengths}`);
    });
  }

  it('closes a stream gone silent at the idle limit and takes the answer from the poll', async () => {
    await control('POST', '/test/employees', { next_stream: { mode: 'silent' } });
    const reply = await ask(session, 'Answer slowly', (content) => content === kReply);
    assert.equal(reply.content, kReply);
    const [silent] = await closed('silent');
    assert.ok(silent.run_id);
    await bridgeEmpty(session);
  });

  it('closes a stream that never goes idle when the run is stopped', async () => {
    await control('POST', '/test/employees', { next_stream: { mode: 'trickle' } });
    const conversation = await newChat(session, kStreamer.name);
    const screen = `.chat-screen[data-conversation-id="${conversation}"]`;
    await session.typeInto(`${screen} textarea`, 'Answer for ever');
    await session.press(ENTER);
    await waitFor(async () => (await streamsOf('trickle')).some((stream) => stream.open), { what: 'the trickling stream served', timeoutMs: 60000 });
    await waitFor(
      () =>
        session.run(
          `const stop = [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === 'Stop');
           if (!stop) return false;
           stop.click();
           return true`,
          screen,
        ),
      { what: 'the Stop button', timeoutMs: 30000 },
    );
    await closed('trickle');
    await bridgeEmpty(session);
  });

  it('closes a stream at its end event, though the body goes on', async () => {
    await control('POST', '/test/employees', { next_stream: { mode: 'end_held' } });
    const reply = await ask(session, 'Answer at once', (content) => content === kReply);
    assert.equal(reply.content, kReply);
    await closed('end_held');
    await bridgeEmpty(session);
  });

  it('ends a stream whose line runs past the bound, and the poll answers', async () => {
    await control('POST', '/test/employees', { next_stream: { mode: 'long_line', bytes: kBound + 1 } });
    const reply = await ask(session, 'Answer at length', (content) => content === kReply);
    assert.equal(reply.content, kReply);
    await closed('long_line');
  });

  it('delivers an event just under the bound whole, from the stream alone', async () => {
    await control('POST', '/test/employees', { next_stream: { mode: 'whole_event', bytes: kBound - 1 } });
    // The stand-in's text fills the "data:" line to that length; the run's reads carry no output,
    // so a text this long can only have come through the stream.
    const expected = kBound - 1 - 'data: '.length - JSON.stringify({ sequence_number: 1, text: '', type: 'text' }).length;
    const conversation = await newChat(session, kStreamer.name);
    await session.typeInto(`.chat-screen[data-conversation-id="${conversation}"] textarea`, 'Answer at the limit');
    await session.press(ENTER);
    // The run goes on with another chat on screen: drawing two megabytes of text would hold the
    // window most of a minute, and the reader's work is the same whichever chat is shown.
    await waitFor(async () => (await session.call('get_messages', { conversationId: conversation, limit: 10 })).some((row) => row.role === 'user'), {
      what: 'the question stored',
      timeoutMs: 30000,
    });
    await newChat(session, kStreamer.name);
    // Read from "chat.db" itself, as the user would find it on coming back.
    const stored = () =>
      execFileSync('sqlite3', [
        path.join(env.XDG_DATA_HOME, 'ai.tavro.desktop', 'chat.db'),
        `PRAGMA busy_timeout = 10000; SELECT length(content) || ' ' || substr(content, 1, 27) FROM messages WHERE conversation_id = '${conversation}' AND role = 'assistant';`,
      ])
        .toString()
        .trim()
        .split('\n')
        .filter((line) => /^\d+ /.test(line));
    const [row] = await waitFor(async () => (stored().length > 0 ? stored() : null), { what: 'the long reply stored', timeoutMs: 180000 });
    assert.equal(row, `${expected} abcdefghijklmnopqrstuvwxyza`);
    await closed('whole_event');
  });

});
