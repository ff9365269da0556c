import { useEffect, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import { usePageServices } from '../frame/services';
import type { MeetingsArea, MeetingsServices } from './area';
import type { MeetingStoreState } from './meetingStore';

export function useMeetingsArea(): MeetingsArea | null {
  return usePageServices<MeetingsServices>().meetings ?? null;
}

export function useMeetingState<T>(area: MeetingsArea, select: (state: MeetingStoreState) => T): T {
  return useStore(area.meetings.store, select);
}

export function useSignedIn(area: MeetingsArea): boolean {
  return useSyncExternalStore(area.watchSignIn, area.signedIn, area.signedIn);
}

// The current time, refreshed every second while `running`.
export function useClock(running: boolean, now: () => number): number {
  const [time, setTime] = useState(now);
  useEffect(() => {
    if (!running) return;
    setTime(now());
    const timer = setInterval(() => setTime(now()), 1000);
    return () => clearInterval(timer);
  }, [running, now]);
  return time;
}
