// Ends a turn whose model has gone silent, so a stuck worker cannot leave the chat loading forever.

export interface IntervalClock {
  now: () => number;
  setInterval: (callback: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export const systemIntervalClock: IntervalClock = {
  now: () => Date.now(),
  setInterval: (callback, ms) => setInterval(callback, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface ProgressWatchdogOptions {
  conversationId: string;
  stallThresholdMs?: number;
  noProgressTimeoutMs?: number;
  tickMs?: number;
  clock?: IntervalClock;
  onStallChange: (stalled: boolean) => void;
  onTimeout: () => void | Promise<void>;
  onTimeoutError?: (error: unknown) => void;
}

export interface ProgressWatchdog {
  markProgress: () => void;
  pause: () => void;
  resume: () => void;
  stop: () => void;
  // Rejects once the time-out fires; never settles otherwise.
  waitForTimeout: () => Promise<never>;
  timedOut: () => boolean;
}

export class OrchestratorNoProgressTimeoutError extends Error {
  constructor(timeoutMs: number) {
    const minutes = Math.max(1, Math.round(timeoutMs / 60_000));
    super(
      `The model stopped sending progress for ${minutes} minutes, so Tavro stopped this turn and made the chat usable again. Please retry or switch models.`,
    );
    this.name = 'OrchestratorNoProgressTimeoutError';
  }
}

export function createProgressWatchdog(options: ProgressWatchdogOptions): ProgressWatchdog {
  const clock = options.clock ?? systemIntervalClock;
  const stallThresholdMs = options.stallThresholdMs ?? 30_000;
  const timeoutMs = options.noProgressTimeoutMs ?? 300_000;
  const onTimeoutError = options.onTimeoutError ?? ((error: unknown) => console.warn('[orchestrator] Watchdog timeout failed:', error));

  let lastProgress = clock.now();
  let stopped = false;
  let paused = false;
  let stallShown = false;
  let timedOut = false;
  let rejectTimeout: ((error: Error) => void) | null = null;
  const timeoutPromise = new Promise<never>((_resolve, reject) => {
    rejectTimeout = reject;
  });
  // Nobody may be waiting yet; the rejection is still delivered to later waiters.
  timeoutPromise.catch(() => undefined);

  const clearStall = () => {
    if (!stallShown) return;
    stallShown = false;
    options.onStallChange(false);
  };

  const halt = () => {
    stopped = true;
    clock.clearInterval(handle);
  };

  const check = () => {
    if (stopped || paused) return;
    const silentMs = clock.now() - lastProgress;
    if (silentMs >= timeoutMs) {
      halt();
      timedOut = true;
      clearStall();
      try {
        Promise.resolve(options.onTimeout()).catch(onTimeoutError);
      } catch (error) {
        onTimeoutError(error);
      }
      rejectTimeout?.(new OrchestratorNoProgressTimeoutError(timeoutMs));
      return;
    }
    if (silentMs >= stallThresholdMs && !stallShown) {
      stallShown = true;
      options.onStallChange(true);
    }
  };

  const handle = clock.setInterval(check, options.tickMs ?? 5_000);

  return {
    markProgress: () => {
      if (stopped) return;
      lastProgress = clock.now();
      clearStall();
    },
    pause: () => {
      if (stopped) return;
      paused = true;
      clearStall();
    },
    resume: () => {
      if (stopped) return;
      paused = false;
      lastProgress = clock.now();
    },
    stop: () => {
      if (stopped) return;
      halt();
    },
    waitForTimeout: () => timeoutPromise,
    timedOut: () => timedOut,
  };
}
