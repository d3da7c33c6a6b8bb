import { useEffect, useState } from 'react';
import { elapsedSeconds, type TimedSession } from './sessionFormats';

interface LiveSession extends TimedSession {
  id?: unknown;
}

/**
 * The displayed duration of a session, with a clock refreshed at once and every second
 * while the session is "ACTIVE". The ticking starts afresh when the session's id or
 * status changes and stops when the status leaves "ACTIVE". A hook: call it from a
 * view's body only.
 */
export function liveElapsedSeconds(session: LiveSession | null | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  const id = session?.id;
  const status = session?.status;
  useEffect(() => {
    setNow(Date.now());
    if (status !== 'ACTIVE') return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [id, status]);
  return elapsedSeconds(session, now);
}
