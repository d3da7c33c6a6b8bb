// Where the message boxes of a frame go: each whole inside the window, clear of the guidance
// label and of the boxes placed before it (in the order of the items), as near as it can be to
// its item's point. A box that finds no room at its size is tried again smaller (the overlay
// steps its type down), and as a last resort cut to fewer lines with an ellipsis.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Space kept between a box and its neighbours. */
export const GAP = 6;

function overlaps(a: Rect, b: Rect): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

function inflate(r: Rect, by: number): Rect {
  return { left: r.left - by, top: r.top - by, width: r.width + 2 * by, height: r.height + 2 * by };
}

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}

/**
 * The nearest place for a box of `width` × `height` whose wished top-left corner is `anchor`,
 * inside a window of `room` and clear of every obstacle; null when there is none.
 */
export function placeBox(
  anchor: { left: number; top: number },
  width: number,
  height: number,
  room: { width: number; height: number },
  obstacles: readonly Rect[],
): Rect | null {
  if (width > room.width || height > room.height) return null;
  const fit = (left: number, top: number): Rect => ({
    left: clamp(left, 0, room.width - width),
    top: clamp(top, 0, room.height - height),
    width,
    height,
  });
  const candidates: Rect[] = [fit(anchor.left, anchor.top)];
  const around = obstacles.map((o) => inflate(o, GAP));
  for (const o of around) {
    candidates.push(
      fit(anchor.left, o.top - height),
      fit(anchor.left, o.top + o.height),
      fit(o.left - width, anchor.top),
      fit(o.left + o.width, anchor.top),
    );
  }
  // Corners of pairs of obstacles, for a box hemmed in on two sides.
  for (const a of around) {
    for (const b of around) {
      candidates.push(fit(a.left - width, b.top - height), fit(a.left + a.width, b.top - height));
      candidates.push(fit(a.left - width, b.top + b.height), fit(a.left + a.width, b.top + b.height));
    }
  }
  let best: Rect | null = null;
  let bestDistance = Infinity;
  for (const c of candidates) {
    if (obstacles.some((o) => overlaps(c, inflate(o, GAP - 0.5)))) continue;
    const distance = Math.abs(c.left - anchor.left) + Math.abs(c.top - anchor.top);
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}
