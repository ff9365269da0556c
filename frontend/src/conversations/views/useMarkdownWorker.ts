// One markdown worker per chat screen: complete replies are rendered there, off the page's thread,
// and kept by message id while the same user is signed in (the newest few thousand, within a
// byte bound), so a reopened conversation shows its final HTML in its first render. Until a reply's render comes its code shows
// escaped; without a worker the renders are made on the page's thread in idle time, one at a time.
import { useEffect, useReducer, useRef, useState } from 'react';
import type { ChatMessage } from '../messages';
import { answerRender, type RenderAnswer, type RenderAsk } from './markdownWorkerProtocol';
import { createKeptRenders, createRenderCache } from './renderCache';
import { currentHighlighter, currentParser } from './highlightSlot';
import { loadHighlighter, loadMarkdownParser } from './markdownCore';

const kKeptRenders = 2_000;
export const kKeptRenderBytes = 64 * 1024 * 1024;
export const keptRenders = createKeptRenders(kKeptRenders, kKeptRenderBytes);

export interface WorkerLike {
  postMessage: (message: unknown) => void;
  terminate: () => void;
  onmessage: ((event: MessageEvent<RenderAnswer>) => void) | null;
  onerror: ((event: ErrorEvent | Event) => void) | null;
}

export const startMarkdownWorker = (): WorkerLike =>
  new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;

// Runs `work` when the page's thread is idle; answers how to call it off.
function whenIdle(work: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const handle = requestIdleCallback(work);
    return () => cancelIdleCallback(handle);
  }
  const timer = setTimeout(work, 0);
  return () => clearTimeout(timer);
}

const renderable = (message: ChatMessage) => message.type === 'assistant' && message.status === 'complete';

export function useMarkdownWorker(
  messages: readonly ChatMessage[],
  start: () => WorkerLike = startMarkdownWorker,
  log: (message: string, ...details: unknown[]) => void = console.warn,
): ReadonlyMap<string, string> {
  // Bumped when a render lands: the renders themselves are in the cache.
  const [, landed] = useReducer((count: number) => count + 1, 0);
  const worker = useRef<WorkerLike | null>(null);
  const cache = useRef(createRenderCache(keptRenders));
  const [workerless, setWorkerless] = useState(false);
  const idleAsks = useRef<RenderAsk[]>([]);
  const idleHandle = useRef<(() => void) | null>(null);
  const waitedForHighlighter = useRef(false);
  // The worker (the renderer with its highlighter) starts with the first finished reply to render,
  // so an empty chat never loads it.
  const [needed, setNeeded] = useState(false);
  if (!needed && messages.some(renderable)) setNeeded(true);

  useEffect(() => {
    if (!needed) return;
    let started: WorkerLike;
    try {
      started = start();
    } catch (error) {
      // Without a worker every reply is drawn on the page's thread.
      log('[ChatContent] Markdown worker could not start:', error);
      setWorkerless(true);
      return;
    }
    // A conversation opened fresh has its hundreds of replies answered one a message: the first
    // answer of a frame is drawn at once, the others of that frame together on the next.
    let frame: number | null = null;
    let due = false;
    const land = () => {
      if (frame !== null) {
        due = true;
        return;
      }
      landed();
      frame = requestAnimationFrame(() => {
        frame = null;
        if (!due) return;
        due = false;
        land();
      });
    };
    started.onmessage = ({ data }) => {
      if (data.error === true) log(`[ChatContent] Worker markdown render failed for message ${data.id}, using fallback`);
      if (data.version === undefined || !cache.current.complete(data.id, data.version, data.html, data.error === true)) return;
      land();
    };
    started.onerror = (event) => log('[ChatContent] Markdown worker error:', event);
    worker.current = started;
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      started.terminate();
      worker.current = null;
    };
  }, [start, log, needed]);

  useEffect(() => {
    // The worker is asked for the newest replies first, as a conversation opens at its end.
    const asks: RenderAsk[] = [];
    for (const message of messages) {
      if (!renderable(message)) continue;
      if (worker.current === null && !workerless) continue;
      const ask = cache.current.request(message.id, message.content);
      if (ask === undefined) continue;
      if (worker.current !== null) asks.push(ask);
      else idleAsks.current.push(ask);
    }
    for (let index = asks.length - 1; index >= 0; index -= 1) worker.current!.postMessage(asks[index]);
    const next = () => {
      idleHandle.current = null;
      // The page's own renders wait once for the parser and the highlighter, so they come out as the
      // worker's would (and a plain render is never kept as the reply's).
      if ((currentHighlighter() === null || currentParser() === null) && !waitedForHighlighter.current) {
        waitedForHighlighter.current = true;
        let live = true;
        void Promise.all([loadHighlighter(), loadMarkdownParser()]).then(() => {
          if (live) idleHandle.current = whenIdle(next);
        });
        idleHandle.current = () => {
          live = false;
        };
        return;
      }
      const ask = idleAsks.current.shift();
      if (ask === undefined) return;
      const answer = answerRender(ask);
      if (cache.current.complete(answer.id, ask.version!, answer.html, answer.error === true)) landed();
      if (idleAsks.current.length > 0) idleHandle.current = whenIdle(next);
    };
    if (idleHandle.current === null && idleAsks.current.length > 0) idleHandle.current = whenIdle(next);
  }, [messages, workerless, needed]);
  useEffect(
    () => () => {
      idleHandle.current?.();
      idleHandle.current = null;
    },
    [],
  );

  // A reply whose text changed since its render is drawn directly until the new render comes.
  const current = new Map<string, string>();
  for (const message of messages) {
    const html = cache.current.get(message.id, message.content);
    if (html !== undefined) current.set(message.id, html);
  }
  return current;
}
