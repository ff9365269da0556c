// The "Cloud Sync" section of the settings: the switch, a manual run with its counts, the status
// and destination, the remote wipe behind a typed confirmation, and the local erasure block.
import { useRef, useState } from 'react';
import { useStore, type StoreApi } from 'zustand';
import { Button } from '../frame/components/Button';
import { errorMessage } from '../api/tavroDb';
import type { AppSettings } from '../settings/settingsStore';
import './sync.css';
import { kIdleSyncStatus, kSyncDatabaseName, kSyncProjectName, type HistorySync, type HistorySyncSummary } from './historySync';
import { reportLine, type ConversationErasure, type EraseReport } from './conversationErasure';

export interface CloudSyncDeps {
  settings: {
    store: StoreApi<{ app: AppSettings }>;
    set: <K extends 'historySyncEnabled'>(key: K, value: AppSettings[K]) => Promise<void>;
  };
  sync: Pick<
    HistorySync,
    'historySyncDestinationFor' | 'runHistorySyncNow' | 'startHistorySync' | 'stopAllHistorySyncWorkers' | 'wipeHistorySyncRemote' | 'status'
  >;
  profileId: string | null;
  // Clear all history and erase all conversation data; absent where the chat area is not built.
  erasure?: ConversationErasure;
}

export function summaryText(summary: HistorySyncSummary): string {
  return `Pushed ${summary.pushed}, pulled ${summary.pulled}, backfilled ${summary.backfilled}, queued ${summary.queued}.`;
}

export const kWipedText = 'Remote history copy wiped. Cloud sync is off — re-enable it to upload a fresh copy.';
export const kManualSyncFailed = 'Sync failed. Check your connection and that you are signed in, then try again.';
export const kWipeFailed = 'The remote copy could not be wiped. Check your connection, then try again.';
export const kCreatedAtFirstSync = 'Created at the first sync';

const clock = (at: number) => new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

export function CloudSyncSection({ deps }: { deps: CloudSyncDeps }) {
  const { settings, sync } = deps;
  const enabled = useStore(settings.store, (state) => state.app.historySyncEnabled !== false);
  const lastSyncedAt = useStore(settings.store, (state) => state.app.historySyncLastSyncedAt);
  // Read again on each render of the store so a destination stored by a run shows at once.
  useStore(settings.store, (state) => state.app.historySyncDestinations);
  const destination = deps.profileId === null ? null : sync.historySyncDestinationFor(deps.profileId);
  const databaseName = destination?.databaseName ?? kSyncDatabaseName;
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [summary, setSummary] = useState<HistorySyncSummary | null>(null);
  const [typed, setTyped] = useState('');
  const status = useStore(sync.status, (all) => (deps.profileId === null ? kIdleSyncStatus : (all[deps.profileId] ?? kIdleSyncStatus)));
  const statusText = status.running
    ? 'Syncing…'
    : status.failure !== null
      ? status.retryAt !== null
        ? `${status.failure} It tries again at ${clock(status.retryAt)}.`
        : status.failure
      : lastSyncedAt !== null && lastSyncedAt !== undefined
        ? `Last synced: ${new Date(lastSyncedAt).toLocaleString()}`
        : 'Not synced yet.';

  const syncNow = async () => {
    setBusy(true);
    try {
      const result = await sync.runHistorySyncNow();
      setSummary(result);
      setMessage(summaryText(result));
    } catch (error) {
      console.error('[HistorySync] manual sync failed', errorMessage(error));
      setMessage(kManualSyncFailed);
    } finally {
      setBusy(false);
    }
  };

  const toggle = async (on: boolean) => {
    await settings.set('historySyncEnabled', on);
    if (!on) {
      sync.stopAllHistorySyncWorkers();
      return;
    }
    setMessage(null);
    try {
      sync.startHistorySync();
    } catch (error) {
      console.error('[HistorySync] could not start', errorMessage(error));
      setMessage(kManualSyncFailed);
      return;
    }
    await syncNow();
  };

  const wipe = async () => {
    setBusy(true);
    try {
      await settings.set('historySyncEnabled', false);
      sync.stopAllHistorySyncWorkers();
      await sync.wipeHistorySyncRemote(typed);
      setTyped('');
      setSummary(null);
      setMessage(kWipedText);
    } catch (error) {
      console.error('[HistorySync] remote wipe failed', errorMessage(error));
      setMessage(kWipeFailed);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="cloud-sync" data-testid="cloud-sync">
      <h3>Cloud Sync</h3>
      <p className="settings-help">Keep durable chat and meeting history mirrored to TavroDB.</p>
      <label className="settings-check">
        <input
          type="checkbox"
          aria-label="Sync Chat & Meeting History"
          data-setting="historySyncEnabled"
          checked={enabled}
          disabled={busy}
          onChange={(event) => void toggle(event.target.checked)}
        />
        <span>Sync Chat &amp; Meeting History</span>
        <span className="settings-help">
          Uses the default TavroDB project named <code>{kSyncProjectName}</code> and database <code>{databaseName}</code>
        </span>
      </label>
      <div className="settings-row">
        <Button variant="primary" disabled={busy || !enabled} onClick={() => void syncNow()} data-testid="cloud-sync-now">
          {busy ? 'Syncing...' : 'Sync Now'}
        </Button>
      </div>
      {message !== null ? (
        <p className="settings-help" role="status" data-testid="cloud-sync-message">
          {message}
        </p>
      ) : null}
      <h4>Status</h4>
      <p className="settings-help" data-testid="cloud-sync-status" aria-live="polite">
        {statusText}
      </p>
      {summary !== null ? <p className="settings-help">Conflicts waiting: {summary.conflicts}</p> : null}
      <p className="settings-help" data-testid="cloud-sync-project">
        Project: {destination?.projectId ?? kCreatedAtFirstSync}
      </p>
      <p className="settings-help" data-testid="cloud-sync-branch">
        Branch: {destination?.branchId ?? kCreatedAtFirstSync}
      </p>
      <h4>Wipe Remote Copy</h4>
      <p className="settings-help">
        Type <code>{databaseName}</code> to remove the remote mirror. Local SQLite history is not deleted.
      </p>
      <div className="settings-row">
        <input
          type="text"
          className="settings-input"
          aria-label={`Type ${databaseName} to confirm the wipe`}
          data-testid="cloud-sync-wipe-input"
          value={typed}
          disabled={busy}
          onChange={(event) => setTyped(event.target.value)}
        />
        <Button variant="danger" disabled={busy || typed !== databaseName} onClick={() => void wipe()} data-testid="cloud-sync-wipe">
          Wipe
        </Button>
      </div>
      {deps.erasure !== undefined ? <ErasureBlock erasure={deps.erasure} /> : null}
    </div>
  );
}

function ErasureBlock({ erasure }: { erasure: ConversationErasure }) {
  const [running, setRunning] = useState<'clear' | 'erase' | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [reports, setReports] = useState<EraseReport[] | null>(null);
  // A second press before the first re-render must not start a second run.
  const inFlight = useRef(false);

  const run = async (which: 'clear' | 'erase') => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(which);
    setMessage(null);
    try {
      if (which === 'clear') {
        if (await erasure.clearAllHistory()) {
          setReports(null);
          setMessage('All chat history of this profile was deleted.');
        }
      } else {
        const done = await erasure.eraseAllConversationData();
        if (done !== null) setReports(done);
      }
    } catch (error) {
      console.error(`[Erase] ${which === 'clear' ? 'clear all history' : 'erase all conversation data'} failed`, errorMessage(error));
      setMessage(
        which === 'clear'
          ? 'Could not delete the chat history. Nothing was removed; try again.'
          : 'Could not erase the conversation data. History sync stays off; try again.',
      );
    } finally {
      inFlight.current = false;
      setRunning(null);
    }
  };

  return (
    <section className="cloud-sync-erasure" aria-label="Erase conversation data" data-testid="cloud-sync-erasure">
      <h4>Erase Conversation Data</h4>
      <p className="settings-help">Remove this profile's conversations from this device and its cloud services.</p>
      <div className="settings-row">
        <Button variant="danger" disabled={running !== null} onClick={() => void run('clear')} data-testid="clear-all-history">
          {running === 'clear' ? 'Clearing...' : 'Clear All Chat History'}
        </Button>
        <Button variant="danger" disabled={running !== null} onClick={() => void run('erase')} data-testid="erase-all-data">
          {running === 'erase' ? 'Erasing...' : 'Erase All Conversation Data'}
        </Button>
      </div>
      {message !== null ? (
        <p className="settings-help" role="status" data-testid="erasure-message">
          {message}
        </p>
      ) : null}
      {reports !== null ? (
        <ul className="cloud-sync-reports" aria-label="Erasure results" data-testid="erasure-reports">
          {reports.map((report) => (
            <li key={report.target} data-target={report.target} data-status={report.status}>
              {reportLine(report)}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
