// The chat screen's turns: a conversation runs one turn at a time, from the decision to send (a
// skill's read included) to the end of the auto-compaction after it; what is sent meanwhile waits in
// the prompt queue and goes next, unless the screen moved to another conversation.
import { useEffect, useRef, useState } from 'react';
import type { ChatCompaction } from '../../conversations/chatCompaction';
import type { ChatStore } from '../../conversations/chatStore';
import type { ConversationStore } from '../../conversations/conversationStore';
import type { ChatMessage, ImageAttachment } from '../../conversations/messages';
import { createPromptQueue, parseSlash } from '../../conversations/views/composer';
import { promptWithSelection, type ChatSelectionStore } from '../../editor/chatSelection';
import { skillInvocationBlock, type ChatSkills } from '../skills';
import type { Attachment } from './attachments';
import { storeUnsent, takeUnsent } from './chatScreen';

export interface ChatTurns {
  send: (conversationId: string, prompt: string, images: ImageAttachment[], userMessageId: string) => Promise<void>;
  stop: (conversationId: string) => Promise<void>;
  // A failed reply that carries its request is sent again as it was.
  retryReply?: (conversationId: string, messageId: string, options: { userStarted: boolean }) => Promise<void>;
  retryLastTurn?: (conversationId: string) => Promise<void>;
  retryEmployeeRequest?: (conversationId: string, message: ChatMessage) => Promise<void>;
  // An employee conversation that is shown follows its queued messages.
  followWaitingTasks?: (conversationId: string) => Promise<void>;
}

export interface CompactionPort {
  compaction: Pick<
    ChatCompaction,
    'checkAutoCompact' | 'contextUsagePercent' | 'estimatedTokens' | 'compactConversation' | 'compactedSummary' | 'clearCompactedSummary'
  >;
  settings: () => { enabled: boolean; threshold: number; preserve: number };
}

export interface TurnRunnerDeps {
  conversations: ConversationStore;
  chat: Pick<ChatStore, 'selectedModel'>;
  turns: ChatTurns;
  // The code the editor handed over, sent with the next message.
  editorSelection?: ChatSelectionStore;
  compaction?: CompactionPort;
  skills?: ChatSkills;
  attachments: {
    // The images the prompt names by path, found after the attachments.
    detect: (prompt: string, current: readonly Attachment[]) => Promise<Attachment[]>;
  };
  signedIn: () => boolean;
  // Why a turn of this conversation may not run on its provider, or null.
  turnRefusal?: (conversationId: string) => string | null;
  newId?: () => string;
  now?: () => number;
}

export interface TurnRunnerScreen {
  requestSignIn: () => void;
  // A turn of the conversation shown has started: the composer empties and the list follows.
  onTurnStart: () => void;
}

// The conversations with a turn in progress, per conversation store, so two screens on one chat share it.
const kRunningTurns = new WeakMap<ConversationStore, Set<string>>();
function runningTurns(conversations: ConversationStore): Set<string> {
  let running = kRunningTurns.get(conversations);
  if (running === undefined) {
    running = new Set();
    kRunningTurns.set(conversations, running);
  }
  return running;
}

export function useTurnRunner(deps: TurnRunnerDeps, conversationId: string | null, screen: TurnRunnerScreen) {
  const { conversations } = deps;
  const [queued, setQueued] = useState(0);
  // A queued prompt whose conversation is no longer shown goes back to that conversation's unsent
  // text, after what is kept there.
  const queue = useRef(
    createPromptQueue(console.info, (id, queuedText) => {
      const kept = takeUnsent(id);
      storeUnsent(id, kept === '' ? queuedText : `${kept}\n\n${queuedText}`);
    }),
  );
  const shown = useRef(conversationId);
  shown.current = conversationId;
  // A screen closed (the pane now shows another thread) shows no conversation: a turn of it that
  // ends later sends nothing queued.
  useEffect(() => {
    shown.current = conversationId;
    return () => {
      shown.current = null;
    };
  }, [conversationId]);
  const newId = deps.newId ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;

  const addUserMessage = (target: string, content: string, images: Attachment[] = []): string => {
    const message: ChatMessage = {
      id: newId(),
      type: 'user',
      role: 'user',
      content,
      timestamp: now(),
      modelId: deps.chat.selectedModel(),
      status: 'complete',
      ...(images.length > 0 ? { images } : {}),
    };
    conversations.addMessage(message, target);
    void conversations.persistMessage(message, target);
    return message.id;
  };

  // A "/name args" text that names an installed skill becomes its invocation block; the row shows
  // the command as typed.
  const expandSkill = async (typed: string): Promise<{ prompt: string; shown: string } | null> => {
    const parsed = parseSlash(typed);
    if (parsed === null || deps.skills === undefined) return null;
    const skill = await deps.skills.match(parsed.name);
    if (skill === null) return null;
    const shownText = parsed.args === '' ? `/${skill.slug}` : `/${skill.slug} ${parsed.args}`;
    let content: string | null = null;
    try {
      content = await deps.skills.readContent(skill);
    } catch (failure) {
      console.warn('[ChatContent] Failed to load skill content:', failure);
    }
    return { prompt: content === null ? shownText : skillInvocationBlock(skill.slug, parsed.args, content), shown: shownText };
  };

  const running = runningTurns(conversations);
  const isRunning = (id: string) => running.has(id) || conversations.getLoadingFor(id);

  const sendTurn = async (target: string, prompt: string, attached: Attachment[] = [], shownText: string = prompt): Promise<void> => {
    running.add(target);
    let next: string | null = null;
    try {
      next = await runTurn(target, prompt, attached, shownText);
    } finally {
      if (next === null) running.delete(target);
    }
    if (next === null) return;
    let skill: { prompt: string; shown: string } | null;
    try {
      skill = next.startsWith('/') ? await expandSkill(next) : null;
    } catch (failure) {
      running.delete(target);
      throw failure;
    }
    await (skill === null ? sendTurn(target, next) : sendTurn(target, skill.prompt, [], skill.shown));
  };

  // One turn and its compaction; the queued prompt to send next, if any.
  const runTurn = async (target: string, prompt: string, attached: Attachment[], shownText: string): Promise<string | null> => {
    if (!deps.signedIn()) {
      screen.requestSignIn();
      return null;
    }
    const refusal = deps.turnRefusal?.(target) ?? null;
    if (refusal !== null) {
      conversations.setError(refusal);
      return null;
    }
    const messageId = addUserMessage(target, shownText, attached);
    // The turn runs from here: a prompt sent while its images are looked for waits in the queue.
    conversations.setLoading(true, target);
    conversations.setError(null);
    if (shown.current === target) screen.onTurnStart();
    try {
      const found = await deps.attachments.detect(shownText, attached);
      const selection = deps.editorSelection?.getState().selection ?? null;
      if (selection !== null) deps.editorSelection?.getState().clear();
      await deps.turns.send(target, promptWithSelection(prompt, selection), [...attached, ...found], messageId);
    } finally {
      conversations.setLoading(false, target);
    }
    // Compaction works on the store's active conversation; another pane's turn leaves it alone.
    if (deps.compaction !== undefined && conversations.activeConversationId() === target) {
      const { enabled, threshold, preserve } = deps.compaction.settings();
      await deps.compaction.compaction.checkAutoCompact(enabled, threshold, preserve);
    }
    // Prompts typed during the turn go next, unless the screen moved to another conversation.
    const next = queue.current.next(shown.current === target ? target : null);
    setQueued(queue.current.size);
    return next;
  };

  // A typed "/name" of an installed skill is sent as its invocation; false when it names none, or
  // when a turn runs, so the text goes on as typed. The chat is taken while the skill is read, so a
  // second Enter queues instead of sending it again.
  const sendSkill = async (target: string, typed: string, taken: () => void): Promise<boolean> => {
    if (deps.skills === undefined || isRunning(target)) return false;
    running.add(target);
    let skill: { prompt: string; shown: string } | null = null;
    try {
      skill = await expandSkill(typed);
    } finally {
      if (skill === null) running.delete(target);
    }
    if (skill === null) return false;
    taken();
    await sendTurn(target, skill.prompt, [], skill.shown);
    return true;
  };

  // While a turn runs the text waits in the queue (the attachments wait for the next message sent
  // at once); false when none runs.
  const queueIfRunning = (target: string, text: string): boolean => {
    if (!isRunning(target)) return false;
    if (text !== '') queue.current.push(target, text);
    setQueued(queue.current.size);
    return true;
  };

  const clearQueue = () => {
    queue.current.clear();
    setQueued(0);
  };

  return { shown, queued, send: sendTurn, sendSkill, queueIfRunning, clearQueue };
}
