import { describe, expect, it } from 'vitest';
import { GAP, placeBox, type Rect } from './messageLayout';

const room = { width: 800, height: 600 };
const label: Rect = { left: 290, top: 552, width: 220, height: 34 };
const apart = (a: Rect, b: Rect) =>
  a.left + a.width <= b.left || b.left + b.width <= a.left || a.top + a.height <= b.top || b.top + b.height <= a.top;

describe('placeBox', () => {
  it('keeps the wished place when it is free and inside', () => {
    expect(placeBox({ left: 80, top: 60 }, 240, 100, room, [label])).toEqual({ left: 80, top: 60, width: 240, height: 100 });
  });

  it('moves a box back inside the window, clear of the label and of earlier boxes', () => {
    const first = placeBox({ left: 560, top: 480 }, 240, 200, room, [label])!;
    expect(first.left + first.width).toBeLessThanOrEqual(800);
    expect(first.top + first.height).toBeLessThanOrEqual(600);
    expect(apart(first, label)).toBe(true);
    const second = placeBox({ left: 560, top: 480 }, 240, 200, room, [label, first])!;
    expect(second).not.toBeNull();
    expect(apart(second, first) && apart(second, label)).toBe(true);
    expect(second.top + second.height).toBeLessThanOrEqual(first.top - GAP + 0.5);
  });

  it('finds no place for a box taller than the window or hemmed in everywhere', () => {
    expect(placeBox({ left: 0, top: 0 }, 240, 747, room, [label])).toBeNull();
    const wall: Rect = { left: 0, top: 0, width: 800, height: 500 };
    expect(placeBox({ left: 0, top: 0 }, 240, 100, room, [wall, label])).toBeNull();
  });
});
