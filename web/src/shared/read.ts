// Guards for values the page did not produce. The core validates its own records,
// but much of the account profile and the `kadrel_api` replies come from the back end
// as it sent them: a list may be missing, an entry may not be an object, a text may be
// a number. These helpers turn such values into something every view can draw, so a
// malformed reply shows as empty instead of breaking the page.

export type Obj = Record<string, unknown>;

export function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The object entries of a list; anything that is not a list reads as empty. */
export function objectsOf<T extends object = Obj>(value: unknown): T[] {
  return Array.isArray(value) ? (value.filter(isObject) as T[]) : [];
}

/** The text entries of a list; anything that is not a list reads as empty. */
export function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

/** A value drawn as text: texts as they are, finite numbers in digits, anything else empty. */
export function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

/** A finite number, or null. */
export function numberOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/**
 * A whole number as the core counts them (a version, an HTTP status): an integer from 0 up to
 * the largest a double holds exactly, or null. Anything larger was never sent as such.
 */
export function wholeNumberOf(value: unknown): number | null {
  return Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : null;
}

/** A text that is set and not empty once trimmed, else null. */
export function nonEmpty(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

// The JSON text of each value compared, written once: state values are never changed once
// made, and an unchanged poll compares the same two values every time (see `rereading`).
const texts = new WeakMap<object, string | undefined>();

function jsonTextOf(value: unknown): string | undefined {
  if (typeof value !== 'object' || value === null) return JSON.stringify(value);
  if (!texts.has(value)) texts.set(value, JSON.stringify(value));
  return texts.get(value);
}

/**
 * A state update that keeps the previous value when the new one holds the same data, so a poll
 * whose reply changed nothing renders nothing. Core replies are plain JSON, so their text is the
 * comparison.
 */
export function unlessSame<T>(next: T): (previous: T | null) => T {
  return (previous) =>
    previous !== null && (previous === next || jsonTextOf(previous) === jsonTextOf(next)) ? previous : next;
}

/**
 * A reader that gives its last result again when handed the very object it read last. The
 * shell's bridge hands an unchanged answer to a poll over as the same object it gave before, so
 * an unchanged poll builds nothing, and `unlessSame` keeps the state without comparing texts.
 */
export function rereading<T>(reader: (reply: unknown) => T): (reply: unknown) => T {
  let last: { reply: object; read: T } | null = null;
  return (reply) => {
    if (last !== null && last.reply === reply) return last.read;
    const read = reader(reply);
    last = typeof reply === 'object' && reply !== null ? { reply, read } : null;
    return read;
  };
}
