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

/** The beat of the page's shared clock. */
export const BEAT_MS = 1_000;

interface Beat {
  every: number;
  left: number;
  run: () => void;
}

const beats = new Set<Beat>();
let beatTimer: ReturnType<typeof setInterval> | undefined;

function onBeat() {
  for (const beat of Array.from(beats)) {
    // One run may stop another (a poll that unmounts a view).
    if (!beats.has(beat)) continue;
    beat.left -= 1;
    if (beat.left > 0) continue;
    beat.left = beat.every;
    try {
      beat.run();
    } catch {
      // Each run answers its own failures; the others still run.
    }
  }
}

/**
 * Runs `run` every `periodMs`, a whole number of beats, on the page's one clock; returns the
 * stop. Every periodic read of the page beats together, so their calls to the core leave in
 * one burst a second instead of each at its own moment: the web process and the core then
 * wake once for all of them. The clock runs while something follows it. One that joins between
 * two beats first runs at most one beat early, never late.
 */
export function onSharedClock(run: () => void, periodMs: number): () => void {
  const every = Math.max(1, Math.round(periodMs / BEAT_MS));
  const beat: Beat = { every, left: every, run };
  if (beats.size === 0 || beatTimer === undefined) {
    clearInterval(beatTimer);
    beatTimer = setInterval(onBeat, BEAT_MS);
  }
  beats.add(beat);
  return () => {
    if (!beats.delete(beat) || beats.size > 0) return;
    clearInterval(beatTimer);
    beatTimer = undefined;
  };
}

/** Whether a period can follow the shared clock: a whole number of its beats. */
function onBeats(periodMs: number): boolean {
  return periodMs >= BEAT_MS && periodMs % BEAT_MS === 0;
}

/**
 * Runs `poll` at once and then every `periodMs` while the view is shown and
 * `enabled` holds. A turn is skipped while the previous one is still in flight, so a
 * slow or hanging command never piles calls up; the timer stops when the view goes
 * away or `enabled` turns false. While the document is hidden nothing is polled; when
 * it is shown again `poll` runs at once and the period starts afresh, so a shown window
 * is never stale. A period of whole seconds follows the page's shared clock (`onSharedClock`).
 * `poll` receives `isLive`, false once the view has gone, to drop late replies.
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
    const done = () => {
      inFlight = false;
    };
    const turn = () => {
      if (!live || inFlight) return;
      inFlight = true;
      let result: Promise<unknown> | void;
      try {
        result = latest.current(isLive);
      } catch {
        result = undefined;
      }
      Promise.resolve(result).then(done, done);
    };
    let unfollow: (() => void) | undefined;
    const stop = whileShown(
      () => {
        turn();
        if (onBeats(periodMs)) unfollow = onSharedClock(turn, periodMs);
        else timer = setInterval(turn, periodMs);
      },
      () => {
        unfollow?.();
        unfollow = undefined;
        clearInterval(timer);
      },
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
