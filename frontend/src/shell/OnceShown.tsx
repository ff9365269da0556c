// A part whose code loads on first use, drawn from the first time it has something to show and kept
// from then on, as it was kept from the start before: it decides itself what it shows.
import { useState, type ReactNode } from 'react';

export function OnceShown({ when, children }: { when: boolean; children: ReactNode }) {
  const [shown, setShown] = useState(when);
  if (when && !shown) setShown(true);
  return shown || when ? children : null;
}
