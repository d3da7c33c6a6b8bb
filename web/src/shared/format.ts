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

function toDate(value: number | string | Date): Date | null {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** Day/month/four-digit year in local time. */
export function formatDate(value: number | string | Date): string {
  const date = toDate(value);
  if (!date) return typeof value === 'string' ? value : '—';
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()}`;
}

/** Hours:minutes:seconds in local time. */
export function formatTime(value: number | string | Date): string {
  const date = toDate(value);
  if (!date) return typeof value === 'string' ? value : '—';
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** A date followed by its time: "05/03/2025 14:07:09". Unreadable texts are shown as received. */
export function formatDateTime(value: number | string | Date): string {
  const date = toDate(value);
  if (!date) return typeof value === 'string' ? value : '—';
  return `${formatDate(date)} ${formatTime(date)}`;
}
