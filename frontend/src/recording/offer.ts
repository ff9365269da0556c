// The one page-wide slot a stopped recording waits in until a composer takes it. Filling it
// raises a window event, so composers learn of it without the recorder knowing them.
import type { RecordingSession } from './types';

export const kRecordingOfferEvent = 'tavro:recording-offer';

let pending: RecordingSession | null = null;

export const pendingRecordingOffer = {
  offer(session: RecordingSession | null): void {
    if (session === null) return;
    pending = session;
    if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(kRecordingOfferEvent));
  },
  clear(): void {
    pending = null;
  },
  pending(): RecordingSession | null {
    return pending;
  },
  // The first taker empties the slot; the others find nothing.
  take(): RecordingSession | null {
    const session = pending;
    pending = null;
    return session;
  },
};

// The composer's text with the prompt after it: trailing white space cut, two line breaks between.
export function withPrompt(text: string, prompt: string): string {
  const kept = text.replace(/\s+$/, '');
  return kept === '' ? prompt : `${kept}\n\n${prompt}`;
}
