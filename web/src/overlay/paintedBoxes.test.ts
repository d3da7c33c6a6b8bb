import { describe, expect, it } from 'vitest';
import type { GuideItem } from '../shared/records';
import { type Box, MAX_PAINTED_BOXES, paintedBoxes } from './paintedBoxes';

const W = 1000;
const H = 800;
const covers = (boxes: Box[], x: number, y: number) =>
  boxes.some(([bx, by, bw, bh]) => x >= bx && x < bx + bw && y >= by && y < by + bh);
const item = (kind: GuideItem['kind'], x: number, y: number, more: Partial<GuideItem> = {}): GuideItem => ({
  id: kind,
  kind,
  x,
  y,
  ...more,
});

describe('paintedBoxes', () => {
  // [what, items, pixels painted, pixels left to the desktop]
  const cases: Array<[string, GuideItem[], Array<[number, number]>, Array<[number, number]>]> = [
    ['a halo: its ring, not its tinted disc', [item('HALO', 0.5, 0.5)], [[532, 400], [500, 368], [468, 400]], [[500, 400], [520, 400], [536, 400]]],
    ['a click mark', [item('VISUAL_CLICK', 0.5, 0.5)], [[519, 400]], [[500, 400], [523, 400]]],
    [
      'an arrow and its head',
      [item('ARROW', 0.1, 0.5, { endX: 0.5, endY: 0.5 })],
      [[300, 400], [300, 401], [480, 410], [501, 400]],
      [[300, 404], [100 - 3, 400], [520, 400]],
    ],
    [
      'a rectangle: its outline, not its inside',
      [item('RECTANGLE', 0.2, 0.25, { endX: 0.4, endY: 0.5 })],
      [[300, 200], [200, 300], [400, 300], [300, 400]],
      [[300, 300], [197, 197], [203, 230]],
    ],
    ['a rectangle of no size: nothing', [item('RECTANGLE', 0.2, 0.25)], [], [[200, 200]]],
    ['the pointer: its arrow, not its glow nor its square', [item('POINTER', 0.5, 0.5)], [[500, 400], [508, 415], [518, 428]], [[480, 400], [526, 427], [501, 428]]],
    ['a message box or step: no shape of its own', [item('MESSAGE', 0.5, 0.5, { text: 'x' })], [], [[500, 400]]],
  ];
  it.each(cases)('%s', (_what, items, painted, left) => {
    const boxes = paintedBoxes(items, W, H, []);
    for (const [x, y] of painted) expect(covers(boxes, x, y), `(${x}, ${y}) painted`).toBe(true);
    for (const [x, y] of left) expect(covers(boxes, x, y), `(${x}, ${y}) left alone`).toBe(false);
  });

  it('covers laid-out boxes within their rounded corners', () => {
    const boxes = paintedBoxes([], W, H, [{ left: 100.4, top: 50.6, width: 240, height: 80, radius: 12 }]);
    expect(covers(boxes, 220, 90)).toBe(true);
    expect(covers(boxes, 101, 90)).toBe(true);
    expect(covers(boxes, 101, 52)).toBe(false);
    expect(covers(boxes, 339, 129)).toBe(false);
    expect(covers(boxes, 112, 52)).toBe(true);
    expect(covers(boxes, 99, 90)).toBe(false);
  });

  it('stays inside the window and within the count the shell takes', () => {
    const arrows = Array.from({ length: 64 }, (_, i) =>
      item('ARROW', (i % 8) / 8, 0, { id: `a${i}`, endX: 1 - (i % 8) / 16, endY: 1 }),
    );
    const halos = [item('HALO', 0, 0), item('HALO', 1, 1)];
    const boxes = paintedBoxes([...arrows, ...halos], 1920, 1080, []);
    expect(boxes.length).toBeLessThanOrEqual(MAX_PAINTED_BOXES);
    for (const [x, y, w, h] of boxes) {
      expect(Number.isInteger(x) && Number.isInteger(y) && w > 0 && h > 0).toBe(true);
      expect(x >= 0 && y >= 0 && x + w <= 1920 && y + h <= 1080).toBe(true);
    }
    expect(covers(boxes, 1920 - 1, 1080 - 33)).toBe(true);
  });
});
