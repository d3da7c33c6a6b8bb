import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { callNative, isInsideApp, listenEvent, reportPainted } from '../shared/bridge';
import type { GuideFrame } from '../shared/records';
import { FrameTracker } from './frameTracker';
import { GuidanceOverlay } from './GuidanceOverlay';

export const GUIDANCE_EVENT = 'tuvik-guidance';
const EXPIRY_CHECK_MS = 100;

/**
 * The page of the guidance overlay window. Once it listens to "tuvik-guidance" it asks
 * the core for the current frame, and again at every event (whose payload it never
 * uses), and draws a frame only after checking it itself. Every failure clears the
 * drawing. Once a frame is painted it tells the shell so: the shell then puts the page's
 * picture of that frame on screen, never before; once it is cleared, it tells the shell that
 * it draws nothing (a null frame), and the screen follows.
 */
export function GuidanceOverlayPage() {
  const tracker = useRef<FrameTracker | null>(null);
  tracker.current ??= new FrameTracker();
  const [frame, setFrame] = useState<GuideFrame | null>(null);
  // Bumped by every reply while a frame is drawn: the page tells the shell again what it painted,
  // since the core may have handed it that frame anew and the window may be waiting for it.
  const [paintRequest, setPaintRequest] = useState(0);

  useEffect(() => {
    if (!isInsideApp()) return undefined;
    const frames = tracker.current!;
    let gone = false;
    let stopListening: (() => Promise<void>) | null = null;

    const settle = (read: number, reply: unknown) => {
      if (gone) return;
      if (frames.receive(read, reply, Date.now())) setFrame(frames.drawn);
      if (frames.drawn) setPaintRequest((n) => n + 1);
    };
    const readSnapshot = () => {
      const read = frames.beginRead();
      callNative('guidance_snapshot').then(
        (reply) => settle(read, reply),
        () => settle(read, null),
      );
    };

    // Listening first, then the current frame: a frame shown while the page loaded is read
    // here, and every later one comes with an event.
    listenEvent(GUIDANCE_EVENT, () => {
      if (!gone) readSnapshot();
    }).then(
      (stop) => {
        if (gone) {
          void stop().catch(() => undefined);
          return;
        }
        stopListening = stop;
        readSnapshot();
      },
      () => settle(frames.beginRead(), null),
    );

    return () => {
      gone = true;
      if (stopListening) void stopListening().catch(() => undefined);
    };
  }, []);

  // The expiry check runs only while a frame is drawn (set up as the frame is drawn).
  useLayoutEffect(() => {
    if (!frame) return undefined;
    const frames = tracker.current!;
    const timer = setInterval(() => {
      if (frames.expire(Date.now())) setFrame(frames.drawn);
    }, EXPIRY_CHECK_MS);
    return () => clearInterval(timer);
  }, [frame]);

  const onPainted = useCallback(() => {
    if (!frame) return;
    void reportPainted([frame.sessionId, frame.grantId, frame.sequence]).catch(() => undefined);
  }, [frame]);

  // Once a drawn frame is cleared (refused, ended, or withdrawn by the core), the page tells the
  // shell that it draws nothing, so that no picture of it stays on screen.
  const drew = useRef(false);
  useEffect(() => {
    if (frame) {
      drew.current = true;
    } else if (drew.current) {
      drew.current = false;
      void reportPainted(null).catch(() => undefined);
    }
  }, [frame]);

  // Inside the application the layer stays while no frame is drawn (see GuidanceOverlay).
  const [inside] = useState(isInsideApp);
  if (!inside && !frame) return null;
  return <GuidanceOverlay frame={frame} paintRequest={paintRequest} onPainted={onPainted} />;
}
