// The title bar's update states: an update to install, the download's progress, the install, and
// a failure to retry. Nothing for the other states.
import { useStore } from 'zustand';
import type { CSSProperties } from 'react';
import { formatBytes, progressLabel, type UpdaterStore } from './updaterStore';

// Styled in place: the few rules of these states are theirs alone.
const kPanel: CSSProperties = { display: 'flex', alignItems: 'center', gap: 'var(--space-1-5)', fontSize: 'var(--text-sm)', minWidth: 180 };
const kTrack: CSSProperties = { flex: 1, height: 4, borderRadius: 'var(--radius-xs)', background: 'var(--border)', overflow: 'hidden' };
const bar = (percent: number): CSSProperties => ({ height: '100%', width: `${percent}%`, background: 'var(--accent)' });

export function UpdateIndicator({ updater }: { updater: UpdaterStore }) {
  const state = useStore(updater.store);
  if (state.status === 'available') {
    const version = state.availableVersion ?? '';
    return (
      <button type="button" className="btn update-available" title={`Update to ${version}`} onClick={() => void updater.installAvailableUpdate()}>
        <span aria-hidden="true">↑</span> Update {version}
      </button>
    );
  }
  if (state.status === 'downloading') {
    return (
      <div className="update-progress" style={kPanel} title={`${formatBytes(state.downloadedBytes)} / ${formatBytes(state.totalBytes)}`}>
        <span className="update-progress-label">{progressLabel(state.progressPercent)}</span>
        <span className="update-progress-percent">{state.progressPercent}%</span>
        <div className="update-progress-track" style={kTrack}>
          <div className="update-progress-bar" style={bar(state.progressPercent)} />
        </div>
      </div>
    );
  }
  if (state.status === 'installing') {
    return (
      <div className="update-progress update-installing" style={kPanel}>
        <span className="update-progress-label">Installing update...</span>
        <div className="update-progress-track" style={kTrack}>
          <div className="update-progress-bar" style={bar(100)} />
        </div>
      </div>
    );
  }
  if (state.status === 'error') {
    return (
      <button type="button" className="btn update-failed" title={state.error ?? 'Update failed'} onClick={() => void updater.checkForUpdates(false)}>
        <span aria-hidden="true">⚠</span> Update failed - Retry
      </button>
    );
  }
  return null;
}
