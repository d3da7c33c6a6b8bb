// The overlay page checks every guide frame again before drawing it: the core has
// already judged it, but the page draws only what it can vouch for itself. A frame
// that fails any rule is not drawn at all, and a frame that passes is copied field by
// field, so nothing the page did not read ever reaches the drawing.

import type { GuideFrame, GuideItem, GuideItemKind } from '../shared/records';
import { isObject } from '../shared/read';

export const GUIDE_ITEM_KINDS: readonly GuideItemKind[] = [
  'POINTER',
  'HALO',
  'ARROW',
  'RECTANGLE',
  'VISUAL_CLICK',
  'MESSAGE',
  'STEP',
];

/** How far ahead of now a frame may expire. */
export const FRAME_LOOKAHEAD_MS = 5_000;
export const MAX_FRAME_ITEMS = 64;
const MAX_ID_LENGTH = 128;
const MAX_TEXT_LENGTH = 500;

function isWhole(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

/** A text of 1 to 128 UTF-16 code units. */
function isId(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= MAX_ID_LENGTH;
}

function isFraction(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 1;
}

/** One item, or null when it breaks a rule. */
export function readGuideItem(value: unknown): GuideItem | null {
  if (!isObject(value)) return null;
  const { id, kind, x, y, endX, endY, text, step } = value;
  if (!isId(id)) return null;
  if (typeof kind !== 'string' || !(GUIDE_ITEM_KINDS as readonly string[]).includes(kind)) return null;
  if (!isFraction(x) || !isFraction(y)) return null;
  // null stands for an absent end point; anything else present must be a fraction.
  if (endX !== undefined && endX !== null && !isFraction(endX)) return null;
  if (endY !== undefined && endY !== null && !isFraction(endY)) return null;
  // For the text and the step only a missing key is absent: null is refused.
  if (text !== undefined && !(typeof text === 'string' && text.length <= MAX_TEXT_LENGTH)) return null;
  if (step !== undefined && !(isWhole(step) && step >= 1 && step <= 99)) return null;
  const item: GuideItem = { id, kind: kind as GuideItemKind, x, y };
  if (typeof endX === 'number') item.endX = endX;
  if (typeof endY === 'number') item.endY = endY;
  if (typeof text === 'string') item.text = text;
  if (typeof step === 'number') item.step = step;
  return item;
}

/**
 * The frame to draw, judged at `nowMs`, or null when the value is not a frame that
 * may be shown now: guide mode, recorded consent, identifiers of 1 to 128 characters,
 * an expiry later than now and at most five seconds ahead, at most 64 valid items.
 */
export function readGuideFrame(value: unknown, nowMs: number): GuideFrame | null {
  if (!isObject(value)) return null;
  const { sessionId, grantId, monitorId, mode, consentRecorded, sequence, expiresAtMs, items } = value;
  if (mode !== 'GUIDE' || consentRecorded !== true) return null;
  if (!isId(sessionId) || !isId(grantId) || !isId(monitorId)) return null;
  if (!isWhole(sequence) || !isWhole(expiresAtMs)) return null;
  if (!(nowMs < expiresAtMs && expiresAtMs <= nowMs + FRAME_LOOKAHEAD_MS)) return null;
  if (!Array.isArray(items) || items.length > MAX_FRAME_ITEMS) return null;
  const read: GuideItem[] = [];
  for (const entry of items) {
    const item = readGuideItem(entry);
    if (!item) return null;
    read.push(item);
  }
  return { sessionId, grantId, monitorId, mode, consentRecorded, sequence, expiresAtMs, items: read };
}
