// The rows of a turn still running, below the messages: a waiting row until something streams, a
// row per streamed segment, then the turn's own thinking and text.
import { memo, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { ConversationStore } from '../../conversations/conversationStore';
import { codeLike, renderMarkdown } from '../../conversations/views/markdownCore';
import { currentParser, watchRendererParts } from '../../conversations/views/highlightSlot';
import { SettledBlocks } from '../../conversations/views/SettledBlocks';
import { createStreamingRenderer } from '../../conversations/views/streamingMarkdown';
import { useSettledHighlights } from '../../conversations/views/settledHighlights';
import type { WorkerLike } from '../../conversations/views/useMarkdownWorker';
import { firstWorkingWord, kWorkingWordMs, kWorkingWords, ThinkingBlock as SharedThinkingBlock } from '../../conversations/views/workingViews';

export const kStallText = "Still working - the runtime hasn't sent a token in a while.";
export const kLargeInputText = 'Processing large input…';
const kThinkingLabel = 'Thinking…';
// Drawn again only when its text grew.
const ThinkingBlock = memo(SharedThinkingBlock);

// The block still being written, drawn again only when its HTML changed.
const StreamingBlock = memo(function StreamingBlock({ html }: { html: string }) {
  return <div className="streaming-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

const escapedMarkdown = (markdown: string) => renderMarkdown(markdown, { highlight: false });

interface TurnView {
  loading: boolean;
  largeInput: boolean;
  stalled: boolean;
  thinking: string;
  content: string;
  segments: readonly { key: string; content: string; thinking: string }[];
}

function readTurn(conversations: ConversationStore, id: string): TurnView {
  return {
    loading: conversations.getLoadingFor(id),
    largeInput: conversations.getRLMProcessingFor(id),
    stalled: conversations.getStreamingStalledFor(id),
    thinking: conversations.getStreamingThinkingFor(id),
    content: conversations.getStreamingContentFor(id),
    segments: conversations.getStreamingSegmentsFor(id),
  };
}

function sameTurn(a: TurnView, b: TurnView): boolean {
  if (a.loading !== b.loading || a.largeInput !== b.largeInput || a.stalled !== b.stalled) return false;
  if (a.thinking !== b.thinking || a.content !== b.content || a.segments.length !== b.segments.length) return false;
  return a.segments.every((segment, index) => {
    const other = b.segments[index]!;
    return segment.key === other.key && segment.content === other.content && segment.thinking === other.thinking;
  });
}

// Three pulsing dots with the large-input text, else a working word that moves on every 3 s.
export function WaitingRow({ largeInput }: { largeInput: boolean }) {
  const [word, setWord] = useState(() => firstWorkingWord());
  useEffect(() => {
    if (largeInput) return undefined;
    const timer = setInterval(() => setWord((current) => (current + 1) % kWorkingWords.length), kWorkingWordMs);
    return () => clearInterval(timer);
  }, [largeInput]);
  return (
    <div className="message-row streaming-waiting" data-testid="chat-waiting" role="status">
      <span className="streaming-dots" aria-hidden="true">
        <span />
        <span />
        <span />
      </span>
      <span className="streaming-waiting-text">{largeInput ? kLargeInputText : `${kWorkingWords[word]}...`}</span>
    </div>
  );
}

const LiveMarks = memo(function LiveMarks({ loading, stalled }: { loading: boolean; stalled: boolean }) {
  return (
    <>
      {loading ? <span className="streaming-cursor" aria-hidden="true" /> : null}
      {stalled ? (
        <p className="streaming-stalled" role="status">
          {kStallText}
        </p>
      ) : null}
    </>
  );
});

// A segment's text is rendered whole on the page's thread, its code escaped: segments are short,
// and the turn's own text keeps the block-by-block renderer.
const SegmentRow = memo(function SegmentRow(props: { content: string; thinking: string; loading: boolean; stalled: boolean }) {
  // Blocks settled before the markdown parser came in are rendered again once it is in.
  const parser = useSyncExternalStore(watchRendererParts, currentParser);
  const renderer = useMemo(() => createStreamingRenderer(escapedMarkdown, codeLike, escapedMarkdown), [parser]);
  const blocks = useMemo(() => renderer.update(props.content), [renderer, props.content]);
  return (
    <div className="message-row streaming streaming-segment" data-type="assistant">
      {props.thinking !== '' ? <ThinkingBlock text={props.thinking} streaming label={kThinkingLabel} className="chat-thinking" /> : null}
      {props.content !== '' ? <div className="streaming-block" dangerouslySetInnerHTML={{ __html: blocks.settled.join('') + blocks.tail }} /> : null}
      <LiveMarks loading={props.loading} stalled={props.stalled} />
    </div>
  );
});

// The turn's own text: only its last block is rendered again each time, all with code escaped; a
// settled block's code is highlighted in a worker and put in its place when it comes. Mounted only
// while there is text, so an idle screen starts no worker.
function TurnText({ content, startWorker }: { content: string; startWorker: () => WorkerLike }) {
  const renderer = useRef<ReturnType<typeof createStreamingRenderer> | null>(null);
  // Blocks settled before the markdown parser came in are rendered again once it is in.
  const parser = useSyncExternalStore(watchRendererParts, currentParser);
  const renderedWith = useRef(parser);
  if (renderedWith.current !== parser) {
    renderedWith.current = parser;
    renderer.current = null;
  }
  renderer.current ??= createStreamingRenderer(escapedMarkdown, codeLike, escapedMarkdown);
  const highlights = useSettledHighlights(startWorker);
  const tail = useMemo(() => {
    const next = renderer.current!.update(content);
    highlights.show(next.settled, renderer.current!.sources());
    return next.tail;
    // `highlights.show` works on the hook's own ref, the same for the row's life.
  }, [content, parser]);
  const shown = highlights.shown();
  return (
    <>
      <SettledBlocks blocks={shown.blocks} revisions={shown.revisions} className="streaming-block" />
      <StreamingBlock html={tail} />
    </>
  );
}

// The turn is read from the store when the screen draws and then at most once per animation frame,
// however fast its tokens arrive. The row follows the store itself, so a stream event costs a frame
// request, not a render of the screen.
export function StreamingRow(props: { conversations: ConversationStore; conversationId: string; startWorker: () => WorkerLike }) {
  const { conversations, conversationId } = props;
  const [, redraw] = useState(0);
  // The turn as last read, and the store state it was read from: an unchanged state is not read again.
  const seen = useRef<{ state: unknown; id: string; turn: TurnView } | null>(null);
  const current = () => {
    const state = conversations.view.getState();
    const last = seen.current;
    if (last !== null && last.state === state && last.id === conversationId) return last.turn;
    const live = readTurn(conversations, conversationId);
    const turn = last !== null && last.id === conversationId && sameTurn(last.turn, live) ? last.turn : live;
    seen.current = { state, id: conversationId, turn };
    return turn;
  };
  const turn = current();
  useEffect(() => {
    let frame: number | null = null;
    const schedule = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        const before = seen.current?.turn;
        if (current() !== before) redraw((count) => count + 1);
      });
    };
    // What came between the first render and now is drawn on the next frame.
    schedule();
    const unsubscribe = conversations.view.subscribe(schedule);
    return () => {
      unsubscribe();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [conversations, conversationId]);
  const waiting = turn.loading && turn.content === '' && turn.thinking === '' && turn.segments.length === 0;
  const own = turn.content !== '' || turn.thinking !== '';
  // The stall shows once, under the row written last.
  const stalledSegment = turn.stalled && !own ? turn.segments.length - 1 : -1;
  return (
    <>
      {waiting ? <WaitingRow largeInput={turn.largeInput} /> : null}
      {turn.segments.map((segment, index) => (
        <SegmentRow key={segment.key} content={segment.content} thinking={segment.thinking} loading={turn.loading} stalled={index === stalledSegment} />
      ))}
      {own ? (
        <div className="message-row streaming" data-type="assistant">
          {turn.thinking !== '' ? <ThinkingBlock text={turn.thinking} streaming label={kThinkingLabel} className="chat-thinking" /> : null}
          {turn.content !== '' ? <TurnText key={conversationId} content={turn.content} startWorker={props.startWorker} /> : null}
          <LiveMarks loading={turn.loading} stalled={turn.stalled} />
        </div>
      ) : null}
      {waiting && turn.stalled ? (
        <p className="streaming-stalled" role="status">
          {kStallText}
        </p>
      ) : null}
    </>
  );
}
