import { useEffect, useState } from 'react';
import { onSharedClock, whileShown } from '../shared/usePolling';
import { elapsedSeconds, type TimedSession } from './sessionFormats';

interface LiveSession extends TimedSession {
  id?: unknown;
}

/**
 * The displayed duration of a session, with a clock refreshed at once and every second
 * while the session is "ACTIVE". The ticking starts afresh when the session's id or
 * status changes and stops when the status leaves "ACTIVE"; it sleeps while the document
 * is hidden. A hook: call it from a view's body only.
 */
export function liveElapsedSeconds(session: LiveSession | null | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  const id = session?.id;
  const status = session?.status;
  useEffect(() => {
    if (status !== 'ACTIVE') {
      setNow(Date.now());
      return undefined;
    }
    // The clock sleeps while the document is hidden and is read again when it is shown; it
    // ticks with the page's polls.
    let stop: (() => void) | undefined;
    return whileShown(
      () => {
        setNow(Date.now());
        stop = onSharedClock(() => setNow(Date.now()), 1_000);
      },
      () => stop?.(),
    );
  }, [id, status]);
  return elapsedSeconds(session, now);
}
