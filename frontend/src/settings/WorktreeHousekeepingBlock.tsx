// The Agent section's housekeeping block: the rules, the repositories seen, the manual runs and
// the last report.
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand';
import type { SettingsState } from './settingsStore';
import {
  countActions,
  formatSize,
  kActionLabels,
  repositoryDisplayName,
  shortPath,
  type WorktreeHousekeepingService,
} from './worktreeHousekeeping';

type NumberField = 'buildFolderIdleHours' | 'buildFolderBusyHours' | 'archivedWorktreeDays' | 'orphanWorktreeDays' | 'intervalHours';

export interface WorktreeHousekeepingBlockProps {
  housekeeping: WorktreeHousekeepingService;
  // The settings document, so the block follows stored changes.
  settings: StoreApi<SettingsState>;
}

export function WorktreeHousekeepingBlock({ housekeeping, settings }: WorktreeHousekeepingBlockProps) {
  const rules = useStore(settings, (state) => state.app.worktreeHousekeeping);
  const { report, busy, error } = useStore(housekeeping.store);
  const off = !rules.enabled;

  const field = (key: NumberField, before: string, after: string) => (
    <label className="housekeeping-field">
      <span>{before}</span>
      <input
        type="number"
        min={1}
        step={1}
        disabled={off}
        data-field={key}
        value={rules[key]}
        onChange={(event) => void housekeeping.updateRules({ [key]: event.target.value })}
      />
      <span>{after}</span>
    </label>
  );

  const excluded = rules.excludedRepositories;
  const repositories = [...new Set([...(report?.repositories ?? []), ...excluded])].sort();
  const toggle = (path: string) =>
    void housekeeping.updateRules({
      excludedRepositories: excluded.includes(path) ? excluded.filter((entry) => entry !== path) : [...excluded, path],
    });

  let summary: string | null = null;
  if (report !== null) {
    const { removed, pruned, kept } = countActions(report);
    const ranAt = new Date(report.ranAt);
    summary = [
      `Last ${report.dryRun ? 'preview' : 'run'} ${Number.isNaN(ranAt.getTime()) ? String(report.ranAt) : ranAt.toLocaleString()}`,
      `${removed} removed`,
      `${pruned} pruned`,
      `${kept} kept`,
      `${formatSize(report.freedBytes)} ${report.dryRun ? 'would be freed' : 'freed'}`,
    ].join(' · ');
  }

  return (
    <div className="settings-block" data-testid="worktree-housekeeping">
      <h3>Worktree housekeeping</h3>
      <p className="settings-help">
        Tavro provisions an isolated Git worktree for each agent thread. On a schedule, housekeeping deletes the build folders of idle threads and
        removes the worktrees of archived threads and folders no thread owns. A worktree with a running session, uncommitted changes or commits
        that exist nowhere else is always kept.
      </p>
      <label className="settings-check">
        <input
          type="checkbox"
          data-field="enabled"
          checked={rules.enabled}
          onChange={(event) => void housekeeping.updateRules({ enabled: event.target.checked })}
        />
        <span>Keep agent worktrees tidy automatically</span>
      </label>
      <p className="settings-help">Every decision is written to the app log and listed below.</p>
      <div className="housekeeping-group">
        <h4>Build folders (target, node_modules)</h4>
        {field('buildFolderIdleHours', 'Delete when the thread has been idle for', 'hours')}
        {field('buildFolderBusyHours', 'Never when the folder changed within', 'hours')}
      </div>
      <div className="housekeeping-group">
        <h4>Whole worktrees</h4>
        {field('archivedWorktreeDays', "Remove an archived thread's worktree after", 'days')}
        {field('orphanWorktreeDays', 'Remove a folder no thread owns after', 'days')}
      </div>
      <div className="housekeeping-group">
        <h4>Schedule</h4>
        {field('intervalHours', 'Run every', 'hours')}
        <p className="settings-help">Also runs one minute after launch while the switch is on.</p>
      </div>
      {repositories.length > 0 ? (
        <div className="housekeeping-repositories">
          <h4>Repositories</h4>
          {repositories.map((path) => {
            const isExcluded = excluded.includes(path);
            return (
              <div key={path} className="housekeeping-repository" data-repository={path}>
                <span className="housekeeping-repository-name">{repositoryDisplayName(path)}</span>
                <span className="settings-help">{path}</span>
                <span>{isExcluded ? 'Excluded' : 'Included'}</span>
                <button type="button" onClick={() => toggle(path)}>
                  {isExcluded ? 'Include' : 'Exclude'}
                </button>
              </div>
            );
          })}
        </div>
      ) : null}
      <div className="housekeeping-actions">
        <button type="button" disabled={busy} onClick={() => void housekeeping.run(true)}>
          {busy ? 'Working…' : 'Preview'}
        </button>
        <button type="button" disabled={busy} onClick={() => void housekeeping.run(false)}>
          Run now
        </button>
      </div>
      {summary !== null ? <p className="housekeeping-summary">{summary}</p> : null}
      {error !== null ? (
        <p className="settings-error" role="alert">
          {error}
        </p>
      ) : null}
      {report !== null ? (
        <ul className="housekeeping-decisions">
          {report.decisions
            .filter((decision) => decision.action !== 'kept')
            .map((decision) => (
              <li key={`${decision.repository}\u0000${decision.path}`} data-decision={decision.path}>
                <span className="housekeeping-path">{shortPath(decision.path)}</span>
                <span className="settings-help">{decision.reason}</span>
                <span>
                  {kActionLabels[decision.action]}
                  {decision.applied ? '' : ' (preview)'}
                </span>
                <span>{formatSize(decision.freedBytes)}</span>
              </li>
            ))}
        </ul>
      ) : null}
    </div>
  );
}
