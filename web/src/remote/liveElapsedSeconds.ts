import { useEffect, useState } from 'react';
import { onSharedClock, whileShown } from '../shared/usePolling';
import { elapsedSeconds, parseDate, type TimedSession } from './sessionFormats';

interface LiveSession extends TimedSession {
  id?: unknown;
}

/**
 * The displayed duration of a session, with a clock refreshed at once and every second
 * while the session is "ACTIVE" with a readable start. The ticking starts afresh when the
 * session's id, status or start changes and stops when the status leaves "ACTIVE"; an active
 * session without a readable start shows no duration, so nothing ticks for it. It sleeps
 * while the document is hidden. A hook: call it from a view's body only.
 */
export function liveElapsedSeconds(session: LiveSession | null | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  const id = session?.id;
  const status = session?.status;
  const started = parseDate(session?.startedAt);
  useEffect(() => {
    if (status !== 'ACTIVE' || started === null) {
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
  }, [id, status, started]);
  return elapsedSeconds(session, now);
}
