// The floating recording capsule: shown while a meeting records (status, time and controls) or while
// a detected call is offered (Start and Dismiss). It sits above the lowest chat composer, or where
// the user dragged it.
import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { MeetingsArea } from './area';
import { useClock, useMeetingsArea, useMeetingState } from './hooks';

export const kIndicatorPositionKey = 'tavro.recordingIndicator.position';
export const kDisclosureText = "Heads up — I'm using an AI assistant to take notes on this call.";

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  width: number;
  height: number;
}

export function titlebarHeight(root: Element = document.documentElement): number {
  const value = parseFloat(getComputedStyle(root).getPropertyValue('--titlebar-height'));
  return Number.isFinite(value) ? value : 40;
}

export function clampPosition(point: Point, indicator: Box, window: Box): Point {
  return {
    x: Math.min(Math.max(0, point.x), Math.max(0, window.width - indicator.width)),
    y: Math.min(Math.max(0, point.y), Math.max(0, window.height - indicator.height)),
  };
}

// The automatic place: above the lowest visible composer, under the titlebar when that is too high,
// near the bottom without one.
export function placeRecordingIndicator(indicator: Box, window: Box, titlebar: number, composers: readonly DOMRect[]): Point {
  const top = titlebar + 12;
  const visible = composers.filter((r) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < window.height && r.right > 0 && r.left < window.width);
  const lowest = visible.reduce<DOMRect | null>((best, r) => (best === null || r.bottom > best.bottom ? r : best), null);
  const x = Math.min(Math.max(16, window.width - indicator.width - 16), Math.max(0, window.width - indicator.width));
  let y: number;
  if (lowest !== null) {
    const above = lowest.top - indicator.height - 12;
    y = above >= top ? above : top;
  } else {
    y = window.height - indicator.height - 16;
  }
  return { x, y: Math.min(Math.max(0, y), Math.max(0, window.height - indicator.height)) };
}

export function readSavedPosition(storage: Pick<Storage, 'getItem'> | undefined): Point | null {
  try {
    const value = JSON.parse(storage?.getItem(kIndicatorPositionKey) ?? 'null') as unknown;
    const p = value as { x?: unknown; y?: unknown } | null;
    return typeof p?.x === 'number' && typeof p.y === 'number' && Number.isFinite(p.x) && Number.isFinite(p.y) ? { x: p.x, y: p.y } : null;
  } catch {
    return null;
  }
}

export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function RecordingIndicator() {
  const area = useMeetingsArea();
  if (area === null) return null;
  return <RecordingIndicatorOf area={area} />;
}

export function RecordingIndicatorOf({ area, storage = globalThis.localStorage }: { area: MeetingsArea; storage?: Storage }) {
  const store = area.meetings;
  const meetings = useMeetingState(area, (s) => s.meetings);
  const suggested = useMeetingState(area, (s) => s.autoDetectSuggested);
  const priming = useMeetingState(area, (s) => s.primingRequest);
  const sourceApp = useMeetingState(area, (s) => s.autoDetectSourceApp);
  const paused = useMeetingState(area, (s) => s.capturePaused);
  const pausedAt = useMeetingState(area, (s) => s.capturePausedAt);
  const pausedAccum = useMeetingState(area, (s) => s.capturePausedAccumMs);
  const micLost = useMeetingState(area, (s) => s.micCaptureLost);
  const error = useMeetingState(area, (s) => s.error);
  const capturing = meetings.find((m) => m.status === 'capturing') ?? null;
  const prompt = capturing === null && suggested && priming === null;
  const visible = capturing !== null || prompt;
  const now = useClock(capturing !== null, store.now);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [copied, setCopied] = useState(false);
  const [saved, setSaved] = useState<Point | null>(() => readSavedPosition(storage));
  const [automatic, setAutomatic] = useState<Point | null>(null);
  const [windowBox, setWindowBox] = useState<Box>(() => ({ width: window.innerWidth, height: window.innerHeight }));
  const capsule = useRef<HTMLDivElement>(null);
  const drag = useRef<{ pointer: Point; corner: Point } | null>(null);

  // A recording that ends withdraws a pending delete confirmation.
  useEffect(() => {
    if (capturing === null) setConfirmDelete(false);
  }, [capturing]);

  const box = (): Box => {
    const r = capsule.current?.getBoundingClientRect();
    return { width: r?.width ?? 0, height: r?.height ?? 0 };
  };

  useEffect(() => {
    if (!visible) return;
    const onResize = () => setWindowBox({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [visible]);

  // The automatic place follows the page's layout, at most once a frame, and only while it is used.
  useLayoutEffect(() => {
    if (!visible || saved !== null) {
      if (!visible) setAutomatic(null);
      return;
    }
    let frame: number | null = null;
    const place = () => {
      frame = null;
      const composers = [...document.querySelectorAll('.chat-composer-form')].map((e) => e.getBoundingClientRect());
      setAutomatic(placeRecordingIndicator(box(), { width: window.innerWidth, height: window.innerHeight }, titlebarHeight(), composers));
    };
    const schedule = () => {
      if (frame === null) frame = requestAnimationFrame(place);
    };
    place();
    const observer = new MutationObserver(schedule);
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-hidden', 'class', 'hidden', 'style'] });
    window.addEventListener('resize', schedule);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [visible, saved]);

  if (!visible) return null;

  const position = saved !== null ? clampPosition(saved, box(), windowBox) : (automatic ?? { x: windowBox.width - box().width - 16, y: titlebarHeight() + 12 });
  const status = `${paused ? 'Recording paused' : 'Recording in progress'}${micLost ? ', microphone disconnected' : ''}`;
  const promptLabel = sourceApp !== null && sourceApp !== '' ? `Call in ${sourceApp}` : 'Call detected';
  const elapsed = capturing === null ? '0:00' : elapsedText((pausedAt ?? now) - capturing.startedAt - pausedAccum);

  const startDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    const r = capsule.current?.getBoundingClientRect();
    drag.current = { pointer: { x: event.clientX, y: event.clientY }, corner: { x: r?.left ?? position.x, y: r?.top ?? position.y } };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const moveDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    const anchor = drag.current;
    if (anchor === null) return;
    setSaved(
      clampPosition(
        { x: anchor.corner.x + event.clientX - anchor.pointer.x, y: anchor.corner.y + event.clientY - anchor.pointer.y },
        box(),
        { width: window.innerWidth, height: window.innerHeight },
      ),
    );
  };
  const endDrag = () => {
    if (drag.current === null) return;
    drag.current = null;
    setSaved((current) => {
      if (current !== null) {
        try {
          storage?.setItem(kIndicatorPositionKey, JSON.stringify({ x: current.x, y: current.y }));
        } catch {
          // The place is kept for this page only.
        }
      }
      return current;
    });
  };
  const handle = { onPointerDown: startDrag, onPointerMove: moveDrag, onPointerUp: endDrag, onPointerCancel: endDrag };

  return (
    <div
      ref={capsule}
      className={`recording-indicator ${prompt ? 'is-prompt' : 'is-recording'}`}
      role="group"
      aria-label={prompt ? `${promptLabel}. Recording has not started.` : status}
      style={{ left: `${position.x}px`, top: `${position.y}px` }}
    >
      {prompt ? (
        <>
          <div className="recording-handle" {...handle}>
            <span className="meeting-dot is-ready-green" />
            <span>{promptLabel}</span>
            <span className="meeting-muted">Not recording</span>
          </div>
          <button type="button" className="btn btn-primary" title="Start recording this call. Recording uses VezarEvezu." data-testid="meeting-start-recording" onClick={() => void store.acceptAutoDetect()}>
            Start
          </button>
          <button type="button" className="btn btn-quiet" title="Don't record this call" onClick={() => store.dismissAutoDetect()}>
            Dismiss
          </button>
        </>
      ) : (
        <>
          <span className="visually-hidden" role="status" aria-live="polite">
            {status}
          </span>
          <div className="recording-handle" {...handle}>
            <span className={`meeting-dot ${paused ? 'is-paused' : 'is-recording is-pulsing'}`} />
            <span>{`${paused ? 'Paused' : 'Rec'} ${elapsed}`}</span>
          </div>
          {micLost ? <span className="recording-warning">mic lost</span> : null}
          {error !== null ? <span className="recording-error">{error.length > 60 ? `${error.slice(0, 59)}…` : error}</span> : null}
          <button
            type="button"
            className="btn btn-quiet"
            title="Copy a recording disclosure to paste into the meeting chat"
            onClick={() => {
              void navigator.clipboard
                ?.writeText(kDisclosureText)
                .then(() => {
                  setCopied(true);
                  setTimeout(() => setCopied(false), 1500);
                })
                .catch(() => undefined);
            }}
          >
            {copied ? 'Copied' : 'Notify'}
          </button>
          <button
            type="button"
            className="btn btn-quiet"
            onClick={() => capturing !== null && void (paused ? store.resumeCapture(capturing.id) : store.pauseCapture(capturing.id))}
          >
            {paused ? 'Resume' : 'Pause'}
          </button>
          <button type="button" className="btn btn-secondary" onClick={() => capturing !== null && void store.stopByUser(capturing).catch(() => undefined)}>
            Stop
          </button>
          <button
            type="button"
            className="btn btn-danger"
            disabled={deleting}
            onClick={() => {
              if (!confirmDelete) {
                setConfirmDelete(true);
                return;
              }
              setConfirmDelete(false);
              if (capturing === null) return;
              setDeleting(true);
              void store.stopAndDelete(capturing).finally(() => setDeleting(false));
            }}
          >
            {deleting ? 'Deleting…' : confirmDelete ? 'Confirm?' : 'Delete'}
          </button>
        </>
      )}
    </div>
  );
}
