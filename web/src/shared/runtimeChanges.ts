// The assistance banner and the session view each poll the runtime snapshot on their own
// period. When either acts on the session (a stop, a consent, a pause), the other reads the
// runtime again at once, so the two never disagree for a whole period: a banner still saying
// "en cours" beside a card that says the assistance is stopped.
import { useCallback, useEffect, useRef } from 'react';

type Listener = () => void;

const listeners = new Set<Listener>();

/**
 * Subscribes `readAgain` while the calling view is shown, and returns the function the view
 * calls after each of its actions: it asks every other subscribed view to read again.
 * A hook: call it from a view's body only.
 */
export function useRuntimeChanges(readAgain: () => void): () => void {
  const latest = useRef(readAgain);
  latest.current = readAgain;
  const self = useRef<Listener>(() => latest.current());

  useEffect(() => {
    const listener = self.current;
    listeners.add(listener);
    return () => void listeners.delete(listener);
  }, []);

  return useCallback(() => {
    for (const listener of [...listeners]) if (listener !== self.current) listener();
  }, []);
}
