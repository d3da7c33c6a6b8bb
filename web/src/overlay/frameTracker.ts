// What the overlay draws, decided from the replies of `guidance_snapshot`.
//
// Two reads can be in flight at once when events come close together, and their
// replies may come back in either order. Each read therefore takes a number when it
// is sent; a reply older than one already applied is dropped, so a stale reply (an
// old frame, or the null of a moment when nothing was shown) never redraws over what
// a newer reply put on screen.

import type { GuideFrame } from '../shared/records';
import { readGuideFrame } from './guideFrame';

export class FrameTracker {
  private sent = 0;
  private applied = 0;
  private accepted: GuideFrame | null = null;
  private shown: GuideFrame | null = null;

  /** The frame to draw, or null. */
  get drawn(): GuideFrame | null {
    return this.shown;
  }

  /** Numbers one snapshot read; hand the number back with its reply. */
  beginRead(): number {
    this.sent += 1;
    return this.sent;
  }

  /**
   * Takes the reply of read `read` (null or any value for a failed read) at `nowMs`.
   * Returns true when the drawing changed.
   */
  receive(read: number, reply: unknown, nowMs: number): boolean {
    if (read <= this.applied) return false;
    this.applied = read;
    const frame = readGuideFrame(reply, nowMs);
    if (!frame) return this.clear();
    const last = this.accepted;
    if (last && last.grantId === frame.grantId && last.sessionId === frame.sessionId && frame.sequence <= last.sequence) {
      return false;
    }
    this.accepted = frame;
    this.shown = frame;
    return true;
  }

  /** Clears once the last accepted frame's expiry has been reached. */
  expire(nowMs: number): boolean {
    if (!this.accepted || nowMs < this.accepted.expiresAtMs) return false;
    return this.clear();
  }

  /** Forgets the last accepted frame and draws nothing. */
  clear(): boolean {
    const changed = this.shown !== null;
    this.accepted = null;
    this.shown = null;
    return changed;
  }
}
