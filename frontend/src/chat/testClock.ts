import type { IntervalClock } from './watchdog';

// A clock the test moves by hand: every tick due in the span runs, in order.
export function manualClock() {
  let now = 0;
  const intervals = new Map<number, { callback: () => void; ms: number; next: number }>();
  let nextHandle = 1;
  const clock: IntervalClock = {
    now: () => now,
    setInterval: (callback, ms) => {
      const handle = nextHandle++;
      intervals.set(handle, { callback, ms, next: now + ms });
      return handle;
    },
    clearInterval: (handle) => intervals.delete(handle as number),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...intervals.values()].filter((i) => i.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      now = due.next;
      due.next += due.ms;
      due.callback();
    }
    now = end;
  };
  return { clock, advance, active: () => intervals.size };
}
