// The Search & Indexing section: the switches of the features that send text to the embeddings and
// memory services, the memory service's health with its recheck, and the memory interceptor.
import { useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { SettingsStore } from './settingsStore';
import {
  kNoMemoryClient,
  kNoMemoryDatabase,
  memoryPageClient,
  migrationMessage,
  recheckMemory,
  type InterceptorCommands,
  type MemoryServiceState,
  interceptorStartNotice,
} from './memoryPort';

type SwitchKey =
  | 'historySemanticSearchEnabled'
  | 'semanticIndexingEnabled'
  | 'memoryEnabled'
  | 'sourceRetentionEnabled'
  | 'claudeMemoryInterceptEnabled'
  | 'claudeMemoryMigrateOnStartup';

export interface SearchIndexingDeps {
  settings: SettingsStore;
  commands: InterceptorCommands;
  profileId: () => string | null;
  signedIn: () => boolean;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

const kStateTexts: Record<MemoryServiceState, string> = {
  healthy: 'Available.',
  recovering: 'Recovering — recheck to confirm it is available.',
  degraded: 'Unavailable — recall is paused until the service recovers.',
};

function Switch(props: { checked: boolean; field: SwitchKey; label: string; help: ReactNode; disabled?: boolean; onChange: (value: boolean) => void }) {
  return (
    <label className="settings-check">
      <input
        type="checkbox"
        aria-label={props.label}
        data-setting={props.field}
        checked={props.checked}
        disabled={props.disabled === true}
        onChange={(event) => props.onChange(event.target.checked)}
      />
      <span>{props.label}</span>
      <span className="settings-help">{props.help}</span>
    </label>
  );
}

export function SearchIndexingSection({ deps }: { deps: SearchIndexingDeps }) {
  const { settings, commands } = deps;
  const app = useStore(settings.store, (state) => state.app);
  const [running, setRunning] = useState(false);
  const [root, setRoot] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [recheckMessage, setRecheckMessage] = useState<string | null>(null);
  const startFailure = useStore(interceptorStartNotice, (notice) => notice.text);

  useEffect(() => {
    let live = true;
    commands.status().then(
      (status) => {
        if (!live) return;
        setRunning(status.running === true);
        setRoot(status.watching_root ?? null);
      },
      (error: unknown) => console.warn('[ClaudeMemory] status read failed', error),
    );
    return () => {
      live = false;
    };
  }, [commands]);

  const profileId = deps.profileId();
  const client = memoryPageClient();
  // Without the memory client the page cannot reach the service at all.
  const serviceState: MemoryServiceState = client !== null && profileId !== null ? client.serviceState(profileId) : 'degraded';

  const recheck = async () => {
    setRechecking(true);
    try {
      const answer = await recheckMemory({ memoryEnabled: app.memoryEnabled, profileId: deps.profileId(), signedIn: deps.signedIn() });
      setRecheckMessage(
        answer === 'available' ? 'Memory service responded — recall is available again.' : 'Memory service is still unavailable. Try again shortly.',
      );
    } catch (error) {
      setRecheckMessage(`Recheck failed: ${errorText(error)}`);
    } finally {
      setRechecking(false);
    }
  };

  const database = async (id: string) => {
    const found = (await memoryPageClient()?.memoryDatabase(id)) ?? null;
    if (found === null) throw new Error(kNoMemoryDatabase);
    return found;
  };

  const toggleInterceptor = async (on: boolean) => {
    void settings.set('claudeMemoryInterceptEnabled', on);
    setBusy(true);
    setMessage(null);
    try {
      let status;
      if (on) {
        const id = deps.profileId();
        if (id === null) throw new Error('No active account profile');
        status = await commands.start(id, await database(id));
      } else {
        status = await commands.stop();
      }
      setRunning(status.running === true);
      setRoot(status.watching_root ?? null);
      if (on && status.running !== true)
        setMessage('Could not start the interceptor. Make sure you are logged in to TavroDB and have an active project selected.');
    } catch (error) {
      console.warn('[ClaudeMemory] toggle failed', error);
      setMessage(`Failed to ${on ? 'start' : 'stop'} interceptor: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const migrate = async () => {
    setBusy(true);
    setMessage(null);
    try {
      const id = deps.profileId();
      if (id === null) throw new Error('No active account profile');
      setMessage(migrationMessage(await commands.migrate(id, await database(id))));
    } catch (error) {
      console.warn('[ClaudeMemory] migration failed', error);
      setMessage(`Migration failed: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  // Without a memory client the memory controls would only fail, so they are off and say why.
  const noClient = client === null;
  const plain = (field: SwitchKey, label: string, help: ReactNode, disabled = false) => (
    <Switch checked={app[field] === true} field={field} label={label} help={help} disabled={disabled} onChange={(value) => void settings.set(field, value)} />
  );
  const unavailable = noClient ? (
    <p className="settings-help memory-unavailable" data-memory-unavailable>
      {kNoMemoryClient}
    </p>
  ) : null;

  return (
    <section className="settings-indexing">
      <h3>Search & Indexing</h3>
      <div className="settings-block">
        <h4>Semantic Search</h4>
        <p className="settings-help">Find chats, agent threads and meetings by meaning, not only by the exact words.</p>
        {plain(
          'historySemanticSearchEnabled',
          'Search chats and meetings by meaning',
          'Sends chat, agent and meeting text and your search queries to OpenAI through the OpenAI Embeddings publisher, charged to your VezarEvezu at $0.001 per request. Private Chats and Privacy Mode conversations are never sent. When this is off, nothing is sent and search uses exact matches.',
        )}
      </div>
      <div className="settings-block">
        <h4>Semantic Code Indexing</h4>
        <p className="settings-help">Enable semantic search across your codebase. Powered by OpenAI Embeddings.</p>
        {plain(
          'semanticIndexingEnabled',
          'Enable Semantic Indexing',
          'Index your codebase for AI-powered semantic code search. Embeddings are generated via the OpenAI Embeddings publisher (charged through Tavro Gateway) and stored locally for instant retrieval.',
        )}
      </div>
      <div className="settings-block">
        <h4>How It Works</h4>
        <ul>
          <li>Your code is chunked at function/class boundaries</li>
          <li>OpenAI Embeddings generates vectors through Tavro Gateway</li>
          <li>Embeddings are stored locally in sqlite-vec for instant search</li>
          <li>AI automatically retrieves relevant code when you ask questions</li>
        </ul>
      </div>
      <div className="settings-block">
        <h4>Cost Estimate</h4>
        <p className="settings-help">
          Indexing cost depends on your codebase size. A typical project with 100 files (~50k lines) costs approximately 100-200k tokens. Use the
          {' "Start Indexing" '}button in the editor sidebar to see the exact estimate before proceeding.
        </p>
      </div>
      <div className="settings-block">
        <h4>Persistent Memory</h4>
        <p className="settings-help">Tavro memory runs automatically across chat, agents, and employees when TavroDB is connected.</p>
        <div className="memory-service">
          <span>Memory Service</span>
          <span data-memory-state={serviceState}>
            {kStateTexts[serviceState]}
          </span>
          <button type="button" data-memory-recheck disabled={rechecking || noClient} onClick={() => void recheck()}>
            {rechecking ? 'Rechecking…' : 'Recheck'}
          </button>
          {recheckMessage !== null ? <p className="settings-help memory-recheck-message">{recheckMessage}</p> : null}
        </div>
        {unavailable}
        {plain(
          'memoryEnabled',
          'Memory Operations',
          'Keep this enabled for normal use. Turn it off only for troubleshooting or operator-controlled sessions where memory reads and writes should be skipped.',
          noClient,
        )}
        {plain(
          'sourceRetentionEnabled',
          'Verbatim Transcript Archival',
          'Store completed conversation text alongside derived cloud memories. This is off by default. Memory-excluded conversations never send transcript sources.',
          noClient,
        )}
      </div>
      <div className="settings-block">
        <h4>Claude Code Auto-Memory Interceptor</h4>
        <p className="settings-help">
          Claude Code's built-in auto-memory writes plain markdown files to <code>~/.claude/projects/*/memory/</code>. When enabled, Tavro Desktop
          intercepts every write, persists it to TavroDB via your authenticated memory project, and deletes the plaintext file only after the cloud
          write succeeds. If the cloud write fails the file is left on disk and the watcher retries on the next event — no data loss.
        </p>
        <Switch
          checked={app.claudeMemoryInterceptEnabled === true}
          field="claudeMemoryInterceptEnabled"
          label="Secure Claude Memory Storage"
          help="Watch Claude Code memory directories, persist writes to TavroDB through the existing authenticated memory stack, and remove the plaintext files from disk only on cloud success. Requires a TavroDB login and an active project."
          disabled={busy || noClient}
          onChange={(value) => void toggleInterceptor(value)}
        />
        {plain(
          'claudeMemoryMigrateOnStartup',
          'Migrate Existing Files On Startup',
          <>
            On app launch, scan every Claude memory directory and push any pre-existing <code>.md</code> files to TavroDB using the same
            delete-on-cloud-success rule.
          </>,
          noClient,
        )}
        {unavailable}
        <div className="interceptor-status">
          <h4>Interceptor Status</h4>
          <p className="settings-help" data-interceptor-status>
            {running ? `Watching ${root ?? 'Claude projects directory'}` : 'Watcher is stopped.'}
          </p>
          {!running && startFailure !== null ? (
            <p className="settings-help interceptor-message" data-testid="interceptor-start-failure">
              {startFailure}
            </p>
          ) : null}
          <button type="button" disabled={busy || noClient} onClick={() => void migrate()}>
            {busy ? 'Working…' : 'Migrate Existing Files'}
          </button>
          {message !== null ? <p className="settings-help interceptor-message">{message}</p> : null}
        </div>
      </div>
    </section>
  );
}
