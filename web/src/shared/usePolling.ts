import { useEffect, useRef } from 'react';

/**
 * Runs `poll` at once and then every `periodMs` while the view is shown and
 * `enabled` holds. A turn is skipped while the previous one is still in flight, so a
 * slow or hanging command never piles calls up; the timer stops when the view goes
 * away or `enabled` turns false. `poll` receives `isLive`, false once the view has
 * gone, to drop late replies.
 */
export function usePolling(
  poll: (isLive: () => boolean) => Promise<unknown> | void,
  periodMs: number,
  enabled = true,
): void {
  const latest = useRef(poll);
  latest.current = poll;

  useEffect(() => {
    if (!enabled) return undefined;
    let live = true;
    let inFlight = false;
    const isLive = () => live;
    const turn = () => {
      if (!live || inFlight) return;
      inFlight = true;
      let result: Promise<unknown> | void;
      try {
        result = latest.current(isLive);
      } catch {
        result = undefined;
      }
      Promise.resolve(result)
        .catch(() => undefined)
        .finally(() => {
          inFlight = false;
        });
    };
    turn();
    const timer = setInterval(turn, periodMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [periodMs, enabled]);
}

/** A flag that is true while the calling view is shown, for async work started by events. */
export function useLiveFlag(): () => boolean {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return () => live.current;
}
