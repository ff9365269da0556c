// Chat screen benchmarks, on the real tavro-desktop under Xvfb, signed in against the loopback
// vendor stand-in (run through bench/chat_run):
//   1. a 200,000-character reply streamed as 2,000 events at 100 per second, from the stand-in
//      through the backend to the chat screen, against the same text appended at the same pace
//      to a plain <pre>: how much of the stream's duration the page's main thread is busy (the CPU
//      time of the web process's main thread over the wall time), with the long tasks and frame
//      gaps measured in the page;
//   2. opening a conversation of 1,000 stored messages against one of 100: the ratio shows
//      whether the message list grows linearly;
//   3. idle memory signed in on an empty chat: the PSS of the launched process's whole tree
//      `TAVRO_BENCH_IDLE_MS` after a launch that finds the session kept, beside a bare WebKitGTK
//      window on the same built page, each started `TAVRO_BENCH_STARTS` times, with the split by
//      process of the median start.
// Figures, not a pass or fail: the streaming line says whether the 30% target was met. The rows for
// the bench table (scripts/bench-table) go to chat.jsonl in TAVRO_BENCH_RESULTS (default
// build/bench/results).
import { appendFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { Driver, sleep, standInControl, waitFor } from '../tests/e2e/webdriver.mjs';
import { alive, childrenOf } from './process_tree.mjs';
import { measureStart, medianStart, mib, miniBrowser, printSplit, servePage } from './window_memory.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const vendor = process.env.TAVRO_E2E_VENDOR_ORIGIN;
const control = standInControl(vendor);
const kEvents = Number(process.env.TAVRO_BENCH_STREAM_EVENTS ?? 2000);
const kEventChars = 100;
const kEventGapMs = 10;
const kOpenTrials = Number(process.env.TAVRO_BENCH_OPEN_TRIALS ?? 5);
const kBusyTarget = 0.3;
const kResults = process.env.TAVRO_BENCH_RESULTS ?? 'build/bench/results';
const kSmoke = process.env.TAVRO_BENCH_SMOKE === '1';
const kIdleMs = Number(process.env.TAVRO_BENCH_IDLE_MS ?? (kSmoke ? 2000 : 12000));
const kStarts = Number(process.env.TAVRO_BENCH_STARTS ?? (kSmoke ? 1 : 3));
function tableRow(row) {
  mkdirSync(kResults, { recursive: true });
  appendFileSync(path.join(kResults, 'chat.jsonl'), `${JSON.stringify(row)}\n`);
}
const ENTER = '\uE007';

const kAccount = {
  email: 'bench@chat.test',
  password: 'measure me',
  user_id: 'user-bench',
  name: 'Bench Runner',
  org_id: 'org-bench',
  org_name: 'Bench',
};

// A code-heavy section: prose, fenced and unfenced code, lists and links, as models write them.
const kSection = readFileSync(new URL('./code_heavy_section.md', import.meta.url), 'utf8');
const kReply = kSection.repeat(Math.ceil((kEvents * kEventChars) / kSection.length)).slice(0, kEvents * kEventChars);
const kPieces = Array.from({ length: kEvents }, (_, i) => kReply.slice(i * kEventChars, (i + 1) * kEventChars));

const kScreen = '.chat-screen[data-active="true"]';

// Through the title bar's New menu: a key chord's modifier can stay down for the keys typed after it.
async function newChat(session) {
  const before = await session.run(`return document.querySelector(arguments[0])?.dataset.conversationId ?? null`, kScreen);
  await session.run(`document.querySelector('[data-testid="new-menu-button"]').click()`);
  await waitFor(() => session.present('[data-testid="new-chat"]'), { what: 'the New menu' });
  await session.run(`document.querySelector('[data-testid="new-chat"]').click()`);
  return waitFor(
    async () => {
      const id = await session.run(
        `return document.querySelector(arguments[0] + ' textarea') ? document.querySelector(arguments[0]).dataset.conversationId ?? null : null`,
        kScreen,
      );
      return id !== null && id !== before ? id : null;
    },
    { what: 'a new chat screen', timeoutMs: 30000 },
  );
}

// The CPU time of the web processes' main threads, sampled every 100 ms with the wall clock: the
// page's JavaScript, style, layout and painting run there (workers have threads of their own).
const kTickMs = 10;
function webProcesses(root) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      names.set(entry, stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')));
      parents.set(entry, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      // gone meanwhile
    }
  }
  const found = [String(root)];
  for (let i = 0; i < found.length; i++) for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  return found.filter((pid) => names.get(pid)?.startsWith('WebKitWebProces'));
}
function mainThreadMs(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks * kTickMs;
}
function startCpuSampler(root) {
  const pids = webProcesses(root);
  const samples = [];
  const sample = () => samples.push({ at: Date.now(), cpu: mainThreadMs(pids) });
  sample();
  const timer = setInterval(sample, 100);
  return {
    pids,
    stop: () => clearInterval(timer),
    // Main-thread CPU milliseconds at wall time `at`, between the samples around it.
    at(at) {
      let after = samples.findIndex((s) => s.at >= at);
      if (after < 0) after = samples.length - 1;
      const b = samples[after];
      const a = samples[Math.max(0, after - 1)];
      if (b.at === a.at) return b.cpu;
      return a.cpu + ((b.cpu - a.cpu) * (at - a.at)) / (b.at - a.at);
    },
  };
}

// The in-page meter: a timer chain that notes every gap of 50 ms or more between its turns (a
// long task), and an animation-frame loop that notes frame intervals over 50 ms. Both cost the
// page next to nothing, so they leave the busy share they measure alone.
const kMeterScript = `
  if (!window.__chatBenchMeter) {
    const m = { running: false, longTasks: 0, longTaskMs: 0, frames: 0, frameGaps: [], marks: {} };
    let last = 0;
    let lastFrame = null;
    const tick = () => {
      if (!m.running) return;
      const now = performance.now();
      const gap = now - last;
      if (gap >= 50) { m.longTasks += 1; m.longTaskMs += gap; }
      last = now;
      setTimeout(tick, 0);
    };
    const frame = (now) => {
      if (!m.running) return;
      if (lastFrame !== null) {
        m.frames += 1;
        if (now - lastFrame > 50) m.frameGaps.push([now, now - lastFrame]);
      }
      lastFrame = now;
      m.onFrame?.(now);
      requestAnimationFrame(frame);
    };
    m.start = () => {
      Object.assign(m, { running: true, longTasks: 0, longTaskMs: 0, frames: 0, frameGaps: [], marks: {} });
      last = performance.now();
      lastFrame = null;
      setTimeout(tick, 0);
      requestAnimationFrame(frame);
    };
    m.mark = (name) => {
      const at = performance.now();
      m.marks[name] = { at, epoch: performance.timeOrigin + at, longTasks: m.longTasks, longTaskMs: m.longTaskMs, frames: m.frames };
    };
    m.between = (from, to) => {
      const a = m.marks[from];
      const b = m.marks[to];
      const gaps = m.frameGaps.filter(([at]) => at > a.at && at <= b.at).map(([, gap]) => gap);
      return {
        ms: b.at - a.at, startEpoch: a.epoch, endEpoch: b.epoch, longTasks: b.longTasks - a.longTasks,
        longTaskMs: b.longTaskMs - a.longTaskMs, frames: b.frames - a.frames, frameGaps: gaps.length,
        longestFrameGap: gaps.length ? Math.max(...gaps) : 0,
      };
    };
    m.stop = () => { m.running = false; m.onFrame = null; };
    window.__chatBenchMeter = m;
  }
  return true;`;

function describeRun(label, run, cpu) {
  const busy = (cpu.at(run.endEpoch) - cpu.at(run.startEpoch)) / (run.endEpoch - run.startEpoch);
  const fps = run.frames / (run.ms / 1000);
  console.log(
    `  ${label.padEnd(14)} busy ${(busy * 100).toFixed(1).padStart(5)}% of ${(run.ms / 1000).toFixed(1)} s   ` +
      `long tasks ${run.longTasks} (${run.longTaskMs.toFixed(0)} ms)   frame gaps > 50 ms ${run.frameGaps} ` +
      `(longest ${run.longestFrameGap.toFixed(0)} ms)   ${fps.toFixed(0)} frames/s`,
  );
  return busy;
}

// The chat screen: the stand-in streams the reply in `kEvents` SSE events `kEventGapMs` apart; the
// window runs from the first streamed text on screen to the stored reply replacing the stream.
async function streamIntoChat(session) {
  const conversationId = await newChat(session);
  const chunks = kPieces.map((piece, i) => {
    const event = `data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`;
    return i === kPieces.length - 1 ? `${event}data: [DONE]\n\n` : event;
  });
  await control('POST', '/test/chat-answers', { content_type: 'text/event-stream', chunks, pause_ms: kEventGapMs });
  await session.run(kMeterScript);
  await session.run(
    `const m = window.__chatBenchMeter;
     const screen = arguments[0];
     m.start();
     m.onFrame = () => {
       // Only the row's presence: reading a long row's text each frame would weigh on the run.
       const row = document.querySelector(screen + ' .message-row.streaming');
       if (!m.marks.start && row) m.mark('start');
       if (m.marks.start && !m.marks.end && !row) { m.mark('end'); m.stop(); }
     };`,
    kScreen,
  );
  await session.typeInto(`${kScreen} textarea`, 'Write the long reply');
  await session.press(ENTER);
  await waitFor(async () => {
    const state = await session.run(
      `const row = document.querySelector(arguments[0] + ' .message-row.streaming');
       return { marks: Object.keys(window.__chatBenchMeter.marks), streamed: row ? row.childElementCount : null };`,
      kScreen,
    );
    progress(JSON.stringify(state));
    return state.marks.includes('end');
  }, {
    what: 'the streamed reply to finish',
    timeoutMs: kEvents * kEventGapMs * 4 + 60000,
    intervalMs: 500,
  });
  const run = await session.run(`return window.__chatBenchMeter.between('start', 'end')`);
  const stored = await session.invoke('get_messages', { conversationId, limit: 10 });
  const reply = stored.kind === 'resolve' ? stored.value.find((row) => row.role === 'assistant') : undefined;
  return { run, stored: reply?.content.length ?? 0 };
}

// The baseline: the same pieces appended to a plain <pre> in a scrolled box, at the same pace.
async function streamIntoPre(session) {
  await session.run(kMeterScript);
  await session.run(
    `const [pieces, gap] = arguments;
     const m = window.__chatBenchMeter;
     const box = document.createElement('div');
     box.style.cssText = 'position:fixed;inset:40px;overflow:auto;z-index:100000;background:#fff;color:#000';
     const pre = document.createElement('pre');
     box.append(pre);
     document.body.append(box);
     m.start();
     let next = 0;
     const began = performance.now();
     const step = () => {
       if (next === 0) m.mark('start');
       pre.append(pieces[next]);
       box.scrollTop = box.scrollHeight;
       next += 1;
       if (next === pieces.length) {
         requestAnimationFrame(() => setTimeout(() => { m.mark('end'); m.stop(); box.remove(); }, 0));
         return;
       }
       setTimeout(step, Math.max(0, began + next * gap - performance.now()));
     };
     setTimeout(step, 0);`,
    kPieces,
    kEventGapMs,
  );
  await waitFor(() => session.run(`return window.__chatBenchMeter.marks.end !== undefined`), {
    what: 'the <pre> stream to finish',
    timeoutMs: kEvents * kEventGapMs * 4 + 30000,
    intervalMs: 500,
  });
  return { run: await session.run(`return window.__chatBenchMeter.between('start', 'end')`) };
}

// Stores `count` alternating user and assistant messages in a conversation, over the page's wire.
async function seed(session, conversationId, count) {
  const base = Date.now() - count * 1000;
  const messages = Array.from({ length: count }, (_, i) => {
    const user = i % 2 === 0;
    return {
      id: `cccccccc-${String(count).padStart(4, '0')}-4000-8000-${String(i).padStart(12, '0')}`,
      conversationId,
      role: user ? 'user' : 'assistant',
      content: user ? `Question ${i}: how does the total come out?` : kSection.repeat(i % 10 === 1 ? 2 : 1),
      model: 'auto',
      timestamp: base + i * 1000,
      metadata: null,
      provider: 'tavro',
    };
  });
  await session.saveMessages(messages);
  return messages.at(-1).id;
}

// The bare fetch: the stored rows asked over the page's wire and parsed, nothing drawn.
async function fetchRows(session, conversationId) {
  return session.runAsync(
    `const [conversationId] = arguments;
     const id = 'fetch' + String(Math.floor(Math.random() * 1e9));
     const started = performance.now();
     const onReply = (event) => {
       if (!event.detail.startsWith(id + '\\u0000')) return;
       document.removeEventListener('tavro:ipc-reply', onReply);
       const rows = JSON.parse(event.detail.slice(id.length + 2));
       done({ ms: performance.now() - started, rows: rows.length });
     };
     document.addEventListener('tavro:ipc-reply', onReply);
     document.dispatchEvent(new CustomEvent('tavro:ipc', {
       detail: id + '\\u0000get_messages\\u0000' + JSON.stringify({ conversationId, limit: 1000 }), cancelable: true }));`,
    conversationId,
  );
}

// The same fetch and parse, then the last rows' texts laid out bare in a new scrolling box (plain
// paragraphs, no markdown, no store, no virtual list) to their paint, as the open is timed: the floor
// under opening a chat, a new pane's first layout and paint included.
async function fetchAndPaintBare(session, conversationId, shown) {
  return session.runAsync(
    `const [conversationId, shown] = arguments;
     const id = 'bare' + String(Math.floor(Math.random() * 1e9));
     const started = performance.now();
     const onReply = (event) => {
       if (!event.detail.startsWith(id + '\u0000')) return;
       document.removeEventListener('tavro:ipc-reply', onReply);
       const rows = JSON.parse(event.detail.slice(id.length + 2));
       const box = document.createElement('div');
       box.style.cssText = 'position:fixed;inset:0;overflow:auto;background:#fff;z-index:99999';
       for (const row of rows.slice(-shown)) {
         const p = document.createElement('p');
         p.textContent = String(row.content ?? '');
         box.append(p);
       }
       document.body.append(box);
       box.scrollTop = box.scrollHeight;
       requestAnimationFrame(() => setTimeout(() => {
         const ms = performance.now() - started;
         box.remove();
         done({ ms, rows: rows.length });
       }, 0));
     };
     document.addEventListener('tavro:ipc-reply', onReply);
     document.dispatchEvent(new CustomEvent('tavro:ipc', {
       detail: id + '\u0000get_messages\u0000' + JSON.stringify({ conversationId, limit: 1000 }), cancelable: true }));`,
    conversationId,
    shown,
  );
}

// Click on the thread's row to its last message row painted, in the page.
async function openThread(session, threadId, lastMessageId) {
  return session.runAsync(
    `const [screen, threadId, lastId] = arguments;
     const button = document.querySelector('.thread-row[data-thread-id="' + threadId + '"] .thread-title');
     if (!button) { done({ error: 'no thread row' }); return; }
     const started = performance.now();
     button.click();
     const wanted = lastId === null
       ? screen + '[data-conversation-id="' + threadId + '"]'
       : '.chat-screen[data-conversation-id="' + threadId + '"] .message-row[data-message-id="' + lastId + '"]';
     const check = () => {
       if (document.querySelector(wanted)) requestAnimationFrame(() => setTimeout(() => done({ ms: performance.now() - started }), 0));
       else if (performance.now() - started > 15000) done({ error: 'the rows did not show' });
       else requestAnimationFrame(check);
     };
     check();`,
    kScreen,
    threadId,
    lastMessageId,
  );
}

const progress = (step) => {
  if (process.env.TAVRO_BENCH_VERBOSE) console.error(`[chat bench] ${new Date().toISOString()} ${step}`);
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The signed-in title bar: the profile switcher, no sign-in button.
async function signedInShell(session) {
  await waitFor(async () => (await session.present('.profile-switcher')) && !(await session.present('button.sign-in')), {
    what: 'the signed-in shell',
    timeoutMs: 30000,
  });
}

// Signs in once and closes the window, its whole tree gone, so the next launch finds the session kept.
async function signInAndClose(driver) {
  const before = new Set(childrenOf(driver.child.pid));
  const session = await driver.session(binary);
  const launched = childrenOf(driver.child.pid).filter((pid) => !before.has(pid));
  try {
    await session.waitForApp();
    await session.signIn(kAccount);
    await signedInShell(session);
  } finally {
    await session.close();
    await waitFor(() => launched.every((pid) => !alive(pid)), { what: 'the window to close', timeoutMs: 30000 });
  }
}

// Signed in on an empty chat, as a user meets the app on the day after signing in, beside a bare
// WebKitGTK window on the same built page, the two started by turns.
async function signedInMemory(driver) {
  const server = await servePage(path.join(path.dirname(binary), 'page', 'dist'));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const started = { app: [], bare: [] };
  try {
    for (let i = 0; i < kStarts; i++) {
      const app = await measureStart(driver, { executable: binary, args: [], idleMs: kIdleMs, ready: signedInShell });
      started.app.push(app);
      if (existsSync(miniBrowser)) {
        // At the app's page area: MiniBrowser's own default window is smaller.
        started.bare.push(
          await measureStart(driver, { executable: miniBrowser, args: ['--automation'], url, served: server.served, idleMs: kIdleMs, viewport: app.viewport }),
        );
      }
    }
  } finally {
    server.close();
  }
  console.log(`idle memory signed in on an empty chat, ${kStarts} starts each (PSS of the launched process's whole tree ${kIdleMs / 1000} s after launch)`);
  printSplit('tavro-desktop, signed in', started.app);
  if (started.bare.length === 0) {
    console.log('  bare WebKitGTK window: not measured (no MiniBrowser)');
    return;
  }
  printSplit('bare WebKitGTK window', started.bare);
  const app = medianStart(started.app).kib;
  const bare = medianStart(started.bare).kib;
  console.log(`  signed in / bare   ${(app / bare).toFixed(2)}x (${mib(app)} against ${mib(bare)})`);
  tableRow({
    path: 'idle PSS of the whole tree signed in on an empty chat vs a bare WebKitGTK window',
    kind: 'size',
    measured: app * 1024,
    baseline: bare * 1024,
    goal: ['<=', 1.2],
  });
}

const driver = await Driver.start(process.env);
try {
  await control('POST', '/test/accounts', kAccount);
  await signInAndClose(driver);
  progress('signed in');
  await signedInMemory(driver);
  progress('measured the signed-in idle memory');
  const session = await driver.session(binary);
  await session.waitForApp();
  await signedInShell(session);

  const cpu = startCpuSampler(driver.child.pid);
  if (cpu.pids.length === 0) throw new Error('no web process found under the driver');
  const chat = await streamIntoChat(session);
  progress('streamed into the chat screen');
  const pre = await streamIntoPre(session);
  cpu.stop();
  console.log(
    `streaming a ${kReply.length.toLocaleString('en')}-character reply as ${kEvents.toLocaleString('en')} events at ` +
      `${1000 / kEventGapMs} per second (the page's main thread, in the real window)`,
  );
  const chatBusy = describeRun('chat screen', chat.run, cpu);
  const preBusy = describeRun('plain <pre>', pre.run, cpu);
  tableRow({
    path: 'main-thread busy share streaming a 200,000-character reply vs a plain <pre>',
    kind: 'share',
    measured: chatBusy,
    baseline: preBusy,
    goal: ['<=', 1.15],
  });
  console.log(
    `  chat / <pre>   ${preBusy > 0 ? `${(chatBusy / preBusy).toFixed(1)}x` : 'n/a (the <pre> was not measurably busy)'} busy; ` +
      `target chat busy < ${kBusyTarget * 100}%: ${chatBusy < kBusyTarget ? 'met' : 'NOT met'}` +
      (chat.stored !== kReply.length ? `   (the stored reply holds ${chat.stored} characters, not ${kReply.length})` : ''),
  );

  const small = await newChat(session);
  const large = await newChat(session);
  const empty = await newChat(session);
  const smallLast = await seed(session, small, 100);
  const largeLast = await seed(session, large, 1000);
  progress('seeded');
  await session.refresh();
  await session.waitForApp();
  await waitFor(() => session.present(`.thread-row[data-thread-id="${large}"]`), { what: 'the thread list after the reload', timeoutMs: 30000 });
  const times = { small: [], large: [] };
  for (let trial = -1; trial < kOpenTrials; trial++) {
    for (const [key, id, last] of [['small', small, smallLast], ['large', large, largeLast]]) {
      const away = await openThread(session, empty, null);
      if (away.error) throw new Error(`opening the empty conversation: ${away.error}`);
      await sleep(500);
      const opened = await openThread(session, id, last);
      if (opened.error) throw new Error(`opening the ${key} conversation: ${opened.error}`);
      // The first round loads the messages from the backend; the trials after it reopen them.
      if (trial >= 0) times[key].push(opened.ms);
      await sleep(500);
    }
  }
  const fetches = [];
  for (let trial = 0; trial < kOpenTrials; trial++) {
    const fetched = await fetchRows(session, large);
    if (fetched.rows !== 1000) throw new Error(`the fetch answered ${fetched.rows} rows`);
    fetches.push(fetched.ms);
  }
  const bares = [];
  for (let trial = 0; trial < kOpenTrials; trial++) {
    await sleep(500);
    const painted = await fetchAndPaintBare(session, large, 40);
    if (painted.rows !== 1000) throw new Error(`the bare fetch answered ${painted.rows} rows`);
    bares.push(painted.ms);
  }
  const smallMs = median(times.small);
  const largeMs = median(times.large);
  const fetchMs = median(fetches);
  const bareMs = median(bares);
  console.log(`opening a stored conversation (click to its last row painted, median of ${kOpenTrials})`);
  console.log(`  100 messages     ${smallMs.toFixed(0)} ms`);
  console.log(`  1,000 messages   ${largeMs.toFixed(0)} ms`);
  console.log(`  1,000 / 100      ${(largeMs / smallMs).toFixed(1)}x (10x is linear growth)`);
  console.log(`  fetching and parsing the 1,000 rows   ${fetchMs.toFixed(0)} ms`);
  console.log(`  the same, and the last 40 painted bare in a new box   ${bareMs.toFixed(0)} ms`);
  tableRow({ path: 'open a stored chat of 1,000 messages vs 100', kind: 'time', measured: largeMs / 1000, baseline: smallMs / 1000, goal: ['<=', 1.5] });
  tableRow({
    path: 'open a stored chat of 1,000 messages vs fetching and parsing its rows (floor)',
    kind: 'time',
    measured: largeMs / 1000,
    baseline: fetchMs / 1000,
    goal: null,
  });
  tableRow({
    path: 'open a stored chat of 1,000 messages vs fetching, parsing and painting its last 40 rows bare (same work)',
    kind: 'time',
    measured: largeMs / 1000,
    baseline: bareMs / 1000,
    goal: ['<=', 2],
  });
  await session.close();
} catch (error) {
  // The app's own output (its log and any crash report) says why a run broke off.
  console.error(driver.output.join('').split('\n').slice(-Number(process.env.TAVRO_BENCH_LOG_LINES ?? 60)).join('\n'));
  throw error;
} finally {
  driver.stop();
}
