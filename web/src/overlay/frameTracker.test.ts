import { describe, expect, it } from 'vitest';
import { FrameTracker } from './frameTracker';

const NOW = 1_800_000_000_000;
const frame = (grantId: string, sequence: number, expiresAtMs = NOW + 3_000) => ({
  sessionId: 'session-1',
  grantId,
  monitorId: 'display-1',
  mode: 'GUIDE',
  consentRecorded: true,
  sequence,
  expiresAtMs,
  items: [],
});

/** Feeds replies in order, each from its own read, and returns what is drawn after each. */
function drawnAfter(tracker: FrameTracker, replies: unknown[]): Array<string | null> {
  return replies.map((reply) => {
    tracker.receive(tracker.beginRead(), reply, NOW);
    const f = tracker.drawn;
    return f ? `${f.grantId}#${f.sequence}` : null;
  });
}

describe('FrameTracker', () => {
  it.each([
    ['a newer frame of the same grant replaces the drawn one', [frame('g', 7), frame('g', 8)], ['g#7', 'g#8']],
    ['the same sequence again is ignored', [frame('g', 7), frame('g', 7)], ['g#7', 'g#7']],
    ['an older sequence of the same grant is ignored', [frame('g', 7), frame('g', 3)], ['g#7', 'g#7']],
    ['another grant is drawn whatever its sequence', [frame('g', 7), frame('h', 3)], ['g#7', 'h#3']],
    ['an invalid reply clears', [frame('g', 7), { ...frame('g', 8), mode: 'guide' }], ['g#7', null]],
    ['null clears', [frame('g', 7), null], ['g#7', null]],
    [
      'after a clear, a lower sequence of the same grant is drawn again',
      [frame('g', 7), null, frame('g', 2)],
      ['g#7', null, 'g#2'],
    ],
  ])('%s', (_name, replies, expected) => {
    expect(drawnAfter(new FrameTracker(), replies)).toEqual(expected);
  });

  it('drops a reply that arrives after the reply of a later read', () => {
    const tracker = new FrameTracker();
    const first = tracker.beginRead();
    const second = tracker.beginRead();
    expect(tracker.receive(second, frame('h', 1), NOW)).toBe(true);
    // The first read answered from before the new grant: neither its frame nor its
    // null may replace what the second read drew.
    expect(tracker.receive(first, frame('g', 9), NOW)).toBe(false);
    expect(tracker.receive(first, null, NOW)).toBe(false);
    expect(tracker.drawn?.grantId).toBe('h');
  });

  it('applies replies that arrive in order of their reads', () => {
    const tracker = new FrameTracker();
    const first = tracker.beginRead();
    const second = tracker.beginRead();
    tracker.receive(first, frame('g', 1), NOW);
    tracker.receive(second, null, NOW);
    expect(tracker.drawn).toBeNull();
  });

  it('clears once the expiry is reached, not before', () => {
    const tracker = new FrameTracker();
    tracker.receive(tracker.beginRead(), frame('g', 7, NOW + 1_000), NOW);
    expect(tracker.expire(NOW + 999)).toBe(false);
    expect(tracker.drawn).not.toBeNull();
    expect(tracker.expire(NOW + 1_000)).toBe(true);
    expect(tracker.drawn).toBeNull();
    // Nothing is remembered of the expired frame.
    tracker.receive(tracker.beginRead(), frame('g', 1, NOW + 4_000), NOW + 1_000);
    expect(tracker.drawn?.sequence).toBe(1);
  });

  it('judges the expiry window at the time of the reply', () => {
    const tracker = new FrameTracker();
    tracker.receive(tracker.beginRead(), frame('g', 1, NOW + 3_000), NOW + 3_000);
    expect(tracker.drawn).toBeNull();
  });
});
