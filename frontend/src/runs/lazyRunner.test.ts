// The mission runner as the runs area makes it: its code loads the first time it is started.
import { describe, expect, it, vi } from 'vitest';
import { lazyDispatcher } from './area';
import type { HostedPassEnd } from './ports';
import { harness } from './testDispatcher';
import { assignment, snapshot, task } from './testRuns';

describe('the runner before its code is in', () => {
  it('a stop made before it loads keeps it from starting; a later start starts it', async () => {
    const h = harness();
    const pending: ((end: HostedPassEnd) => void)[] = [];
    h.hostedScript.reply = () => new Promise((resolve) => pending.push(resolve));
    const snap = snapshot({ tasks: [task({ id: 't1' })], assignments: [assignment()] });
    h.set({ snapshot: snap, activeRunId: snap.run.id });

    const runner = lazyDispatcher(h.deps);
    runner.start();
    runner.stop();
    await vi.dynamicImportSettled();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.client.called('startAttempt')).toEqual([]);
    expect(runner.inFlight()).toEqual([]);

    runner.start();
    await vi.waitFor(() => expect(runner.inFlight()).toEqual(['t1']));
    expect(h.client.called('startAttempt').map((args) => args[1])).toEqual(['t1']);
    runner.stop();
  });
});
