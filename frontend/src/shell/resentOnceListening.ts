import { useEffect } from 'react';

// A panel whose code loads on its first opening misses an ask sent in the same turn as the opening
// (a section to show, a task to open): the last one is held here until the panel's code is in, and
// sent again once the panel listens.
export function resentOnceListening(event: string) {
  let held: { detail: unknown } | null = null;
  let listening = false;
  if (typeof window !== 'undefined') {
    window.addEventListener(event, (sent) => {
      if (!listening) held = { detail: (sent as CustomEvent).detail };
    });
  }
  return function SendHeld() {
    useEffect(() => {
      listening = true;
      const ask = held;
      held = null;
      if (ask !== null) window.dispatchEvent(new CustomEvent(event, { detail: ask.detail }));
    }, []);
    return null;
  };
}
