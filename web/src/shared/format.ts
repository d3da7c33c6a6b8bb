// French number, size, date and time forms. Written by hand rather than through
// Intl so that the output is the same in every engine: decimal comma, narrow
// no-break space (U+202F) between groups of thousands, and a no-break space (U+00A0)
// between a number and its unit or percent sign, so that neither is left alone at the
// start of a line.

const GROUP = '\u202f';
/** Between a number and its unit ("16 Go", "3 h") or the percent sign ("44,6 %"). */
export const UNIT_SPACE = '\u00a0';
const GIB = 1_073_741_824;

function groupDigits(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, GROUP);
}

/** Rounds to `decimals` places, halves away from zero. */
function roundAway(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  // The epsilon absorbs binary representation error (1.25 stored as 1.2499999…).
  return (Math.sign(value) * Math.round(Math.abs(value) * factor + 1e-9)) / factor;
}

/** A number in French form with at most `maxDecimals` decimals and no trailing zero. */
export function formatNumber(value: number, maxDecimals = 0): string {
  if (!Number.isFinite(value)) return '—';
  const rounded = roundAway(value, maxDecimals);
  const negative = rounded < 0;
  const [whole, fraction = ''] = Math.abs(rounded).toFixed(maxDecimals).split('.');
  const trimmed = fraction.replace(/0+$/, '');
  const text = groupDigits(whole) + (trimmed ? `,${trimmed}` : '');
  return negative && text !== '0' ? `-${text}` : text;
}

/** A byte count in gigabytes: "1 Go", "1,5 Go", "0 Go". */
export function formatGigabytes(bytes: number): string {
  return `${formatNumber(bytes / GIB, 1)}${UNIT_SPACE}Go`;
}

/** A count and its noun, singular for 0 and 1 as French has it: "1 minute", "2 minutes". */
export function countOf(count: number, singular: string, plural = `${singular}s`): string {
  return `${formatNumber(count)}${UNIT_SPACE}${Math.abs(count) < 2 ? singular : plural}`;
}

/** A percentage value in French form with up to three decimals (without the sign). */
export function formatPercent(value: number | null | undefined): string {
  return typeof value === 'number' ? formatNumber(value, 3) : '—';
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

