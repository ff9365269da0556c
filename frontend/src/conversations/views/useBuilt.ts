// A control over a command the backend may not have built yet asks once when it mounts; until
// the answer comes (or without a question) the control stays usable and a failure shows.
import { useEffect, useState } from 'react';

export const kClearUnbuilt = 'Clearing the history is not available yet';

export function useBuilt(built: (() => Promise<boolean>) | undefined): boolean {
  const [answer, setAnswer] = useState(true);
  useEffect(() => {
    if (built === undefined) return;
    let live = true;
    built().then(
      (yes) => live && setAnswer(yes),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [built]);
  return answer;
}
