// A PDF from disk, one page at a time on one canvas, at 50–300 %. The renderer's worker is
// bundled beside the page and loads from its own origin.
import { useEffect, useRef, useState } from 'react';
import { GlobalWorkerOptions, getDocument, type PDFDocumentLoadingTask, type PDFDocumentProxy, type RenderTask } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { base64ToBytes, kPdfZoom, pageFromField, stepZoom } from './viewerMath';
import { Icon } from '../frame/icons';

GlobalWorkerOptions.workerSrc = workerUrl;

function isCancelled(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === 'RenderingCancelledException';
}

export function PdfViewer({ filePath, readFileBase64 }: { filePath: string; readFileBase64: (path: string) => Promise<string> }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [document, setDocument] = useState<PDFDocumentProxy | null>(null);
  const [failed, setFailed] = useState(false);
  const [page, setPage] = useState(1);
  const [field, setField] = useState('1');
  const [zoom, setZoom] = useState(100);
  const task = useRef<RenderTask | null>(null);

  useEffect(() => {
    let current = true;
    let loading: PDFDocumentLoadingTask | null = null;
    setDocument(null);
    setFailed(false);
    setPage(1);
    setField('1');
    (async () => {
      const data = base64ToBytes(await readFileBase64(filePath));
      if (!current) return;
      loading = getDocument({ data });
      const opened = await loading.promise;
      if (current) setDocument(opened);
    })().catch((error: unknown) => {
      if (!current) return;
      console.error('Failed to load PDF:', error);
      setFailed(true);
    });
    return () => {
      current = false;
      task.current?.cancel();
      task.current = null;
      void loading?.destroy();
    };
  }, [filePath, readFileBase64]);

  useEffect(() => {
    const target = canvas.current;
    if (document === null || target === null) return;
    let current = true;
    task.current?.cancel();
    (async () => {
      const pdfPage = await document.getPage(page);
      if (!current) return;
      const viewport = pdfPage.getViewport({ scale: zoom / 100 });
      target.width = Math.floor(viewport.width);
      target.height = Math.floor(viewport.height);
      const render = pdfPage.render({ canvas: target, viewport });
      task.current = render;
      await render.promise;
    })().catch((error: unknown) => {
      if (!isCancelled(error)) console.error('Failed to render page:', error);
    });
    return () => {
      current = false;
    };
  }, [document, page, zoom]);

  const count = document?.numPages ?? 0;
  const goTo = (next: number) => {
    setPage(next);
    setField(String(next));
  };

  if (failed) return <p className="viewer-error">Failed to load PDF file</p>;
  return (
    <div className="pdf-viewer" data-testid="pdf-viewer">
      <div className="viewer-bar">
        <button type="button" aria-label="Previous Page" title="Previous Page" disabled={page <= 1} onClick={() => goTo(page - 1)}>
          <Icon name="chevronLeft" />
        </button>
        <input
          aria-label="Page"
          className="viewer-page"
          value={field}
          onChange={(event) => {
            setField(event.target.value);
            const next = pageFromField(event.target.value, page, count);
            if (next !== page) setPage(next);
          }}
          onBlur={() => setField(String(page))}
        />
        <span>/ {count}</span>
        <button type="button" aria-label="Next Page" title="Next Page" disabled={page >= count} onClick={() => goTo(page + 1)}>
          <Icon name="chevronRight" />
        </button>
        <span className="viewer-zoom">{zoom}%</span>
        <button type="button" aria-label="Zoom Out" title="Zoom Out" onClick={() => setZoom((value) => stepZoom(value, -1, kPdfZoom))}>
          <Icon name="minus" />
        </button>
        <button type="button" aria-label="Zoom In" title="Zoom In" onClick={() => setZoom((value) => stepZoom(value, 1, kPdfZoom))}>
          <Icon name="plus" />
        </button>
        <button type="button" aria-label="Reset Zoom" title="Reset Zoom" onClick={() => setZoom(100)}>
          <Icon name="resetZoom" />
        </button>
      </div>
      <div className="viewer-stage">
        {document === null ? <p className="viewer-loading">Loading PDF...</p> : null}
        <canvas ref={canvas} data-testid="pdf-canvas" hidden={document === null} />
      </div>
    </div>
  );
}
