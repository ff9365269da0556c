// The sidebar's way into missions: "New Mission" and the shown mission's activity.
import { useStore } from 'zustand';
import './activity.css';
import { kOpenMissionTaskEvent } from './missionEvents';
import type { RunStore } from './runStore';
import type { RunSnapshot, Task } from './types';

export interface ActivityItem {
  taskId: string;
  title: string;
  mark: 'done' | 'finished' | 'working' | 'waiting';
  attemptNumber: number | null;
  label: string;
}

// One item per task with an attempt that has an agent session (its newest such), then the
// waiting tasks not listed yet.
export function activityItems(snapshot: RunSnapshot | null, waiting: readonly Task[]): ActivityItem[] {
  if (snapshot === null) return [];
  const items: ActivityItem[] = [];
  for (const task of snapshot.tasks) {
    const attempt = snapshot.attempts
      .filter((a) => a.task_id === task.id && a.agent_session_id !== null)
      .sort((a, b) => b.attempt_number - a.attempt_number || b.started_at - a.started_at)[0];
    if (attempt === undefined) continue;
    const mark = attempt.outcome === 'completed' ? 'done' : attempt.ended_at !== null || attempt.outcome !== null ? 'finished' : 'working';
    items.push({ taskId: task.id, title: task.title, mark, attemptNumber: attempt.attempt_number, label: `Open activity for ${task.title}` });
  }
  for (const task of waiting)
    if (!items.some((i) => i.taskId === task.id))
      items.push({ taskId: task.id, title: task.title, mark: 'waiting', attemptNumber: null, label: `Open task ${task.title}` });
  return items;
}

const kMarks = { done: '✓', finished: '•', working: '◐', waiting: '○' };

export function NewMissionEntry({ store, openPanel }: { store: RunStore; openPanel: () => void }) {
  return (
    <button
      type="button"
      className="sidebar-entry new-mission"
      onClick={() => {
        store.showLaunchForm();
        openPanel();
      }}
    >
      <span>New Mission</span>
      <small>Coordinate an agent team</small>
    </button>
  );
}

export function MissionActivitySection({ store, openPanel, events }: { store: RunStore; openPanel: () => void; events?: EventTarget }) {
  useStore(store.view);
  const items = activityItems(store.snapshot(), store.lanes().queued);
  if (items.length === 0) return null;
  const target = events ?? window;
  return (
    <section className="mission-activity" aria-label="Mission activity">
      <button type="button" onClick={openPanel}>
        Mission activity <span>{items.length}</span>
      </button>
      <ul>
        {items.map((item) => (
          <li key={item.taskId}>
            <button
              type="button"
              aria-label={item.label}
              onClick={() => {
                openPanel();
                // After the panel has mounted and listens.
                setTimeout(() => target.dispatchEvent(new CustomEvent(kOpenMissionTaskEvent, { detail: { taskId: item.taskId } })), 0);
              }}
            >
              <span aria-hidden="true">{kMarks[item.mark]}</span> {item.title}
            </button>
            {/* Beside the button, not in it: its name is the item's label alone. */}
            {item.attemptNumber !== null ? <small>{`A${item.attemptNumber}`}</small> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
