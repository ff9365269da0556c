// One markdown worker per chat screen: complete replies are rendered there, off the page's thread,
// and kept by message id for the screen's life. Until a reply's render comes its code shows
// escaped; without a worker the renders are made on the page's thread in idle time, one at a time.
import { useEffect, useRef, useState } from 'react';
import type { ChatMessage } from '../messages';
import { answerRender, type RenderAnswer, type RenderAsk } from './markdownWorkerProtocol';
import { createRenderCache } from './renderCache';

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

export function useMarkdownWorker(
  messages: readonly ChatMessage[],
  start: () => WorkerLike = startMarkdownWorker,
  log: (message: string, ...details: unknown[]) => void = console.warn,
): ReadonlyMap<string, string> {
  const [rendered, setRendered] = useState<ReadonlyMap<string, string>>(new Map());
  const worker = useRef<WorkerLike | null>(null);
  const cache = useRef(createRenderCache());
  const [workerless, setWorkerless] = useState(false);
  const idleAsks = useRef<RenderAsk[]>([]);
  const idleHandle = useRef<(() => void) | null>(null);

  useEffect(() => {
    let started: WorkerLike;
    try {
      started = start();
    } catch (error) {
      // Without a worker every reply is drawn on the page's thread.
      log('[ChatContent] Markdown worker could not start:', error);
      setWorkerless(true);
      return;
    }
    started.onmessage = ({ data }) => {
      if (data.error === true) log(`[ChatContent] Worker markdown render failed for message ${data.id}, using fallback`);
      if (data.version === undefined || !cache.current.complete(data.id, data.version, data.html)) return;
      setRendered((current) => new Map(current).set(data.id, data.html));
    };
    started.onerror = (event) => log('[ChatContent] Markdown worker error:', event);
    worker.current = started;
    return () => {
      started.terminate();
      worker.current = null;
    };
  }, [start, log]);

  useEffect(() => {
    for (const message of messages) {
      if (message.type !== 'assistant' || message.status !== 'complete') continue;
      if (worker.current === null && !workerless) continue;
      const ask = cache.current.request(message.id, message.content);
      if (ask === undefined) continue;
      if (worker.current !== null) worker.current.postMessage(ask);
      else idleAsks.current.push(ask);
    }
    const next = () => {
      idleHandle.current = null;
      const ask = idleAsks.current.shift();
      if (ask === undefined) return;
      const answer = answerRender(ask);
      if (cache.current.complete(answer.id, ask.version!, answer.html)) setRendered((current) => new Map(current).set(answer.id, answer.html));
      if (idleAsks.current.length > 0) idleHandle.current = whenIdle(next);
    };
    if (idleHandle.current === null && idleAsks.current.length > 0) idleHandle.current = whenIdle(next);
  }, [messages, workerless]);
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
    if (html !== undefined && rendered.has(message.id)) current.set(message.id, html);
  }
  return current;
}
