// One terminal view's engine: it mirrors the backend's screen (snapshot, then diffs on
// animation frames), paints the copy into an xterm instance that never sees the program's
// bytes, and turns keys, pastes and the mouse into input. The React view only mounts it.
import { Terminal } from '@xterm/xterm';
import type { EventCallback, Invoke, UnlistenFn } from '../bridge/invoke';
import { kAgentCursor, kAgentSelection, kBackground, kForeground, kSelection, paintFrame } from './paint';
import {
  cellAt,
  createMirror,
  drainQueue,
  enqueueDiff,
  finishScrollbackRequest,
  nextScrollbackRequest,
  resetMirror,
  returnToLive,
  selectionText,
  takeScrollbackAnswer,
  takeSnapshot,
  wheelScroll,
  type CellPoint,
} from './screenMirror';
import { classifyKey, mouseModifiers, mouseReport, pasteBytes } from './terminalInput';
import type { TerminalStore } from './terminalStore';
import { kGridDiffEvent, type GridDiffEvent, type ScrollbackAnswer, type SnapshotAnswer } from './types';

// The screen's content box: its padding holds no cells, so the child is told the size drawn.
function innerBox(element: HTMLElement): { width: number; height: number } {
  const style = getComputedStyle(element);
  const across = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  const down = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  return { width: element.clientWidth - across, height: element.clientHeight - down };
}

export const kTerminalFontFamily = '"JetBrains Mono", "SF Mono", "Menlo", "Consolas", monospace';

export interface ControllerDeps {
  store: TerminalStore;
  invoke: Invoke;
  listen: <T>(event: string, callback: EventCallback<T>) => Promise<UnlistenFn>;
  requireProfileId: () => string;
  mac: boolean;
  readClipboard: () => Promise<string>;
  writeClipboard: (text: string) => Promise<void>;
  // The hidden text element the selection is mirrored into for the system's copy command.
  selectionMirror: () => HTMLTextAreaElement | null;
}

export class TerminalController {
  private readonly term: Terminal;
  private readonly mirror = createMirror();
  private bufferId: string | null = null;
  private viewKey: string | null = null;
  private frame: number | null = null;
  private snapshotRunning = false;
  private snapshotAgain = false;
  private unlistenDiff: UnlistenFn | null = null;
  private disposed = false;
  private claude = false;
  private codex = false;
  private cell = { width: 0, height: 0 };
  private pressed: { button: number; cell: CellPoint | null; selecting: boolean; moved: boolean } | null = null;
  private readonly observer: ResizeObserver;
  private readonly cleanups: (() => void)[] = [];
  private stopTracking: (() => void) | null = null;

  constructor(
    private readonly deps: ControllerDeps,
    private readonly pane: HTMLElement,
    private readonly screenElement: HTMLElement,
    fontSize: number,
  ) {
    this.term = new Terminal({
      cols: 100,
      rows: 28,
      scrollback: 0,
      fontFamily: kTerminalFontFamily,
      fontSize,
      cursorBlink: false,
      cursorStyle: 'block',
      theme: this.theme(),
    });
    this.term.open(screenElement);
    this.term.attachCustomKeyEventHandler((event) => this.onKey(event));
    // Keys come through the key handler; only finished IME compositions arrive here.
    this.term.onData((text) => this.send(text));
    this.listen(screenElement, 'mousedown', (event) => this.onMouseDown(event as MouseEvent));
    this.listen(screenElement, 'mousemove', (event) => this.onHover(event as MouseEvent));
    this.listen(screenElement, 'wheel', (event) => this.onWheel(event as WheelEvent));
    this.listen(screenElement, 'paste', (event) => this.onPasteEvent(event as ClipboardEvent));
    this.listen(screenElement, 'copy', (event) => this.onCopyEvent(event as ClipboardEvent));
    this.listen(screenElement, 'selectstart', (event) => event.preventDefault());
    this.observer = new ResizeObserver(() => this.fit());
    this.observer.observe(pane);
    void deps.listen<GridDiffEvent>(kGridDiffEvent, (event) => this.onDiff(event.payload)).then((unlisten) => {
      if (this.disposed) unlisten();
      else this.unlistenDiff = unlisten;
    });
  }

  private listen(target: EventTarget, name: string, handler: (event: Event) => void) {
    // Capturing, so xterm's own mouse selection, wheel scrolling and paste never run.
    const wrapped = (event: Event) => {
      event.stopPropagation();
      handler(event);
    };
    target.addEventListener(name, wrapped, { capture: true, passive: false });
    this.cleanups.push(() => target.removeEventListener(name, wrapped, { capture: true }));
  }

  private theme() {
    return {
      background: kBackground,
      foreground: kForeground,
      cursor: this.claude ? kAgentCursor : kForeground,
      cursorAccent: kBackground,
      selectionBackground: this.claude ? kAgentSelection : kSelection,
    };
  }

  private buffer() {
    return this.bufferId === null ? undefined : this.deps.store.getBuffer(this.bufferId);
  }

  private running() {
    return this.buffer()?.status === 'running';
  }

  setBuffer(bufferId: string | null, instanceId: string | null, cliKind: string | null) {
    this.bufferId = bufferId;
    this.codex = cliKind === 'codex';
    const key = bufferId === null ? null : instanceId ? `${bufferId}:${instanceId}` : bufferId;
    if (key === this.viewKey) return;
    this.viewKey = key;
    resetMirror(this.mirror);
    this.stopTracking?.();
    this.pressed = null;
    this.term.clearSelection();
    this.term.reset();
    if (bufferId === null) return;
    this.fit();
    this.loadSnapshot();
  }

  setStyle(fontSize: number, claude: boolean) {
    this.claude = claude;
    this.term.options.fontSize = fontSize;
    this.term.options.lineHeight = claude ? 1.6 : 1;
    this.term.options.theme = this.theme();
    this.mirror.fullRedraw = true;
    this.fit();
    this.schedule();
  }

  focus() {
    this.term.focus();
  }

  // The cell size xterm draws with; its measure is private, so a measure of "M" stands in.
  private measure() {
    const core = (this.term as unknown as { _core?: { _renderService?: { dimensions?: { css?: { cell?: { width: number; height: number } } } } } })
      ._core;
    const cell = core?._renderService?.dimensions?.css?.cell;
    if (cell !== undefined && cell.width > 0 && cell.height > 0) this.cell = { width: cell.width, height: cell.height };
  }

  fit() {
    if (this.bufferId === null || this.pane.closest('[aria-hidden="true"]') !== null) return;
    this.measure();
    const { width, height } = innerBox(this.screenElement);
    if (this.cell.width === 0 || this.cell.height === 0 || width <= 0 || height <= 0) return;
    const cols = Math.max(2, Math.floor(width / this.cell.width));
    const rows = Math.max(1, Math.floor(height / this.cell.height));
    const buffer = this.buffer();
    if (buffer === undefined || (buffer.cols === cols && buffer.rows === rows)) return;
    this.deps.store.resize(buffer.id, cols, rows).catch(() => undefined);
  }

  loadSnapshot() {
    if (this.snapshotRunning) {
      this.snapshotAgain = true;
      return;
    }
    const bufferId = this.bufferId;
    const key = this.viewKey;
    if (bufferId === null) return;
    this.snapshotRunning = true;
    this.deps
      .invoke<SnapshotAnswer>('terminal_grid_snapshot', { profileId: this.deps.requireProfileId(), bufferId })
      .then((answer) => {
        if (this.disposed || this.viewKey !== key) return;
        const taken = takeSnapshot(this.mirror, answer);
        if (taken === false) return;
        if (taken.title !== undefined) this.deps.store.setBufferTitle(bufferId, taken.title);
        this.draw();
        if (this.mirror.queue.length > 0) this.schedule();
      })
      .catch(() => undefined)
      .finally(() => {
        this.snapshotRunning = false;
        if (this.snapshotAgain && !this.disposed) {
          this.snapshotAgain = false;
          this.loadSnapshot();
        }
      });
  }

  private onDiff(diff: GridDiffEvent) {
    if (diff.bufferId !== this.bufferId) return;
    if (enqueueDiff(this.mirror, diff) === 'resync') this.loadSnapshot();
    else this.schedule();
  }

  private schedule() {
    if (this.frame !== null || this.disposed) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      const bufferId = this.bufferId;
      const outcome = drainQueue(this.mirror, (title) => bufferId !== null && this.deps.store.setBufferTitle(bufferId, title));
      if (outcome === 'resync') this.loadSnapshot();
      else this.draw();
    });
  }

  private draw() {
    const screen = this.mirror.screen;
    if (screen === null) return;
    if (this.term.cols !== screen.cols || this.term.rows !== screen.rows) {
      this.term.resize(screen.cols, screen.rows);
      this.mirror.fullRedraw = true;
    }
    const { data, selection } = paintFrame(this.mirror);
    this.term.write(data);
    if (selection === null) this.term.clearSelection();
    else this.term.select(selection.col, selection.row, selection.length);
  }

  private redrawScrolled() {
    const request = nextScrollbackRequest(this.mirror);
    this.draw();
    if (request === null || this.bufferId === null) return;
    const key = this.viewKey;
    const base = this.mirror.scrollbackBase;
    this.deps
      .invoke<ScrollbackAnswer>('terminal_grid_scrollback', {
        profileId: this.deps.requireProfileId(),
        bufferId: this.bufferId,
        start: request.start,
        count: request.count,
      })
      .then((answer) => {
        if (this.disposed || this.viewKey !== key) return;
        takeScrollbackAnswer(this.mirror, answer);
        this.draw();
      })
      .catch(() => undefined)
      .finally(() => finishScrollbackRequest(this.mirror, request, base));
  }

  private live() {
    if (returnToLive(this.mirror)) this.draw();
  }

  private send(bytes: string) {
    if (!this.running() || this.bufferId === null) return;
    this.live();
    this.deps.store.write(this.bufferId, bytes).catch(() => undefined);
  }

  paste(text: string): Promise<boolean> {
    const screen = this.mirror.screen;
    if (!this.running() || this.bufferId === null) return Promise.resolve(false);
    this.live();
    return this.deps.store
      .write(this.bufferId, pasteBytes(text, screen?.bracketedPaste ?? false))
      .then(() => true)
      .catch(() => true);
  }

  // Text for the program to read as a whole. Without bracketed paste a shell takes each line as a
  // command as it arrives, so the user is asked first; a refusal sends nothing and is no failure.
  async pasteWhole(text: string, ask: () => Promise<boolean>): Promise<boolean> {
    if (!this.running() || this.bufferId === null) return false;
    const bracketed = this.mirror.screen?.bracketedPaste ?? false;
    if (!bracketed && /[\r\n]/.test(text) && !(await ask())) return true;
    return this.paste(text);
  }

  pasteClipboard() {
    this.deps
      .readClipboard()
      .then((text) => (text === '' ? undefined : this.paste(text)))
      .catch(() => undefined);
  }

  selectionText() {
    return selectionText(this.mirror);
  }

  hasScreen() {
    return this.mirror.screen !== null;
  }

  selectAll() {
    const screen = this.mirror.screen;
    if (screen === null) return;
    this.mirror.selection = { anchor: { row: 0, col: 0 }, head: { row: screen.rows - 1, col: screen.cols - 1 } };
    this.selectionChanged();
  }

  private selectionChanged() {
    const text = selectionText(this.mirror);
    const mirrorElement = this.deps.selectionMirror();
    if (mirrorElement !== null) {
      mirrorElement.value = text;
      if (text !== '') mirrorElement.select();
    }
    this.draw();
  }

  copySelection() {
    const text = selectionText(this.mirror);
    if (text !== '') this.deps.writeClipboard(text).catch(() => undefined);
  }

  private onKey(event: KeyboardEvent): boolean {
    // IME composition stays xterm's; its result arrives through onData.
    if (event.isComposing || event.keyCode === 229) return true;
    if (event.type !== 'keydown') return false;
    const screen = this.mirror.screen;
    const action = classifyKey(event, screen?.cursorKeysApp ?? false, this.deps.mac);
    if (action === null) return false;
    if (action.kind === 'copy') {
      event.preventDefault();
      this.copySelection();
      return false;
    }
    if (!this.running() || this.bufferId === null) return false;
    event.preventDefault();
    if (action.kind === 'paste') this.pasteClipboard();
    else if (action.kind === 'interrupt') {
      this.live();
      if (this.codex) this.deps.store.write(this.bufferId, '\x03').catch(() => undefined);
      else this.deps.store.signal(this.bufferId, 'interrupt').catch(() => undefined);
    } else this.send(action.bytes);
    return false;
  }

  private reports() {
    const screen = this.mirror.screen;
    return screen !== null && screen.mouseTracking !== 0 && screen.mouseSgr;
  }

  private cellOf(event: MouseEvent): CellPoint | null {
    const screen = this.mirror.screen;
    if (screen === null || this.cell.width === 0) return null;
    const box = this.term.element?.querySelector('.xterm-screen')?.getBoundingClientRect() ?? this.screenElement.getBoundingClientRect();
    return cellAt(event.clientX - box.left, event.clientY - box.top, this.cell.width, this.cell.height, screen);
  }

  private onMouseDown(event: MouseEvent) {
    this.focus();
    this.measure();
    const cell = this.cellOf(event);
    if (cell === null) return;
    if (this.reports() && !event.shiftKey) {
      event.preventDefault();
      const button = event.button === 1 ? 1 : event.button === 2 ? 2 : 0;
      this.report(button + mouseModifiers(event), cell, false);
      this.pressed = { button: button & 3, cell, selecting: false, moved: false };
    } else if (event.button === 0) {
      event.preventDefault();
      this.mirror.selection = { anchor: cell, head: cell };
      this.pressed = { button: 0, cell, selecting: true, moved: false };
      this.selectionChanged();
    } else return;
    this.stopTracking?.();
    const onMove = (move: MouseEvent) => this.onMouseMove(move);
    const onUp = (up: MouseEvent) => {
      this.stopTracking?.();
      this.onMouseUp(up);
    };
    window.addEventListener('mousemove', onMove, true);
    window.addEventListener('mouseup', onUp, true);
    this.stopTracking = () => {
      window.removeEventListener('mousemove', onMove, true);
      window.removeEventListener('mouseup', onUp, true);
      this.stopTracking = null;
    };
  }

  private onMouseMove(event: MouseEvent) {
    const pressed = this.pressed;
    const cell = this.cellOf(event);
    if (pressed === null || cell === null) return;
    if (pressed.selecting) {
      if (this.mirror.selection === null) return;
      pressed.moved = pressed.moved || cell.row !== pressed.cell?.row || cell.col !== pressed.cell?.col;
      this.mirror.selection = { ...this.mirror.selection, head: cell };
      this.selectionChanged();
      return;
    }
    if (pressed.cell !== null && pressed.cell.row === cell.row && pressed.cell.col === cell.col) return;
    this.report(pressed.button + 32 + mouseModifiers(event), cell, false);
    pressed.cell = cell;
  }

  private onMouseUp(event: MouseEvent) {
    const pressed = this.pressed;
    this.pressed = null;
    if (pressed === null) return;
    if (pressed.selecting) {
      if (!pressed.moved) {
        this.mirror.selection = null;
        this.selectionChanged();
      }
      return;
    }
    const cell = this.cellOf(event) ?? pressed.cell ?? { row: 0, col: 0 };
    this.report(pressed.button + mouseModifiers(event), cell, true);
  }

  // Motion with no button held reaches the program only in any-motion mode.
  onHover(event: MouseEvent) {
    const screen = this.mirror.screen;
    if (this.pressed !== null || screen === null || !this.reports() || screen.mouseTracking !== 1003 || event.shiftKey) return;
    const cell = this.cellOf(event);
    if (cell !== null) this.report(3 + 32 + mouseModifiers(event), cell, false);
  }

  private report(code: number, cell: CellPoint, release: boolean) {
    if (!this.running() || this.bufferId === null) return;
    this.deps.store.write(this.bufferId, mouseReport(code, cell.row, cell.col, release)).catch(() => undefined);
  }

  private onWheel(event: WheelEvent) {
    if (this.reports()) {
      event.preventDefault();
      const cell = this.cellOf(event);
      if (cell !== null && event.deltaY !== 0) this.report((event.deltaY < 0 ? 64 : 65) + mouseModifiers(event), cell, false);
      return;
    }
    if (wheelScroll(this.mirror, event.deltaY)) {
      event.preventDefault();
      this.redrawScrolled();
    }
  }

  private onPasteEvent(event: ClipboardEvent) {
    const text = event.clipboardData?.getData('text/plain') ?? '';
    event.preventDefault();
    if (text !== '') void this.paste(text);
  }

  private onCopyEvent(event: ClipboardEvent) {
    const text = selectionText(this.mirror);
    if (text === '' || event.clipboardData === null) return;
    event.preventDefault();
    event.clipboardData.setData('text/plain', text);
  }

  dispose() {
    this.disposed = true;
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.unlistenDiff?.();
    this.observer.disconnect();
    this.stopTracking?.();
    for (const cleanup of this.cleanups) cleanup();
    this.term.dispose();
  }
}
