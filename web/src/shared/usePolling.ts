import { useEffect, useRef } from 'react';

/**
 * Runs `resume` at once when the document is shown, then again each time it is shown after
 * being hidden, and `pause` each time it is hidden (`visibilitychange`). Returns the cleanup,
 * which pauses and stops following. What the page reads and draws is seen by nobody while
 * the window is hidden, so its timers sleep meanwhile; the native side goes on as ever.
 */
export function whileShown(resume: () => void, pause: () => void): () => void {
  let running = false;
  const follow = () => {
    if (document.hidden && running) {
      running = false;
      pause();
    } else if (!document.hidden && !running) {
      running = true;
      resume();
    }
  };
  follow();
  document.addEventListener('visibilitychange', follow);
  return () => {
    document.removeEventListener('visibilitychange', follow);
    if (running) pause();
    running = false;
  };
}

/**
 * Runs `poll` at once and then every `periodMs` while the view is shown and
 * `enabled` holds. A turn is skipped while the previous one is still in flight, so a
 * slow or hanging command never piles calls up; the timer stops when the view goes
 * away or `enabled` turns false. While the document is hidden nothing is polled; when
 * it is shown again `poll` runs at once and the period starts afresh, so a shown window
 * is never stale. `poll` receives `isLive`, false once the view has gone, to drop late
 * replies.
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
    let timer: ReturnType<typeof setInterval> | undefined;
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
    const stop = whileShown(
      () => {
        turn();
        timer = setInterval(turn, periodMs);
      },
      () => clearInterval(timer),
    );
    return () => {
      live = false;
      stop();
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
