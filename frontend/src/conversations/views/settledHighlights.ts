// The settled blocks of a streamed reply as the page shows them: each at once as rendered with its
// code escaped, and a block with code again once a worker of the stream's own has highlighted it
// (the HTML a full render gives), drawn with the next frame, so no frame of the stream waits on the
// highlighter. Without a worker the code stays escaped until the stored reply takes the stream's place.
import { useEffect, useReducer, useRef } from 'react';
import type { RenderAnswer } from './markdownWorkerProtocol';
import { kSettledRun } from './SettledBlocks';
import type { WorkerLike } from './useMarkdownWorker';

export interface ShownBlocks {
  // Appended to and replaced in place; a new list for a new stream.
  blocks: readonly string[];
  // Per run of `kSettledRun` blocks, bumped when a block of it was replaced.
  revisions: readonly number[];
}

const kCodeBlock = '<pre><code';

export function useSettledHighlights(start: () => WorkerLike): {
  // Takes the renderer's settled blocks and their sources (outside a render: it asks the worker).
  show: (settled: readonly string[], sources: readonly string[]) => ShownBlocks;
  // What is shown now, for the render.
  shown: () => ShownBlocks;
} {
  const [, landed] = useReducer((count: number) => count + 1, 0);
  const state = useRef({
    of: null as readonly string[] | null,
    shown: { blocks: [] as string[], revisions: [] as number[] },
    asked: 0,
    stream: 0,
    worker: null as WorkerLike | null,
  });

  useEffect(() => {
    let worker: WorkerLike;
    let frame: number | null = null;
    try {
      worker = start();
    } catch {
      return;
    }
    worker.onmessage = ({ data }: MessageEvent<RenderAnswer>) => {
      const now = state.current;
      const [stream, index] = data.id.split(':').map(Number);
      if (data.error === true || stream !== now.stream || index === undefined || !(index < now.shown.blocks.length)) return;
      now.shown.blocks[index] = data.html;
      const run = Math.floor(index / kSettledRun);
      now.shown.revisions[run] = (now.shown.revisions[run] ?? 0) + 1;
      // Answers come a few a frame while a long reply streams: they are drawn with the frame's
      // stream update, not each in a render and a commit of its own.
      frame ??= requestAnimationFrame(() => {
        frame = null;
        landed();
      });
    };
    worker.onerror = () => undefined;
    state.current.worker = worker;
    return () => {
      worker.terminate();
      state.current.worker = null;
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [start]);

  const show = (settled: readonly string[], sources: readonly string[]): ShownBlocks => {
    const now = state.current;
    if (settled !== now.of) {
      now.of = settled;
      now.shown = { blocks: [], revisions: [] };
      now.asked = 0;
      now.stream += 1;
    }
    for (let index = now.shown.blocks.length; index < settled.length; index += 1) now.shown.blocks.push(settled[index]!);
    if (now.worker !== null) {
      for (; now.asked < settled.length; now.asked += 1) {
        if (settled[now.asked]!.includes(kCodeBlock)) {
          now.worker.postMessage({ id: `${now.stream}:${now.asked}`, markdown: sources[now.asked]!, version: 0, fold: false });
        }
      }
    }
    return now.shown;
  };
  return { show, shown: () => state.current.shown };
}
