// What a composer hosts for the hand-off: it takes a stopped recording while the composer is active
// and shows that recording's card, whose code loads with the first recording.
import { lazy, Suspense } from 'react';
import { invoke, isDesktop } from '../bridge/invoke';
import { useRecordingOffer, type OfferHost } from './useRecordingOffer';

const RecordingCard = lazy(() => import('./RecordingCard'));

export function RecordingHandOff(props: OfferHost) {
  const { attached, detach } = useRecordingOffer(props);
  if (attached === null) return null;
  return (
    <Suspense fallback={null}>
      <RecordingCard key={attached.id} session={attached} invoke={isDesktop() ? (command, args) => invoke(command, args) : null} onDismiss={detach} />
    </Suspense>
  );
}
