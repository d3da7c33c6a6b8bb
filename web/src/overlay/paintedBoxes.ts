// What the overlay page really paints for a frame, as rectangles of whole CSS pixels of its
// window. The shell shapes the window to them where the screen does not composite: there, a
// pixel of the window that the page leaves transparent shows black, so a rectangle holds only
// pixels whose centre lies on something painted solid: the message boxes and the label within
// their rounded corners, the outlines of the halos, click marks and rectangles, the arrows
// with their heads, and the pointer's own arrow. The tinted fills that let the screen show
// through (a halo's disc, a rectangle's inside, the pointer's glow) and the boxes' soft
// shadow are left out, so the desktop beneath stays as it is.

import type { GuideItem } from '../shared/records';

export type Box = [x: number, y: number, width: number, height: number];

/** A laid-out element of the page (a message box, the label), in window pixels. */
export interface Placed {
  left: number;
  top: number;
  width: number;
  height: number;
  radius: number;
}

/** The most boxes the shell takes in one report. */
export const MAX_PAINTED_BOXES = 16_384;

// Geometry of the shapes, as the overlay draws them (GuidanceOverlay.tsx).
const HALO_RADIUS = 32;
const CLICK_RADIUS = 19;
const RING_WIDTH = 3;
const RECT_RADIUS = 8;
const ARROW_WIDTH = 4;
// The arrow head: the marker's triangle (0,0) (8,4) (0,8), reference point (7,4), in units of
// the line's width.
const HEAD: Array<[number, number]> = [
  [0 - 7, 0 - 4],
  [8 - 7, 0],
  [0 - 7, 8 - 4],
];
const POINTER_PATH: Array<[number, number]> = [
  [0, 0],
  [4, 25],
  [11, 18],
  [18, 29],
  [24, 25],
  [17, 14],
  [27, 12],
];
const POINTER_OUTLINE = 2.5;

/** Painted spans of one pixel row: [start, end) pairs of pixel columns. */
type Spans = Array<[number, number]>;
type Rows = Map<number, Spans>;

function addSpan(rows: Rows, row: number, from: number, to: number): void {
  const start = Math.ceil(from - 0.5);
  const end = Math.floor(to - 0.5) + 1;
  if (end <= start) return;
  const spans = rows.get(row);
  if (spans) spans.push([start, end]);
  else rows.set(row, [[start, end]]);
}

/** The half-width of a rounded rectangle's row whose centre is `y` (null: outside). */
function roundedExtent(y: number, top: number, bottom: number, radius: number): number | null {
  if (y < top || y > bottom) return null;
  const r = Math.max(0, Math.min(radius, (bottom - top) / 2));
  const fromEdge = Math.min(y - top, bottom - y);
  if (fromEdge >= r) return 0;
  const dy = r - fromEdge;
  return r - Math.sqrt(Math.max(0, r * r - dy * dy));
}

/** Rows of a rounded rectangle, or of its outline between an outer and an inner one. */
function roundedRect(
  rows: Rows,
  left: number,
  top: number,
  right: number,
  bottom: number,
  radius: number,
  ring?: number,
): void {
  const outer = { left, top, right, bottom, radius };
  const inner =
    ring === undefined
      ? null
      : { left: left + ring, top: top + ring, right: right - ring, bottom: bottom - ring, radius: Math.max(0, radius - ring) };
  for (let row = Math.floor(top); row < Math.ceil(bottom); row++) {
    const y = row + 0.5;
    const inset = roundedExtent(y, outer.top, outer.bottom, outer.radius);
    if (inset === null) continue;
    const from = outer.left + inset;
    const to = outer.right - inset;
    const hole = inner && inner.right > inner.left ? roundedExtent(y, inner.top, inner.bottom, inner.radius) : null;
    if (inner === null || hole === null) {
      addSpan(rows, row, from, to);
    } else {
      addSpan(rows, row, from, inner.left + hole);
      addSpan(rows, row, inner.right - hole, to);
    }
  }
}

/** Rows of the ring between radius `inner` and `outer` around a centre. */
function ring(rows: Rows, cx: number, cy: number, inner: number, outer: number): void {
  for (let row = Math.floor(cy - outer); row < Math.ceil(cy + outer); row++) {
    const dy = row + 0.5 - cy;
    if (Math.abs(dy) > outer) continue;
    const far = Math.sqrt(outer * outer - dy * dy);
    if (Math.abs(dy) >= inner) {
      addSpan(rows, row, cx - far, cx + far);
      continue;
    }
    const near = Math.sqrt(inner * inner - dy * dy);
    addSpan(rows, row, cx - far, cx - near);
    addSpan(rows, row, cx + near, cx + far);
  }
}

/** Rows of a convex polygon. */
function convex(rows: Rows, points: Array<[number, number]>): void {
  const ys = points.map(([, y]) => y);
  for (let row = Math.floor(Math.min(...ys)); row < Math.ceil(Math.max(...ys)); row++) {
    const y = row + 0.5;
    let from = Infinity;
    let to = -Infinity;
    for (let i = 0; i < points.length; i++) {
      const [x1, y1] = points[i];
      const [x2, y2] = points[(i + 1) % points.length];
      if ((y < Math.min(y1, y2)) || (y > Math.max(y1, y2))) continue;
      if (y1 === y2) {
        from = Math.min(from, x1, x2);
        to = Math.max(to, x1, x2);
        continue;
      }
      const x = x1 + ((y - y1) * (x2 - x1)) / (y2 - y1);
      from = Math.min(from, x);
      to = Math.max(to, x);
    }
    if (from <= to) addSpan(rows, row, from, to);
  }
}

function distanceToSegment(px: number, py: number, a: [number, number], b: [number, number]): number {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((px - a[0]) * dx + (py - a[1]) * dy) / length));
  return Math.hypot(px - (a[0] + t * dx), py - (a[1] + t * dy));
}

function insidePolygon(px: number, py: number, points: Array<[number, number]>): boolean {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > py !== yj > py && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

/** The pointer's arrow, filled and outlined, its tip on the point: pixel by pixel (it is small). */
function pointer(rows: Rows, x: number, y: number): void {
  const points = POINTER_PATH.map(([px, py]): [number, number] => [x + px, y + py]);
  const half = POINTER_OUTLINE / 2;
  const xs = points.map(([px]) => px);
  const ys = points.map(([, py]) => py);
  for (let row = Math.floor(Math.min(...ys) - half); row < Math.ceil(Math.max(...ys) + half); row++) {
    let start: number | null = null;
    const last = Math.ceil(Math.max(...xs) + half);
    for (let column = Math.floor(Math.min(...xs) - half); column <= last; column++) {
      const cx = column + 0.5;
      const cy = row + 0.5;
      let painted = column < last && insidePolygon(cx, cy, points);
      for (let i = 0; !painted && column < last && i < points.length; i++) {
        painted = distanceToSegment(cx, cy, points[i], points[(i + 1) % points.length]) <= half;
      }
      if (painted && start === null) start = column;
      if (!painted && start !== null) {
        addSpan(rows, row, start + 0.5, column - 0.5);
        start = null;
      }
    }
  }
}

function arrow(rows: Rows, x1: number, y1: number, x2: number, y2: number): void {
  const length = Math.hypot(x2 - x1, y2 - y1);
  const ux = length === 0 ? 1 : (x2 - x1) / length;
  const uy = length === 0 ? 0 : (y2 - y1) / length;
  const half = ARROW_WIDTH / 2;
  if (length > 0) {
    convex(rows, [
      [x1 - uy * half, y1 + ux * half],
      [x2 - uy * half, y2 + ux * half],
      [x2 + uy * half, y2 - ux * half],
      [x1 + uy * half, y1 - ux * half],
    ]);
  }
  convex(
    rows,
    HEAD.map(([hx, hy]): [number, number] => [
      x2 + (hx * ux - hy * uy) * ARROW_WIDTH,
      y2 + (hx * uy + hy * ux) * ARROW_WIDTH,
    ]),
  );
}

/** Rows grouped into boxes: runs of rows with the same spans become one box. */
function boxesOf(rows: Rows, band: number, width: number, height: number): Box[] {
  const merged = new Map<number, Spans>();
  for (const [row, spans] of rows) {
    if (row < 0 || row >= height) continue;
    const clipped = spans
      .map(([a, b]): [number, number] => [Math.max(0, a), Math.min(width, b)])
      .filter(([a, b]) => b > a)
      .sort((p, q) => p[0] - q[0]);
    const union: Spans = [];
    for (const span of clipped) {
      const previous = union[union.length - 1];
      if (previous && span[0] <= previous[1]) previous[1] = Math.max(previous[1], span[1]);
      else union.push([span[0], span[1]]);
    }
    if (union.length) merged.set(row, union);
  }
  // With a band of several rows, a band keeps only what every one of its rows paints.
  const banded = new Map<number, Spans>();
  for (let row = 0; row < height; row += band) {
    let common: Spans | null = null;
    for (let r = row; r < Math.min(height, row + band); r++) {
      const spans = merged.get(r) ?? [];
      common = common === null ? spans : intersect(common, spans);
      if (common.length === 0) break;
    }
    if (common && common.length) banded.set(row, common);
  }
  const boxes: Box[] = [];
  const open = new Map<string, Box>();
  for (let row = 0; row < height; row += band) {
    const spans = banded.get(row) ?? [];
    const keys = new Set(spans.map(([a, b]) => `${a}:${b}`));
    for (const [key, box] of open) {
      if (!keys.has(key)) {
        boxes.push(box);
        open.delete(key);
      }
    }
    const rows = Math.min(band, height - row);
    for (const [a, b] of spans) {
      const key = `${a}:${b}`;
      const box = open.get(key);
      if (box) box[3] += rows;
      else open.set(key, [a, row, b - a, rows]);
    }
  }
  boxes.push(...open.values());
  return boxes;
}

function intersect(a: Spans, b: Spans): Spans {
  const out: Spans = [];
  for (const [a1, a2] of a) {
    for (const [b1, b2] of b) {
      const from = Math.max(a1, b1);
      const to = Math.min(a2, b2);
      if (to > from) out.push([from, to]);
    }
  }
  return out;
}

/**
 * The boxes painted for these items in a window of `width` × `height`, with the message boxes
 * and the label where layout put them.
 */
export function paintedBoxes(items: readonly GuideItem[], width: number, height: number, placed: readonly Placed[]): Box[] {
  const rows: Rows = new Map();
  for (const item of items) {
    const x = item.x * width;
    const y = item.y * height;
    const ex = (item.endX ?? item.x) * width;
    const ey = (item.endY ?? item.y) * height;
    switch (item.kind) {
      case 'POINTER':
        pointer(rows, x, y);
        break;
      case 'HALO':
      case 'VISUAL_CLICK': {
        const radius = item.kind === 'HALO' ? HALO_RADIUS : CLICK_RADIUS;
        ring(rows, x, y, radius - RING_WIDTH / 2, radius + RING_WIDTH / 2);
        break;
      }
      case 'ARROW':
        arrow(rows, x, y, ex, ey);
        break;
      case 'RECTANGLE': {
        const left = Math.min(x, ex);
        const top = Math.min(y, ey);
        const right = Math.max(x, ex);
        const bottom = Math.max(y, ey);
        // A rectangle of no width or height is not drawn at all.
        if (right > left && bottom > top) {
          const h = RING_WIDTH / 2;
          roundedRect(rows, left - h, top - h, right + h, bottom + h, RECT_RADIUS + h, RING_WIDTH);
        }
        break;
      }
      default:
        break;
    }
  }
  for (const p of placed) roundedRect(rows, p.left, p.top, p.left + p.width, p.top + p.height, p.radius);
  for (let band = 1; ; band *= 2) {
    const boxes = boxesOf(rows, band, Math.floor(width), Math.floor(height));
    if (boxes.length <= MAX_PAINTED_BOXES || band >= height) return boxes;
  }
}
