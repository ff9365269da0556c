// A composer's side of the hand-off: while active it takes a pending recording, attaches it and puts
// the skill-draft prompt into its text. The prompt's code loads with the first recording.
import { useCallback, useEffect, useRef, useState } from 'react';
import { kRecordingOfferEvent, pendingRecordingOffer, withPrompt } from './offer';
import type { RecordingSession } from './types';

export interface OfferHost {
  active: boolean;
  text: () => string;
  setText: (text: string) => void;
  // Focus the text field with the caret at its end.
  focus: () => void;
}

export function useRecordingOffer(host: OfferHost) {
  const [attached, setAttached] = useState<RecordingSession | null>(null);
  const latest = useRef(host);
  latest.current = host;
  useEffect(() => {
    if (!host.active) return;
    const take = () => {
      const session = pendingRecordingOffer.take();
      if (session === null) return;
      setAttached(null);
      void import('./drafts').then(({ skillDraftPrompt }) => {
        setAttached(session);
        latest.current.setText(withPrompt(latest.current.text(), skillDraftPrompt(session)));
        requestAnimationFrame(() => latest.current.focus());
      });
    };
    take();
    window.addEventListener(kRecordingOfferEvent, take);
    return () => window.removeEventListener(kRecordingOfferEvent, take);
  }, [host.active]);
  const detach = useCallback(() => setAttached(null), []);
  return { attached, detach };
}
