// The chat screen's header: copy the conversation, save it to Notes, clear it, and its privacy
// controls.
import { useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { ChatMessage } from '../messages';
import type { PrivacyStore } from '../privacyStore';
import { chatTranscript, kPrivilegedHeader } from './messageList';
import { kClearUnbuilt, useBuilt } from './useBuilt';
import { destinationRows, PrivacyDestinations, type DestinationInputs } from './PrivacyDestinations';
import { Toolbar } from '../../frame/components/Toolbar';

export interface ChatHeaderDeps {
  copyText: (text: string) => Promise<void>;
  alert: (text: string) => void;
  confirm: (text: string, options: { title: string; kind: 'warning' }) => Promise<boolean>;
  // The transcript with its heading, export line and rule goes to the notes publisher.
  saveToNotes: (transcript: string) => Promise<void>;
  clearHistory: (conversationId: string) => Promise<void>;
  // Whether the backend can clear a history; without it Clear is offered.
  historyClearBuilt?: () => Promise<boolean>;
  privacy: Pick<PrivacyStore, 'getConversationPrivacy' | 'setConversationPrivacy' | 'store'>;
  // What the destination table reads besides the conversation's privacy record; without it the
  // panel shows only the controls.
  destinations?: (conversationId: string) => Omit<DestinationInputs, 'privileged' | 'excludeMemory' | 'excludeHistorySync'>;
  now?: () => Date;
}

const kPrivacyExportRefusal = 'Cloud Notes export is disabled for Privacy Mode';
const kPrivacyModeHelp =
  'Keeps this conversation private: blocks memory, history sync, cloud Notes export, and search indexing, including embeddings sent to OpenAI, and uses only privacy-safe providers.';

export function ChatHeader(props: {
  deps: ChatHeaderDeps;
  conversationId: string;
  messages: readonly ChatMessage[];
  // The screen's own header controls (provider switcher, context gauge), drawn first.
  leading?: ReactNode;
}) {
  const { deps, conversationId, messages } = props;
  const [privacyOpen, setPrivacyOpen] = useState(false);
  useStore(deps.privacy.store);
  const record = deps.privacy.getConversationPrivacy(conversationId);
  const privacyMode = record.privileged;

  const copy = async () => {
    const transcript = chatTranscript(messages, { privacyMode });
    if (transcript === null) {
      deps.alert('No chat history to copy');
      return;
    }
    try {
      await deps.copyText(transcript);
      deps.alert('Chat history copied to clipboard!');
    } catch {
      deps.alert('Failed to copy chat history');
    }
  };

  const save = async () => {
    if (privacyMode) {
      deps.alert(`${kPrivacyExportRefusal}.`);
      return;
    }
    const transcript = chatTranscript(messages, { privacyMode, exportedAt: (deps.now ?? (() => new Date()))().toLocaleString() });
    if (transcript !== null) await deps.saveToNotes(transcript);
  };

  const clearBuilt = useBuilt(deps.historyClearBuilt);
  const clear = async () => {
    if (!(await deps.confirm('Clear all chat history?', { title: 'Clear Chat', kind: 'warning' }))) return;
    try {
      await deps.clearHistory(conversationId);
    } catch (error) {
      deps.alert(`Failed to clear chat history: ${error instanceof Error ? error.message : String(error)}`);
    }
  };


  return (
    <>
      <Toolbar
        className="chat-header"
        label="Conversation"
        primary={
          <div className="chat-header-lead">
            {props.leading}
            {clearBuilt ? null : <span className="control-reason">{kClearUnbuilt}</span>}
          </div>
        }
        actions={[
          ...(messages.length > 0
            ? [
                { key: 'copy', label: 'Copy', title: 'Copy all chat history', onSelect: () => void copy() },
                {
                  key: 'save',
                  label: 'Save to Notes',
                  title: privacyMode ? kPrivacyExportRefusal : 'Download chat history',
                  ariaDisabled: privacyMode,
                  onSelect: () => void save(),
                },
              ]
            : []),
          { key: 'clear', label: 'Clear', disabled: !clearBuilt, title: clearBuilt ? undefined : kClearUnbuilt, onSelect: () => void clear() },
          { key: 'privacy', label: 'Privacy', pressed: privacyOpen, onSelect: () => setPrivacyOpen((open) => !open) },
        ]}
      />
      {privacyMode ? (
        <div className="privacy-banner">
          <strong>{kPrivilegedHeader}</strong>
          <span>Memory, history sync, cloud Notes export, local search indexing, and non-local providers are blocked for this conversation.</span>
        </div>
      ) : null}
      {privacyOpen ? (
        <section className="privacy-panel" aria-label="Where this conversation can go">
          <h3>
            Where this conversation can go <span className="privacy-live">live state</span>
          </h3>
          <p>Changes below take effect immediately for this conversation.</p>
          {deps.destinations !== undefined ? <PrivacyDestinations rows={destinationRows({ ...deps.destinations(conversationId), ...record })} /> : null}
          <ConversationControls privacy={deps.privacy} conversationId={conversationId} heading="h4" />
        </section>
      ) : null}
    </>
  );
}

// The conversation's privacy switches, in the privacy panel and in the welcome view; its heading
// sits one level under the one it follows.
export function ConversationControls(props: { privacy: ChatHeaderDeps['privacy']; conversationId: string; heading?: 'h3' | 'h4' }) {
  const { privacy, conversationId, heading = 'h3' } = props;
  const Heading = heading;
  const refused = useStore(privacy.store, (state) => (state.errorConversationId === conversationId ? state.error : null));
  const record = privacy.getConversationPrivacy(conversationId);
  const privacyMode = record.privileged;
  // A refused change is rolled back by the store, which keeps its text for the line below the switch.
  const toggle = (key: 'privileged' | 'excludeMemory' | 'excludeHistorySync') => () =>
    void privacy.setConversationPrivacy(conversationId, { [key]: !record[key] }).catch(() => undefined);
  return (
    <div className="conversation-controls">
      <Heading>Conversation controls</Heading>
      <label title={kPrivacyModeHelp}>
        <input type="checkbox" checked={record.privileged} onChange={toggle('privileged')} /> Privacy Mode
      </label>
      {refused !== null ? (
        <p className="conversation-controls-error" role="alert">
          {refused}
        </p>
      ) : null}
      <p className="conversation-controls-help">{kPrivacyModeHelp}</p>
      <label>
        <input type="checkbox" checked={record.excludeMemory || privacyMode} disabled={privacyMode} onChange={toggle('excludeMemory')} />{' '}
        Exclude from memory capture
      </label>
      <label>
        <input type="checkbox" checked={record.excludeHistorySync || privacyMode} disabled={privacyMode} onChange={toggle('excludeHistorySync')} />{' '}
        Exclude from history sync
      </label>
      <p>
        Exclusion takes effect before the next capture or sync drain; queued history remains local until you include it again.
        Privacy Mode locks both exclusions on for this conversation.
      </p>
    </div>
  );
}
