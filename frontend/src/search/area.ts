// History search as the shell mounts it: the embeddings client on the vendor fetch, the search
// store bound to the thread list and the conversation commands, the indexing at start-up and
// the code context the tool loop asks for.
import type { ComponentType } from 'react';
import { createElement } from 'react';
import type { ChatSettingsReader } from '../core/chatSettings';
import type { ChatCommands } from '../conversations/commands';
import type { ConversationStore } from '../conversations/conversationStore';
import type { VendorDeps } from '../providers/models';
import type { ThreadStore } from '../core/threadStore';
import type { ProjectRootStore } from '../core/projectRoot';
import { retrieveCodeContext } from './codeContext';
import { createCodeIndex, type CodeIndex } from './codeIndex';
import { createEmbeddingsClient, type EmbeddingsClient } from './embeddings';
import { searchHistory } from './historySearch';
import { HistorySearchPanel } from './HistorySearchPanel';
import { createHistoryIndexing, type HistoryIndexing } from './indexing';
import { createSearchStore, type SearchStore } from './searchStore';

export interface SearchArea {
  embeddings: EmbeddingsClient;
  indexing: HistoryIndexing;
  search: SearchStore;
  codeContext: (projectRoot: string | null, prompt: string) => Promise<string | null>;
  // The open project's code index, filled from the page and watched while it exists.
  codeIndex: CodeIndex;
  panel: ComponentType<{ onClose: () => void }>;
  // Start-up: the full-text backfill, then (signed in) the backlog check and the drain.
  start: (signedIn: boolean) => Promise<void>;
}

export interface SearchAreaDeps {
  // The chat area's vendor fetch, settings and conversation records.
  chat: {
    vendor: VendorDeps;
    settings: ChatSettingsReader;
    commands: Pick<ChatCommands, 'getConversation' | 'unarchiveConversation'>;
    conversations: Pick<ConversationStore, 'conversations' | 'loadHistory'>;
    // The open project, whose code index follows it.
    projectRoot?: Pick<ProjectRootStore, 'getState' | 'subscribe'>;
  };
  threads: ThreadStore;
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  activeProfileId: () => string | null;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  // Asks the screen that shows the conversation to bring the message into view once loaded.
  scrollToMessage: (conversationId: string, messageId: string) => void;
  // Whether the backend's semantic search is built; a query pays for no embedding until it is.
  semanticBuilt?: () => Promise<boolean>;
  // The desktop's message dialog with three labelled buttons; it answers the pressed label.
  ask?: (text: string, options: { title: string; buttons: { yes: string; no: string; cancel: string } }) => Promise<string>;
  // Switches search by meaning off in the settings.
  turnOffSemantic?: () => Promise<void>;
  // The window's events (the folder watch's "file-changed").
  listen?: (event: string, handler: (event: { payload: unknown }) => void) => Promise<() => void>;
  // Calls the listener whenever the settings change.
  onSettingsChange?: (listener: () => void) => () => void;
}

export const kBacklogTitle = 'Make your chat history searchable by meaning?';
export const kBacklogButtons = { yes: 'Index history', no: 'Turn off', cancel: 'Not now' };

export function backlogText(chunks: number, estimatedCostUsd: number): string {
  return (
    `Tavro has ${chunks} pieces of chat history to index. This sends that text to OpenAI and costs about $${estimatedCostUsd.toFixed(2)} from your VezarEvezu.` +
    '\n\nPrivate Chats and Privacy Mode conversations are never sent. Exact-match search works either way.'
  );
}

export function createSearchArea(deps: SearchAreaDeps): SearchArea {
  const { chat, threads } = deps;
  const embeddings = createEmbeddingsClient(chat.vendor);
  const semanticEnabled = () => chat.settings.get('historySemanticSearchEnabled');
  const warn = (message: string, error?: unknown) => console.warn(message, error);
  const indexing = createHistoryIndexing({
    invoke: deps.invoke,
    activeProfileId: deps.activeProfileId,
    semanticEnabled,
    embedTexts: (texts) => embeddings.embedTexts(texts),
    storage: deps.storage,
    warn,
  });
  const search = createSearchStore({
    search: (query, options) =>
      searchHistory(
        {
          invoke: deps.invoke,
          activeProfileId: deps.activeProfileId,
          semanticEnabled,
          embedText: (t) => embeddings.embedText(t),
          ...(deps.semanticBuilt ? { semanticBuilt: deps.semanticBuilt } : {}),
          vectorSearchUnavailable: indexing.vectorSearchUnavailable,
          warn,
        },
        query,
        options,
      ),
    threadListed: (id) => threads.getState().threads.some((thread) => thread.id === id),
    getConversation: async (hit) => {
      const row =
        hit.kind === 'agent'
          ? await deps.invoke<unknown>('get_agent_conversation', { id: hit.conversationId })
          : await chat.commands.getConversation(hit.conversationId);
      if (typeof row !== 'object' || row === null) return null;
      const archived = (row as { is_archived?: unknown; isArchived?: unknown }).is_archived ?? (row as { isArchived?: unknown }).isArchived;
      return { isArchived: archived === true || archived === 1 };
    },
    unarchive: async (hit) => {
      await chat.commands.unarchiveConversation(hit.conversationId);
    },
    restore: async (hit) => {
      // Agent rows belong to the agent store, which has no page yet.
      if (hit.kind === 'chat') await chat.conversations.loadHistory();
    },
    selectThread: (id, kind) => threads.getState().selectThread(id, kind),
    scrollToMessage: deps.scrollToMessage,
    warn,
  });
  const indexingEnabled = () => chat.settings.get('semanticIndexingEnabled');
  const codeIndex = createCodeIndex({
    invoke: deps.invoke,
    embedTexts: (texts) => embeddings.embedTexts(texts),
    indexingEnabled,
    vectorSearchUnavailable: indexing.vectorSearchUnavailable,
    storage: deps.storage,
    ...(deps.listen ? { listen: deps.listen } : {}),
    warn,
  });
  const root = chat.projectRoot;
  if (root !== undefined) {
    const follow = () => void codeIndex.open(root.getState().rootPath);
    root.subscribe((state, previous) => {
      if (state.rootPath !== previous.rootPath) follow();
    });
    follow();
  }
  let indexingWas = indexingEnabled();
  deps.onSettingsChange?.(() => {
    if (indexingEnabled() === indexingWas) return;
    indexingWas = indexingEnabled();
    codeIndex.settingChanged();
  });
  // The backend's missing vector search is said once a page, not at every start.
  let vectorsNoted = false;
  const projectRoots = () =>
    [...new Set(chat.conversations.conversations().flatMap((c) => (c.projectRoot ? [c.projectRoot] : [])))];
  const panel = ({ onClose }: { onClose: () => void }) => createElement(HistorySearchPanel, { search, projectRoots, onClose });
  return {
    embeddings,
    indexing,
    search,
    codeContext: (projectRoot, prompt) =>
      retrieveCodeContext(
        {
          invoke: deps.invoke,
          indexingEnabled,
          embedText: (t) => embeddings.embedText(t),
          vectorSearchUnavailable: indexing.vectorSearchUnavailable,
        },
        projectRoot,
        prompt,
      ),
    codeIndex,
    panel,
    async start(signedIn) {
      await indexing.backfillFts();
      const profileId = deps.activeProfileId();
      if (!signedIn || profileId === null || !semanticEnabled()) return;
      const check = await indexing.checkBacklog(profileId);
      if (check.status === 'ready') void indexing.drain(profileId);
      if (check.status === 'vectors-unavailable' && !vectorsNoted) {
        vectorsNoted = true;
        warn(`[search] ${check.reason}`);
      }
      if (check.status !== 'needs-approval' || deps.ask === undefined) return;
      const { backlog } = check;
      let answer: string;
      try {
        answer = await deps.ask(backlogText(backlog.chunks, backlog.estimatedCostUsd), { title: kBacklogTitle, buttons: kBacklogButtons });
      } catch (error) {
        warn('[search] The indexing approval could not be asked:', error);
        return;
      }
      if (answer === kBacklogButtons.yes) {
        indexing.approve(backlog);
        void indexing.drain(profileId);
      } else if (answer === kBacklogButtons.no) {
        await deps.turnOffSemantic?.().catch((error: unknown) => warn('[search] Turning search by meaning off failed:', error));
      }
    },
  };
}
