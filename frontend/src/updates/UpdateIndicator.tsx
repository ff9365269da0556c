// The title bar's update states: an update to install, the download's progress, the install, and
// a failure to retry. Nothing for the other states.
import { useStore } from 'zustand';
import type { CSSProperties } from 'react';
import { formatBytes, progressLabel, type UpdaterStore } from './updaterStore';
import { Icon } from '../frame/icons';
import { ButtonTooltip } from '../frame/components/Button';
import { Tooltip } from '../frame/components/Popover';
import './updates.css';

// The bar's width is the one rule that changes as the download runs.
const bar = (percent: number): CSSProperties => ({ width: `${percent}%` });

export function UpdateIndicator({ updater }: { updater: UpdaterStore }) {
  const state = useStore(updater.store);
  if (state.status === 'available') {
    const version = state.availableVersion ?? '';
    return (
      <ButtonTooltip content={`Update to ${version}`}>
        <button type="button" className="btn update-available" onClick={() => void updater.installAvailableUpdate()}>
          <Icon name="arrowUp" /> Update {version}
        </button>
      </ButtonTooltip>
    );
  }
  if (state.status === 'downloading') {
    return (
      <Tooltip content={`${formatBytes(state.downloadedBytes)} / ${formatBytes(state.totalBytes)}`}>
        <div className="update-progress">
          <span className="update-progress-label">{progressLabel(state.progressPercent)}</span>
          <span className="update-progress-percent">{state.progressPercent}%</span>
          <div className="update-progress-track">
            <div className="update-progress-bar" style={bar(state.progressPercent)} />
          </div>
        </div>
      </Tooltip>
    );
  }
  if (state.status === 'installing') {
    return (
      <div className="update-progress update-installing">
        <span className="update-progress-label">Installing update...</span>
        <div className="update-progress-track">
          <div className="update-progress-bar" style={bar(100)} />
        </div>
      </div>
    );
  }
  if (state.status === 'error') {
    return (
      <ButtonTooltip content={state.error ?? 'Update failed'}>
        <button type="button" className="btn update-failed" onClick={() => void updater.checkForUpdates(false)}>
          <Icon name="warning" /> Update failed - Retry
        </button>
      </ButtonTooltip>
    );
  }
  return null;
}
