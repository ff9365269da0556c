// The agent thread's composer: a message becomes a new turn, a queued prompt or a steer of the
// running Codex turn; attachments are checked against what the agent can take.
import { RecordingHandOff } from '../recording/RecordingHandOff';
import type { VoicePorts } from '../dictation/voiceInput';
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Composer } from '../conversations/views/Composer';
import { findCommand, parseSlash, pushHistory, type PopupEntry, type SkillEntry } from '../conversations/views/composer';
import type { AgentStore } from './agentStore';
import { composerPlaceholder, inlineBlock, planAttachments, promptWithBlocks, refusalText, steeringApplies, type Attachment } from './composerRules';
import { settlePick } from '../conversations/views/pickRefusals';
import { createDraftKeeper } from './draftKeeper';
import { Icon } from '../frame/icons';
import { SkillLauncher, type LauncherDialogs, type ThreadSkillsPort } from '../conversations/views/SkillLauncher';
import type { ReadDocument } from './documentReader';
import { claimEvent, kPickImagesEvent, kSetChatInputEvent, readSetChatInput } from '../conversations/views/screenRules';
import { walletPorts } from '../conversations/walletPort';

// Why Attach or Clear is off, shown beside it.
const kAgentPickUnbuilt = 'Attaching from the file picker is not available yet';

// The skills panel's event (its own copy: neither area imports the other).
const kRunSkillEvent = 'tavro:run-skill';
export const kNoFolderText = 'Open a project folder to start this agent.';

export interface ComposerPorts {
  getThreadDraft: (threadId: string) => Promise<string>;
  setThreadDraft: (threadId: string, draft: string) => Promise<void>;
  getInputHistory: (conversationId: string) => Promise<string[]>;
  appendInputHistory: (conversationId: string, content: string) => Promise<void>;
  runCommand?: (name: string, args: string) => Promise<string | null> | string | null;
}

export interface AgentComposerProps {
  agents: AgentStore;
  threadId: string;
  agentType: string;
  ports: ComposerPorts;
  // The folder a thread without a session is started in.
  projectRoot?: string | null;
  active?: boolean;
  skills?: readonly SkillEntry[];
  // The installed skill a typed "/name" invokes, with its SKILL.md text (null when unreadable).
  resolveSkill?: (name: string) => Promise<{ slug: string; content: string | null } | null>;
  // Skill drops on the text area and the recent skill's sync.
  skillPort?: ThreadSkillsPort;
  dialogs?: LauncherDialogs;
  // Without these the composer keeps its own attachments.
  attachments?: readonly Attachment[];
  onAttachments?: (attachments: Attachment[]) => void;
  // The file picker (read through the backend) and whether the backend can read a picked file.
  pickAttachments?: () => Promise<Attachment[]>;
  pickBuilt?: () => Promise<boolean>;
  readDocument?: ReadDocument;
  voice?: VoicePorts;
}

// The agent's form of a skill invocation; without the skill's text the typed command goes as it is.
export function agentSkillPrompt(slug: string, args: string, content: string | null): string {
  if (content === null || content === '') return args === '' ? `/${slug}` : `/${slug} ${args}`;
  return [
    `<skill-invocation name="${slug}">`,
    `The user has invoked the /${slug} skill. Execute it by following the skill instructions below.`,
    args === '' ? '' : `\nUser request: ${args}`,
    `\n${content}`,
    '</skill-invocation>',
  ].join('\n');
}

const kStatusShortMs = 4_000;
const kStatusLongMs = 6_000;

export function AgentComposer(props: AgentComposerProps) {
  const { agents, threadId, ports } = props;
  useStore(agents.store);
  const [text, setText] = useState('');
  const [history, setHistory] = useState<string[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const keeper = useRef<ReturnType<typeof createDraftKeeper> | null>(null);
  keeper.current ??= createDraftKeeper({
    getThreadDraft: ports.getThreadDraft,
    setThreadDraft: ports.setThreadDraft,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  });

  const session = agents.getSessionForConversation(threadId);
  const turnInFlight = session?.info.status === 'prompting' || agents.isTurnInFlight(threadId);
  const steering = steeringApplies(session, turnInFlight);
  const queued = session ? agents.getPendingPrompts(session.info.id).length : 0;
  const [ownAttachments, setOwnAttachments] = useState<Attachment[]>([]);
  const attachments = props.attachments ?? ownAttachments;
  const setAttachments = (next: Attachment[]) => {
    if (props.attachments === undefined) setOwnAttachments(next);
    props.onAttachments?.(next);
  };
  const [processing, setProcessing] = useState(false);
  const [pickable, setPickable] = useState<boolean | null>(null);
  const picking = useRef(false);
  const { pickBuilt } = props;
  useEffect(() => {
    let current = true;
    if (pickBuilt === undefined) return;
    void pickBuilt().then((built) => current && setPickable(built), () => current && setPickable(false));
    return () => {
      current = false;
    };
  }, [pickBuilt]);

  useEffect(() => {
    let current = true;
    const drafts = keeper.current!;
    const had = textRef.current;
    void drafts.switchTo(threadId, had).then((draft) => {
      if (current && draft !== null) setText((now) => (now === '' || now === had ? draft : now));
    });
    setText('');
    ports
      .getInputHistory(threadId)
      .then((list) => current && setHistory(list.slice(-200)))
      .catch((error: unknown) => console.warn('[AgentChat] Failed to load input history:', error));
    return () => {
      current = false;
      drafts.flush();
    };
  }, [threadId, ports]);

  useEffect(
    () => () => {
      if (statusTimer.current) clearTimeout(statusTimer.current);
    },
    [],
  );

  const showStatus = (message: string, ms: number) => {
    if (statusTimer.current) clearTimeout(statusTimer.current);
    setStatus(message);
    statusTimer.current = setTimeout(() => setStatus(null), ms);
  };
  const onText = (value: string) => {
    setText(value);
    keeper.current!.changed(value);
  };
  const onTextRef = useRef(onText);
  onTextRef.current = onText;
  const remember = (typed: string) => {
    setHistory((list) => pushHistory(list, typed));
    ports.appendInputHistory(threadId, typed).catch((error: unknown) => console.warn('[AgentChat] Failed to persist input history:', error));
    keeper.current!.sent();
    setText('');
  };

  const runCommand = async (name: string, args: string) => {
    if (!ports.runCommand) return;
    const said = await ports.runCommand(name, args);
    if (said) showStatus(said, kStatusShortMs);
  };

  // A thread without a session gets one first; a cancel during the spawn keeps it and sends nothing.
  const coldStart = async (): Promise<boolean> => {
    const folder = props.projectRoot ?? null;
    if (folder === null) {
      console.info('[AgentChat] sendMessage aborted: no open folder');
      showStatus(kNoFolderText, kStatusShortMs);
      return false;
    }
    if (agents.isSpawning(threadId)) return false;
    agents.setTurnInFlight(threadId, true);
    let started: string | null;
    try {
      started = await agents.resumeAgentConversation(threadId, folder, { initiatedByUser: true });
    } catch (error) {
      if (agents.isTurnInFlight(threadId)) agents.setTurnError(threadId, 'spawn_failed', error instanceof Error ? error.message : String(error));
      return false;
    }
    if (!agents.isTurnInFlight(threadId)) {
      console.info('[AgentChat] cold-start cancelled during spawn; session kept, prompt not sent');
      return false;
    }
    if (!started) {
      agents.setTurnError(threadId, 'spawn_failed', '');
      return false;
    }
    return true;
  };

  const send = async (given?: string) => {
    const typed = (given ?? textRef.current).trim();
    if (typed !== '' || attachments.length > 0) walletPorts()?.threadEngaged?.(threadId);
    // A command of this panel answers here and never starts the agent for it.
    const slash = attachments.length === 0 ? parseSlash(typed) : null;
    if (slash && findCommand(slash.name, 'agent')) {
      // A command run is not kept as the thread's draft.
      keeper.current!.sent();
      setText('');
      await runCommand(slash.name, slash.args);
      return;
    }
    let session = agents.getSessionForConversation(threadId);
    if (!session) {
      if (typed === '' || !(await coldStart())) return;
      session = agents.getSessionForConversation(threadId);
      if (!session) return;
    }
    if (typed === '') {
      if (attachments.length > 0) showStatus('Please add text to your message. Image-only messages are not supported.', kStatusShortMs);
      return;
    }
    const sessionId = session.info.id;
    const skill = slash && props.resolveSkill ? await props.resolveSkill(slash.name).catch(() => null) : null;
    if (slash && skill) {
      keeper.current!.sent();
      setText('');
      await agents.sendPrompt(agentSkillPrompt(skill.slug, slash.args, skill.content), undefined, { displayContent: typed }, sessionId);
      return;
    }
    if (turnInFlight) {
      if (steering) void agents.sendPrompt(typed, undefined, {}, sessionId);
      else agents.enqueuePrompt(sessionId, typed);
      remember(typed);
      return;
    }
    const plan = planAttachments(props.agentType, attachments);
    const refusal = refusalText(props.agentType, plan);
    if (refusal) {
      agents.setTurnInFlight(threadId, false);
      showStatus(refusal, kStatusLongMs);
      return;
    }
    if (plan.documents.length > 0 && !props.readDocument) {
      agents.setTurnInFlight(threadId, false);
      showStatus(`Can't read ${plan.documents.map((a) => a.name).join(', ')} yet. Remove ${plan.documents.length === 1 ? 'it' : 'them'} and try again.`, kStatusLongMs);
      return;
    }
    agents.setTurnInFlight(threadId, true);
    let documentBlocks: string[] = [];
    if (plan.documents.length > 0 && props.readDocument) {
      const read = props.readDocument;
      if (statusTimer.current) clearTimeout(statusTimer.current);
      setStatus('Processing documents…');
      setProcessing(true);
      try {
        documentBlocks = await Promise.all(plan.documents.map(async (a) => `[${a.name}]\n${await read(a)}`));
        setStatus(null);
      } catch (error) {
        const message = error instanceof Error && error.message !== '' ? error.message : 'Failed to read document.';
        agents.setTurnInFlight(threadId, false);
        showStatus(message, kStatusLongMs);
        return;
      } finally {
        setProcessing(false);
      }
    }
    const prompt = promptWithBlocks([...documentBlocks, ...plan.inline.map(inlineBlock)], typed);
    const names = [...plan.documents, ...plan.inline].map((a) => a.name);
    remember(typed);
    setAttachments([]);
    // A cancel while the documents were read sends nothing.
    if (!agents.isTurnInFlight(threadId)) return;
    const images = plan.images.map((a) => ({ type: 'image', data: a.base64, mimeType: a.mimeType }));
    await agents.sendPrompt(prompt, images.length > 0 ? images : undefined, { displayContent: typed, ...(names.length > 0 ? { docNames: names } : {}) }, sessionId);
  };

  const cancel = () => void agents.abortTurn(props.threadId);

  const pick = async () => {
    if (!props.pickAttachments) return;
    if (picking.current) {
      console.info('[AgentChat] Already attaching, skipping');
      return;
    }
    picking.current = true;
    try {
      const picked = await settlePick(props.pickAttachments);
      if (picked.attachments.length > 0) setAttachments([...attachments, ...picked.attachments]);
      if (picked.refusal !== null) showStatus(picked.refusal, kStatusLongMs);
    } catch (error) {
      showStatus(`Failed to attach files: ${error instanceof Error ? error.message : String(error)}`, kStatusLongMs);
    } finally {
      picking.current = false;
    }
  };
  const fill = (value: string) => {
    onText(value);
    requestAnimationFrame(() => {
      const area = root.current?.querySelector<HTMLTextAreaElement>('textarea');
      if (!area) return;
      area.focus();
      area.setSelectionRange(area.value.length, area.value.length);
    });
  };
  const userTexts = (session?.messages ?? []).filter((m) => m.type === 'user').map((m) => m.content);
  const cancelRef = useRef(cancel);
  cancelRef.current = cancel;

  // A skill run from the skills panel on this thread: its command goes in, ready for arguments.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onRunSkill = (event: Event) => {
      const detail = (event as CustomEvent).detail as { kind?: unknown; threadId?: unknown; skill?: { slug?: unknown } } | null;
      if (detail?.kind !== 'agent' || detail.threadId !== props.threadId || typeof detail.skill?.slug !== 'string') return;
      onTextRef.current(`/${detail.skill.slug} `);
      requestAnimationFrame(() => {
        const area = root.current?.querySelector<HTMLTextAreaElement>('textarea');
        if (!area) return;
        area.focus();
        area.setSelectionRange(area.value.length, area.value.length);
      });
    };
    window.addEventListener(kRunSkillEvent, onRunSkill);
    return () => window.removeEventListener(kRunSkillEvent, onRunSkill);
  }, [props.threadId]);

  // The window's input events reach the active screen only, and one screen alone.
  const pickRef = useRef(pick);
  pickRef.current = pick;
  const sendRef = useRef(send);
  sendRef.current = send;
  useEffect(() => {
    if (!(props.active ?? true)) return;
    const onPick = (event: Event) => {
      if (claimEvent(event)) void pickRef.current();
    };
    const onSetInput = (event: Event) => {
      const input = readSetChatInput((event as CustomEvent).detail);
      if (input === null || !claimEvent(event)) return;
      onTextRef.current(input.text);
      requestAnimationFrame(() => {
        const area = root.current?.querySelector<HTMLTextAreaElement>('textarea');
        if (!area) return;
        area.focus();
        area.setSelectionRange(area.value.length, area.value.length);
      });
      if (input.autoSend) setTimeout(() => void sendRef.current(input.text), 0);
    };
    window.addEventListener(kPickImagesEvent, onPick);
    window.addEventListener(kSetChatInputEvent, onSetInput);
    return () => {
      window.removeEventListener(kPickImagesEvent, onPick);
      window.removeEventListener(kSetChatInputEvent, onSetInput);
    };
  }, [props.active]);

  // Escape anywhere cancels the running turn of the shown thread.
  useEffect(() => {
    if (!(props.active ?? true) || !turnInFlight) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') cancelRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [props.active, turnInFlight]);

  return (
    <div
      ref={root}
      className="agent-composer"
      data-testid="agent-composer"
      data-placeholder={composerPlaceholder(steering, turnInFlight)}
      onDragOver={(event) => {
        if (props.skillPort?.carries(event.dataTransfer) === true) event.preventDefault();
      }}
      onDrop={(event) => {
        const port = props.skillPort;
        if (port === undefined || !port.carries(event.dataTransfer)) return;
        event.preventDefault();
        port.drop(event.dataTransfer, 'agent', props.threadId).catch((error: unknown) => console.warn('[AgentChat] Failed to draft skill invocation:', error));
      }}
    >
      <RecordingHandOff
        active={props.active ?? true}
        text={() => text}
        setText={onText}
        focus={() => {
          const area = root.current?.querySelector<HTMLTextAreaElement>('.composer-input');
          area?.focus();
          area?.setSelectionRange(area.value.length, area.value.length);
        }}
      />
      {attachments.length > 0 ? (
        <div className="attachment-bar">
          {attachments.map((a, index) => (
            <span key={`${a.name}:${index}`} className="chip">
              {a.mimeType.startsWith('image/') ? <img className="attachment-thumb" alt="" src={`data:${a.mimeType};base64,${a.base64}`} /> : null}
              {a.name}
              <button type="button" aria-label={`Remove ${a.name}`} onClick={() => setAttachments(attachments.filter((x) => x !== a))}>
                <Icon name="close" />
              </button>
            </span>
          ))}
        </div>
      ) : null}
      {props.pickAttachments ? (
        <button
          type="button"
          className="attach-button"
          aria-label="Attach files"
          disabled={pickable === false}
          title={pickable === false ? kAgentPickUnbuilt : undefined}
          onClick={() => void pick()}
        >
          Attach
        </button>
      ) : null}
      {props.pickAttachments && pickable === false ? <span className="control-reason attach-reason">{kAgentPickUnbuilt}</span> : null}
      <Composer
        panel="agent"
        label={composerPlaceholder(steering, turnInFlight)}
        text={text}
        onText={onText}
        history={history}
        skills={props.skills ?? []}
        enterToSend
        busy={(turnInFlight && text.trim() === '') || processing}
        onSubmit={() => void send()}
        onStop={cancel}
        {...(props.voice !== undefined ? { voice: props.voice } : {})}
        onRunCommand={(entry: PopupEntry) => {
          keeper.current!.sent();
          setText('');
          void runCommand(entry.name, '');
        }}
      />
      {/* Always mounted, so a screen reader announces each new answer. */}
      <p className="agent-composer-status" data-testid="agent-composer-status" role="status">
        {status ?? ''}
      </p>
      <div className="agent-composer-controls">
        {props.skills !== undefined ? (
          <SkillLauncher
            skills={props.skills}
            userTexts={userTexts}
            onFill={fill}
            {...(props.skillPort ? { port: props.skillPort } : {})}
            {...(props.dialogs ? { dialogs: props.dialogs } : {})}
          />
        ) : null}
      </div>
      {queued > 0 ? (
        <div className="agent-queue">
          {`${queued} ${queued === 1 ? 'message' : 'messages'} queued`}
          <button type="button" onClick={() => session && agents.clearPromptQueue(session.info.id)}>
            Clear
          </button>
        </div>
      ) : null}
    </div>
  );
}
