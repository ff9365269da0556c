// The scroller of a message list, shared by the chat and agent screens: a list opens at its newest
// row and follows new content while the user is near the bottom, stops when the user scrolls up,
// comes back where it was left, and brings a requested message (a search hit) into view and marks
// it for a moment.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type UIEvent } from 'react';
import { positionIn, type ListPositions } from './listPositions';
import type { RowReveal } from './virtualRows';

export const kHitHighlightMs = 1_600;
export const kUnmetScrollText = 'That message is not in the loaded history.';

// A message another view asked to be shown (a search hit), kept until a screen brings it into view.
export interface MessageScrollRequests {
  subscribe: (listener: () => void) => () => void;
  pending: () => { conversationId: string; messageId: string } | null;
  clear: () => void;
}

export const kNoScrollRequests: MessageScrollRequests = { subscribe: () => () => undefined, pending: () => null, clear: () => undefined };

export interface ListScrollerOptions {
  // The conversation or thread shown; null shows none.
  listId: string | null;
  positions: ListPositions;
  requests: MessageScrollRequests;
  // Whether a message id has a row in the list, and how many messages are loaded.
  has: (messageId: string) => boolean;
  count: number;
  // The rows whose ids a remembered position names, inside the scroller.
  rowSelector: string;
  // How near the bottom still counts as at the bottom.
  slackPx: number;
  // A move while the content's height changed keeps the list following (for a windowed list whose
  // drawn rows correct the offset as they are measured).
  followThroughCorrections?: boolean;
  // With it, a request the loaded list cannot meet is cleared and this is told the text; `loaded`
  // says when the list is complete enough to tell.
  unmet?: { loaded: boolean; show: (text: string) => void };
}

export function useListScroller(options: ListScrollerOptions) {
  const { listId, positions, requests, slackPx } = options;
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Whether the list follows new content: true while the user is at the bottom.
  const stick = useRef(true);
  // Where the view and its content stood at the last scroll or resize.
  const last = useRef({ top: 0, height: 0 });
  // Where the view's top stood when it was last at the bottom.
  const bottomTop = useRef(0);
  const shown = useRef(listId);
  shown.current = listId;
  // The remembered position being brought back, until its row is in place.
  const [restoring, setRestoring] = useState<RowReveal | null>(null);
  const restoringNow = useRef<RowReveal | null>(null);
  restoringNow.current = restoring;
  // Whether this render has a requested message to bring into view (set below).
  const requesting = useRef(false);
  // Each list opens where it was left, else at its bottom; one opened for a requested message does
  // not follow to its bottom meanwhile, or each growth of the list would pull the view from the row.
  useLayoutEffect(() => {
    const saved = listId === null ? null : positions.read(listId);
    const anchor = saved !== null && !saved.atBottom && saved.anchorId !== null ? saved.anchorId : null;
    stick.current = anchor === null && !requesting.current;
    setRestoring(anchor === null ? null : { id: anchor, align: 'anchor', offset: saved!.offset });
  }, [listId, positions]);
  const saveFrame = useRef<number | null>(null);
  const savePosition = () => {
    if (saveFrame.current !== null || listId === null) return;
    const id = listId;
    saveFrame.current = requestAnimationFrame(() => {
      saveFrame.current = null;
      const box = scroller.current;
      if (box === null || restoringNow.current !== null || shown.current !== id) return;
      positions.write(id, positionIn(box, box.querySelectorAll<HTMLElement>(options.rowSelector), stick.current));
    });
  };
  useEffect(
    () => () => {
      if (saveFrame.current !== null) cancelAnimationFrame(saveFrame.current);
    },
    [],
  );

  // The list grows as rows render and replies stream; a size change, not a timer, scrolls it. The
  // box itself is watched too: a card or bar drawn beside it shrinks it without the content
  // changing. A screen may draw its list only once there is something in it, so the boxes are
  // looked at again after each render.
  const observed = useRef<{ box: HTMLElement; inner: HTMLElement; observer: ResizeObserver } | null>(null);
  useEffect(() => {
    const box = scroller.current;
    const inner = content.current;
    const now = observed.current;
    if (now !== null && now.box === box && now.inner === inner) return;
    now?.observer.disconnect();
    observed.current = null;
    if (box === null || inner === null || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (stick.current) {
        box.scrollTop = box.scrollHeight;
        bottomTop.current = box.scrollTop;
      }
      last.current = { top: box.scrollTop, height: box.scrollHeight };
    });
    observer.observe(inner);
    observer.observe(box);
    observed.current = { box, inner, observer };
  });
  useEffect(
    () => () => {
      observed.current?.observer.disconnect();
      observed.current = null;
    },
    [],
  );
  // A requested message is brought into view once its row is there, then the request is done; it
  // goes before a remembered position.
  const scrollRequest = useSyncExternalStore(requests.subscribe, requests.pending);
  const asked = scrollRequest !== null && scrollRequest.conversationId === listId ? scrollRequest.messageId : null;
  const unmet = options.unmet;
  const cannotMeet = asked !== null && unmet !== undefined && unmet.loaded && !options.has(asked);
  const requested = cannotMeet ? null : asked;
  requesting.current = requested !== null;
  if (requested !== null) stick.current = false;
  useEffect(() => {
    if (!cannotMeet) return;
    requests.clear();
    stick.current = true;
    if (scroller.current !== null) scroller.current.scrollTop = scroller.current.scrollHeight;
    unmet?.show(kUnmetScrollText);
  }, [cannotMeet, requests, unmet]);
  const reveal: RowReveal | null = requested !== null ? { id: requested, align: 'center' } : restoring;
  // A remembered row that is gone from the loaded list leaves the list at its bottom.
  useEffect(() => {
    if (restoring === null || options.count === 0 || options.has(restoring.id)) return;
    stick.current = true;
    setRestoring(null);
  });
  // A requested row stays marked for a moment once it is in view.
  const [highlighted, setHighlighted] = useState<string | null>(null);
  useEffect(() => {
    if (highlighted === null) return;
    const timer = setTimeout(() => setHighlighted(null), kHitHighlightMs);
    return () => clearTimeout(timer);
  }, [highlighted]);
  // `found` false: the list has no row for it. A request is then met as one the history lacks, once
  // that history is in (before, its row may yet come); a remembered row gone from the list is
  // handled above, once the list has rows.
  const onRevealed = (found = true) => {
    if (!found) {
      if (requested === null || (unmet !== undefined && !unmet.loaded)) return;
      requests.clear();
      unmet?.show(kUnmetScrollText);
      stick.current = true;
      if (scroller.current !== null) scroller.current.scrollTop = scroller.current.scrollHeight;
      return;
    }
    if (requested !== null) {
      requests.clear();
      setHighlighted(requested);
    } else if (restoringNow.current !== null && scroller.current !== null) {
      // The moves made while a position was brought back were not read: where the view now stands
      // (the user may have taken it to the bottom meanwhile) says whether the list follows.
      const box = scroller.current;
      if (box.scrollHeight - box.scrollTop - box.clientHeight < slackPx) {
        stick.current = true;
        bottomTop.current = box.scrollTop;
      }
      last.current = { top: box.scrollTop, height: box.scrollHeight };
    }
    setRestoring(null);
    restoringNow.current = null;
    savePosition();
  };
  // A scroll event is read a frame after its move, and rows drawn in between (a reply's row, the line
  // under it) lower the bottom under a view that did not move, while a windowed list moves the view
  // up by about what rows above it lost when they came out shorter than guessed: only the view
  // moving up past the slack from where it was last at the bottom, by more than such a correction,
  // is the user leaving it. With `followThroughCorrections`, only a move over unchanged content is.
  const onScroll = (event: UIEvent<HTMLElement>) => {
    const box = event.currentTarget;
    const before = last.current;
    last.current = { top: box.scrollTop, height: box.scrollHeight };
    if (restoringNow.current !== null) return;
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight < slackPx;
    if (atBottom) {
      stick.current = true;
      bottomTop.current = box.scrollTop;
    } else if (options.followThroughCorrections) {
      if (box.scrollHeight === before.height) stick.current = false;
    } else {
      const rose = bottomTop.current - box.scrollTop;
      const shrank = before.height - box.scrollHeight;
      if (rose > slackPx && !(shrank > 0 && rose <= shrank + 2 * slackPx)) stick.current = false;
    }
    savePosition();
  };
  // The user's own send: the list goes back to following.
  const follow = () => {
    stick.current = true;
  };
  return { scroller, content, onScroll, reveal, onRevealed, highlighted, follow, startAtEnd: reveal === null };
}
