import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { useStore } from 'zustand';
import '@xterm/xterm/css/xterm.css';
import { isMacPlatform } from '../keybindings/chord';
import type { AppearanceStore } from '../appearance/appearanceStore';
import type { ThreadStore } from '../core/threadStore';
import { usePageServices } from '../frame/services';
import type { SkillsArea } from '../skills/area';
import type { TerminalArea } from './area';
import { TerminalController } from './terminalController';
import { terminalKeyHints } from './terminalInput';
import { copyToClipboard, readClipboardText } from './clipboard';
import { ContextMenu, type ContextMenuItem } from './ContextMenu';
import { carriesSkill, droppedSkillPrompt, readSkillDrag } from '../skills/panelRules';
import { AlertDialog } from '../frame/components/Dialog';
import './terminals.css';

// What the terminal pane reads of the page's services.
export interface TerminalViewServices {
  threads: ThreadStore;
  appearance: AppearanceStore;
  terminals?: TerminalArea;
  skills?: SkillsArea;
}

export const kTerminalPasteEvent = 'tavro:terminal-paste-text';

export interface TerminalPasteDetail {
  bufferId: string;
  text: string;
  respond?: (pasted: Promise<boolean>) => void;
}

function cliKindOf(cliKind: string | null | undefined, command: string | null | undefined): 'claude' | 'codex' | null {
  if (cliKind === 'claude' || cliKind === 'codex') return cliKind;
  if (command === 'claude' || command === 'codex') return command;
  return null;
}

const kMissingText = 'Terminal buffer not found';

export function TerminalView({ threadId }: { threadId?: string | null }) {
  const services = usePageServices<TerminalViewServices>();
  const activeThreadId = useStore(services.threads, (state) => state.activeThreadId);
  const area = services.terminals;
  if (area === undefined) return <p className="terminal-missing">{kMissingText}</p>;
  return <TerminalScreen area={area} bufferId={threadId ?? activeThreadId} />;
}

function TerminalScreen({ area, bufferId }: { area: TerminalArea; bufferId: string | null }) {
  const services = usePageServices<TerminalViewServices>();
  const buffer = useStore(area.store.store, (state) => (bufferId === null ? undefined : state.buffers[bufferId]));
  const focusRequest = useStore(area.store.store, (state) => (bufferId === null ? 0 : (state.focusRequests[bufferId] ?? 0)));
  const fontSize = useStore(services.appearance, (state) => state.appearance.terminalFontSize);
  const pane = useRef<HTMLDivElement>(null);
  const screen = useRef<HTMLDivElement>(null);
  const selectionMirror = useRef<HTMLTextAreaElement>(null);
  const controller = useRef<TerminalController | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [toggling, setToggling] = useState(false);
  const [claudeVersion, setClaudeVersion] = useState<string | null>(null);
  // A multi-line paste waiting for the user's word while the program would run it line by line.
  const [question, setQuestion] = useState<((paste: boolean) => void) | null>(null);
  const ask = () =>
    new Promise<boolean>((resolve) => {
      setQuestion(() => (paste: boolean) => {
        setQuestion(null);
        resolve(paste);
        controller.current?.focus();
      });
    });
  const askRef = useRef(ask);
  askRef.current = ask;
  const mac = isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator);
  const keys = terminalKeyHints(mac ? 'mac' : 'non-mac');

  const cliKind = cliKindOf(buffer?.cliKind, buffer?.command);
  const claude = cliKind === 'claude';
  const running = buffer?.status === 'running';
  const present = buffer !== undefined;

  useEffect(() => {
    if (pane.current === null || screen.current === null) return;
    void area.store.init().catch(() => undefined);
    const made = new TerminalController(
      {
        store: area.store,
        invoke: area.invoke,
        listen: area.listen,
        requireProfileId: area.requireProfileId,
        mac,
        readClipboard: readClipboardText,
        writeClipboard: copyToClipboard,
        selectionMirror: () => selectionMirror.current,
      },
      pane.current,
      screen.current,
      fontSize,
    );
    controller.current = made;
    return () => {
      made.dispose();
      controller.current = null;
    };
    // The engine lives as long as the pane; buffer and style changes reach it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [area, present]);

  useEffect(() => {
    controller.current?.setBuffer(buffer?.id ?? null, buffer?.instanceId || null, cliKind);
  }, [buffer?.id, buffer?.instanceId, cliKind, present]);

  useEffect(() => {
    controller.current?.setStyle(fontSize, claude);
  }, [fontSize, claude, present]);

  useEffect(() => {
    if (claude) void area.store.getClaudeCliVersion().then(setClaudeVersion);
  }, [area, claude]);

  useEffect(() => {
    if (focusRequest === 0) return;
    const frame = requestAnimationFrame(() => {
      const hidden = pane.current?.closest('[aria-hidden="true"]') !== null;
      if (running && !hidden) controller.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [focusRequest, running]);

  useEffect(() => {
    const onPaste = (event: Event) => {
      const detail = (event as CustomEvent<TerminalPasteDetail>).detail;
      if (detail?.bufferId !== bufferId || !detail.text) return;
      controller.current?.focus();
      const pasted = controller.current?.pasteWhole(detail.text, () => askRef.current()) ?? Promise.resolve(false);
      detail.respond?.(pasted);
    };
    window.addEventListener(kTerminalPasteEvent, onPaste);
    return () => window.removeEventListener(kTerminalPasteEvent, onPaste);
  }, [bufferId]);

  if (buffer === undefined) return <p className="terminal-missing">{kMissingText}</p>;

  const yolo = buffer.launchMode === 'yolo';
  const toggleMode = async () => {
    if (toggling || cliKind === null) return;
    setToggling(true);
    const next = yolo ? 'normal' : 'yolo';
    try {
      if (cliKind === 'codex' && !buffer.sessionId) await area.store.captureSessionId(buffer.id).catch(() => null);
      await area.store.restartBuffer(buffer.id, { cliKind, launchMode: next });
      area.store.setDefaultCliLaunchMode(next);
    } catch {
      // The toggle comes back; the failure stays unshown.
    } finally {
      setToggling(false);
    }
  };

  const menuItems: ContextMenuItem[] = [
    {
      label: 'Copy',
      shortcut: keys.copy,
      disabled: (controller.current?.selectionText() ?? '') === '',
      run: () => controller.current?.copySelection(),
    },
    { label: 'Paste', shortcut: keys.paste, disabled: !running, run: () => controller.current?.pasteClipboard() },
    'separator',
    { label: 'Select All', disabled: !(controller.current?.hasScreen() ?? false), run: () => controller.current?.selectAll() },
  ];

  const onContextMenu = (event: ReactMouseEvent) => {
    event.preventDefault();
    setMenu({ x: event.clientX, y: event.clientY });
  };

  return (
    <div className="terminal-view" data-claude={claude ? 'true' : undefined}>
      <header className="terminal-header">
        <span className="terminal-title">
          {claude ? <span className="terminal-dot" aria-hidden="true" /> : null}
          {buffer.title}
        </span>
        {buffer.cwd ? <span className="terminal-cwd">{buffer.cwd}</span> : null}
        {cliKind !== null ? (
          <button
            type="button"
            className="terminal-mode"
            data-testid="terminal-launch-mode-toggle"
            aria-pressed={yolo}
            disabled={toggling}
            title={
              yolo
                ? 'Turn off YOLO mode, restart this terminal, and use normal mode for new CLI terminals'
                : 'Turn on YOLO mode, restart this terminal, and use YOLO for new CLI terminals'
            }
            onClick={() => void toggleMode()}
          >
            YOLO
          </button>
        ) : null}
        {claude && claudeVersion !== null ? <span className="terminal-version">claude {claudeVersion}</span> : null}
        {claude ? <span className="terminal-badge">Subscription · Pro/Max</span> : null}
      </header>
      <div
        className="terminal-pane"
        ref={pane}
        onDragOver={(event) => {
          // A dragged skill is taken, as a copy, only while the buffer runs.
          if (!carriesSkill(event.dataTransfer) || !running) return;
          event.preventDefault();
          event.dataTransfer.dropEffect = 'copy';
        }}
        onDrop={(event) => {
          if (!carriesSkill(event.dataTransfer)) return;
          event.preventDefault();
          const payload = readSkillDrag(event.dataTransfer);
          const skills = services.skills;
          if (!running) {
            console.warn('[TerminalBuffer] skill drop rejected - buffer not running');
            return;
          }
          if (payload === null || skills === undefined) return;
          const dropped = buffer.id;
          const state = () => skills.skills.store.getState();
          void droppedSkillPrompt(payload, {
            installed: () => state().installed,
            available: () => state().available,
            readContent: (skill) => skills.service.readContent(skill),
            fetchContent: (skill) => skills.service.fetchContent(skill),
          }).then((prompt) => {
            if (prompt === null) {
              console.warn('[TerminalBuffer] skill drop rejected - empty SKILL.md content');
              return;
            }
            if (area.store.store.getState().buffers[dropped]?.status !== 'running' || bufferId !== dropped) return;
            controller.current?.focus();
            void controller.current?.pasteWhole(prompt, () => askRef.current());
          });
        }}
      >
        <div
          className="terminal-screen"
          ref={screen}
          role="application"
          aria-label="Terminal"
          tabIndex={0}
          data-workspace-default-focus={running ? 'true' : undefined}
          onFocus={(event) => {
            if (event.target === event.currentTarget) controller.current?.focus();
          }}
          onContextMenu={onContextMenu}
        />
      </div>
      {question !== null ? (
        <AlertDialog title="Paste into the terminal" heading={false} onClose={() => question(false)} className="modal terminal-paste-question" testId="terminal-paste-question">
          <p>This terminal has no bracketed paste: each line would run as a command.</p>
          <button type="button" data-testid="terminal-paste-anyway" onClick={() => question(true)}>
            Paste anyway
          </button>
          <button type="button" data-testid="terminal-paste-cancel" autoFocus onClick={() => question(false)}>
            Cancel
          </button>
        </AlertDialog>
      ) : null}
      <textarea className="terminal-selection-mirror" data-testid="terminal-selection-mirror" ref={selectionMirror} readOnly tabIndex={-1} aria-hidden="true" />
      {claude ? (
        <footer className="terminal-footer">
          <span>
            <kbd>{keys.interrupt}</kbd> interrupt
          </span>
          <span>
            <kbd>{keys.endOfInput}</kbd> end session
          </span>
          <span>
            type <kbd>/help</kbd> for slash commands
          </span>
        </footer>
      ) : null}
      {menu !== null ? (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          items={menuItems}
          onClose={() => setMenu(null)}
          onChoose={() => controller.current?.focus()}
        />
      ) : null}
    </div>
  );
}
