// One markdown worker per chat screen: complete replies are rendered there, off the page's thread,
// and kept by message id for the screen's life.
import { useEffect, useRef, useState } from 'react';
import type { ChatMessage } from '../messages';
import type { RenderAnswer } from './markdownWorkerProtocol';
import { createRenderCache } from './renderCache';

export interface WorkerLike {
  postMessage: (message: unknown) => void;
  terminate: () => void;
  onmessage: ((event: MessageEvent<RenderAnswer>) => void) | null;
  onerror: ((event: ErrorEvent | Event) => void) | null;
}

export const startMarkdownWorker = (): WorkerLike =>
  new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;

export function useMarkdownWorker(
  messages: readonly ChatMessage[],
  start: () => WorkerLike = startMarkdownWorker,
  log: (message: string, ...details: unknown[]) => void = console.warn,
): ReadonlyMap<string, string> {
  const [rendered, setRendered] = useState<ReadonlyMap<string, string>>(new Map());
  const worker = useRef<WorkerLike | null>(null);
  const cache = useRef(createRenderCache());

  useEffect(() => {
    let started: WorkerLike;
    try {
      started = start();
    } catch (error) {
      // Without a worker every reply is drawn on the page's thread.
      log('[ChatContent] Markdown worker could not start:', error);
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
      const ask = cache.current.request(message.id, message.content);
      if (ask !== undefined) worker.current?.postMessage(ask);
    }
  }, [messages]);

  // A reply whose text changed since its render is drawn directly until the new render comes.
  const current = new Map<string, string>();
  for (const message of messages) {
    const html = cache.current.get(message.id, message.content);
    if (html !== undefined && rendered.has(message.id)) current.set(message.id, html);
  }
  return current;
}
