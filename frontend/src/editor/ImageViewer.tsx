// A picture from disk at 25–400 %: dragged to pan, clicked to open in the desktop's viewer.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { fileNameOf, imageMimeType } from './fileTypes';
import { isDrag, kImageZoom, stepZoom } from './viewerMath';
import { Icon } from '../frame/icons';

export interface ViewerFiles {
  readFileBase64: (path: string) => Promise<string>;
  openWithDefaultApp: (path: string) => Promise<void>;
}

function messageOf(error: unknown, fallback: string): string {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text === '' ? fallback : text;
}

export function ImageViewer({ filePath, files }: { filePath: string; files: ViewerFiles }) {
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [zoom, setZoom] = useState(100);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const press = useRef<{ x: number; y: number; startX: number; startY: number; dragged: boolean } | null>(null);

  useEffect(() => {
    let current = true;
    setZoom(100);
    setOffset({ x: 0, y: 0 });
    setFailed(false);
    setOpenError(null);
    setSource(null);
    setSize(null);
    files.readFileBase64(filePath).then(
      (base64) => current && setSource(`data:${imageMimeType(filePath)};base64,${base64}`),
      () => current && setFailed(true),
    );
    return () => {
      current = false;
    };
  }, [filePath, files]);

  const open = () => {
    setOpenError(null);
    files.openWithDefaultApp(filePath).catch((error: unknown) => setOpenError(messageOf(error, 'Failed to open image in default viewer')));
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    press.current = { x: event.clientX, y: event.clientY, startX: offset.x, startY: offset.y, dragged: false };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const start = press.current;
    if (start === null) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    if (!start.dragged && !isDrag(dx, dy)) return;
    start.dragged = true;
    setOffset({ x: start.startX + dx, y: start.startY + dy });
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    if (start === null) return;
    if (!start.dragged && !isDrag(event.clientX - start.x, event.clientY - start.y)) open();
  };

  return (
    <div className="image-viewer" data-testid="image-viewer">
      <div className="viewer-bar">
        <span className="viewer-name">{fileNameOf(filePath)}</span>
        {size !== null ? <span className="viewer-size" data-testid="image-size">{`${size.width} × ${size.height}`}</span> : null}
        <span className="viewer-zoom">{zoom}%</span>
        <button type="button" aria-label="Zoom Out" title="Zoom Out" onClick={() => setZoom((value) => stepZoom(value, -1, kImageZoom))}>
          <Icon name="minus" />
        </button>
        <button type="button" aria-label="Zoom In" title="Zoom In" onClick={() => setZoom((value) => stepZoom(value, 1, kImageZoom))}>
          <Icon name="plus" />
        </button>
        <button
          type="button"
          aria-label="Reset Zoom"
          title="Reset Zoom"
          onClick={() => {
            setZoom(100);
            setOffset({ x: 0, y: 0 });
          }}
        >
          <Icon name="resetZoom" />
        </button>
        <button type="button" title="Open in default image viewer" onClick={open}>
          Open
        </button>
      </div>
      <div
        className="viewer-stage"
        data-testid="image-stage"
        onWheel={(event) => setZoom((value) => stepZoom(value, event.deltaY < 0 ? 1 : -1, kImageZoom))}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
      >
        {failed ? <p className="viewer-error">Failed to load image</p> : null}
        {!failed && source === null ? <p className="viewer-loading">Loading...</p> : null}
        {!failed && source !== null ? (
          <img
            src={source}
            alt={fileNameOf(filePath)}
            draggable={false}
            style={{ transform: `translate(${offset.x}px, ${offset.y}px) scale(${zoom / 100})` }}
            onLoad={(event) => setSize({ width: event.currentTarget.naturalWidth, height: event.currentTarget.naturalHeight })}
            onError={() => setFailed(true)}
          />
        ) : null}
        {openError !== null ? (
          <p className="viewer-error" role="alert">
            {openError}
          </p>
        ) : null}
      </div>
    </div>
  );
}
