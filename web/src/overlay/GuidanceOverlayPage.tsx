import { useEffect, useRef, useState } from 'react';
import { callNative, isInsideApp, listenEvent } from '../shared/bridge';
import type { GuideFrame } from '../shared/records';
import { FrameTracker } from './frameTracker';
import { GuidanceOverlay } from './GuidanceOverlay';

export const GUIDANCE_EVENT = 'tuvik-guidance';
const EXPIRY_CHECK_MS = 100;

/**
 * The page of the guidance overlay window. It asks the core for the current frame at
 * once and again at every "tuvik-guidance" event (whose payload it never uses), and
 * draws a frame only after checking it itself. Every failure clears the drawing.
 */
export function GuidanceOverlayPage() {
  const tracker = useRef<FrameTracker | null>(null);
  tracker.current ??= new FrameTracker();
  const [frame, setFrame] = useState<GuideFrame | null>(null);

  useEffect(() => {
    if (!isInsideApp()) return undefined;
    const frames = tracker.current!;
    let gone = false;
    let stopListening: (() => Promise<void>) | null = null;

    const settle = (read: number, reply: unknown) => {
      if (gone) return;
      if (frames.receive(read, reply, Date.now())) setFrame(frames.drawn);
    };
    const readSnapshot = () => {
      const read = frames.beginRead();
      callNative('guidance_snapshot').then(
        (reply) => settle(read, reply),
        () => settle(read, null),
      );
    };

    readSnapshot();
    listenEvent(GUIDANCE_EVENT, () => {
      if (!gone) readSnapshot();
    }).then(
      (stop) => {
        if (gone) void stop().catch(() => undefined);
        else stopListening = stop;
      },
      () => settle(frames.beginRead(), null),
    );
    const timer = setInterval(() => {
      if (frames.expire(Date.now())) setFrame(frames.drawn);
    }, EXPIRY_CHECK_MS);

    return () => {
      gone = true;
      clearInterval(timer);
      if (stopListening) void stopListening().catch(() => undefined);
    };
  }, []);

  return frame ? <GuidanceOverlay frame={frame} /> : null;
}
