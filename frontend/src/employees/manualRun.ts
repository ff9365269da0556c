// The one-off run "Run now" starts, kept per employee for the page's life so that reopening the
// detail screen shows a run still going or how it ended.
import { createStore } from 'zustand/vanilla';
import { startupWaitText } from './chatService';
import type { RunRuntime } from './runRuntime';
import { runStateLine } from './runText';

export type ManualRun =
  | { kind: 'running'; partial: string }
  | { kind: 'completed'; output: string; runId: string | null }
  | { kind: 'awaitingApproval'; output: string; runId: string | null }
  | { kind: 'failed'; message: string }
  | { kind: 'cancelled' };

export const manualRuns = createStore<Record<string, ManualRun>>()(() => ({}));

export const manualRunKey = (employeeId: string) => `manual:${employeeId}`;

const set = (employeeId: string, run: ManualRun | null) =>
  manualRuns.setState((state) => {
    const next = { ...state };
    if (run === null) delete next[employeeId];
    else next[employeeId] = run;
    return next;
  }, true);

export const dismissManualRun = (employeeId: string) => set(employeeId, null);

const cancelled = new Set<string>();

export function cancelManualRun(runtime: RunRuntime, employeeId: string): void {
  cancelled.add(employeeId);
  runtime.cancelEmployeeRun(manualRunKey(employeeId));
}

/** Runs the employee once; ignored while its run is going. `onEnded` always runs after. */
export async function startManualRun(runtime: RunRuntime, employeeId: string, onEnded: () => void): Promise<void> {
  if (manualRuns.getState()[employeeId]?.kind === 'running') return;
  cancelled.delete(employeeId);
  let partial = '';
  let placeholder = false;
  const update = (text: string, isPlaceholder: boolean) => {
    partial = text;
    placeholder = isPlaceholder;
    set(employeeId, { kind: 'running', partial });
  };
  update('', false);
  try {
    const result = await runtime.runEmployeeMessage(employeeId, '', {
      runKey: manualRunKey(employeeId),
      onStartupWait: (wait) => update(startupWaitText(wait.elapsedMs), true),
      onRunState: (state) => {
        const line = runStateLine(state);
        if (partial === '' && line !== null) update(line, true);
      },
      onText: (chunk) => update(placeholder ? chunk : partial + chunk, false),
    });
    const output = result.text ?? '';
    set(employeeId, result.status === 'awaiting_approval' ? { kind: 'awaitingApproval', output, runId: result.runId } : { kind: 'completed', output, runId: result.runId });
  } catch (error) {
    const aborted = cancelled.has(employeeId) || (error instanceof Error && error.name === 'AbortError');
    set(employeeId, aborted ? { kind: 'cancelled' } : { kind: 'failed', message: error instanceof Error ? error.message : String(error) });
  } finally {
    cancelled.delete(employeeId);
    onEnded();
  }
}
