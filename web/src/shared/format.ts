// French number, size, date and time forms. Written by hand rather than through
// Intl so that the output is the same in every engine: decimal comma, narrow
// no-break space (U+202F) between groups of thousands, and an ordinary space between a
// number and its unit ("16 Go", "44,6 %"); the views keep that pair on one line (see
// `shared/unbroken.tsx`).

const GROUP = String.fromCodePoint(0x202f);
const GIB = 1_073_741_824;
/**
 * The widest count or size the core sends is an unsigned 64-bit field: a number at or beyond
 * 2^64 was never measured, and is shown as absent rather than in exponent form.
 */
const BEYOND_ANY_SIZE = 2 ** 64;

function groupDigits(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, GROUP);
}

/** Rounds to `decimals` places, halves away from zero. */
function roundAway(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  // The epsilon absorbs binary representation error (1.25 stored as 1.2499999…).
  return (Math.sign(value) * Math.round(Math.abs(value) * factor + 1e-9)) / factor;
}

/**
 * A number in French form with at most `maxDecimals` decimals and no trailing zero, or null
 * when it is not finite or beyond any size (see `BEYOND_ANY_SIZE`).
 */
export function formatNumber(value: number, maxDecimals = 0): string | null {
  if (!Number.isFinite(value) || Math.abs(value) >= BEYOND_ANY_SIZE) return null;
  const rounded = roundAway(value, maxDecimals);
  const negative = rounded < 0;
  const [whole, fraction = ''] = Math.abs(rounded).toFixed(maxDecimals).split('.');
  const trimmed = fraction.replace(/0+$/, '');
  const text = groupDigits(whole) + (trimmed ? `,${trimmed}` : '');
  return negative && text !== '0' ? `-${text}` : text;
}

/** A byte count in gigabytes: "1 Go", "1,5 Go", "0 Go"; null for a count that cannot be one. */
export function formatGigabytes(bytes: number): string | null {
  if (!(bytes >= 0 && bytes < BEYOND_ANY_SIZE)) return null;
  return `${formatNumber(bytes / GIB, 1)} Go`;
}

/** A count and its noun, singular for 0 and 1 as French has it: "1 minute", "2 minutes"; null as `formatNumber`. */
export function countOf(count: number, singular: string, plural = `${singular}s`): string | null {
  const number = formatNumber(count);
  return number === null ? null : `${number} ${Math.abs(count) < 2 ? singular : plural}`;
}

/**
 * A share in percent in French form with up to three decimals (without the sign), or null when
 * it is not a share: not a number, or outside 0 to 100.
 */
export function formatPercent(value: number | null | undefined): string | null {
  return typeof value === 'number' && value >= 0 && value <= 100 ? formatNumber(value, 3) : null;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** The earliest and latest years a date is shown with: the forms write four-digit years. */
const FIRST_YEAR = 1000;
const LAST_YEAR = 9999;

/**
 * A time the page can show: a finite number of milliseconds, a date text or a date, whose local
 * year has four digits. Anything else (a value of the wrong type, an unreadable text, a date
 * thousands of years away) is no time at all.
 */
export function readableDate(value: unknown): Date | null {
  let date: Date;
  if (value instanceof Date) date = value;
  else if (typeof value === 'number' && Number.isFinite(value)) date = new Date(value);
  else if (typeof value === 'string' && value.trim() !== '') date = new Date(value);
  else return null;
  const year = date.getFullYear();
  return Number.isNaN(date.getTime()) || year < FIRST_YEAR || year > LAST_YEAR ? null : date;
}

/**
 * The text of a time, or null when there is none to show. A back-end text that is not a date
 * at all is shown as received; a number or date that cannot be shown is absent.
 */
function shown(value: unknown, write: (date: Date) => string): string | null {
  const date = readableDate(value);
  if (date) return write(date);
  if (typeof value === 'string' && value.trim() !== '' && Number.isNaN(new Date(value).getTime())) return value;
  return null;
}

function dayMonthYear(date: Date): string {
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()}`;
}

function hoursMinutesSeconds(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** Day/month/four-digit year in local time, or null when there is no date to show. */
export function formatDate(value: unknown): string | null {
  return shown(value, dayMonthYear);
}

/** Hours:minutes:seconds in local time, or null when there is no time to show. */
export function formatTime(value: unknown): string | null {
  return shown(value, hoursMinutesSeconds);
}

/** A date followed by its time: "05/03/2025 14:07:09", or null when there is none to show. */
export function formatDateTime(value: unknown): string | null {
  return shown(value, (date) => `${dayMonthYear(date)} ${hoursMinutesSeconds(date)}`);
}

