import { describe, expect, it } from 'vitest';
import { countOf, formatDate, formatDateTime, formatGigabytes, formatPercent, formatTime } from './format';
import { errorText, firstWord } from './text';
import { nonEmpty, objectsOf, textOf, textsOf } from './read';

const G = 1_073_741_824;

describe('formatGigabytes', () => {
  it.each([
    [G, '1 Go'],
    [1_610_612_736, '1,5 Go'],
    [0, '0 Go'],
    [1.25 * G, '1,3 Go'],
    [0.04 * G, '0 Go'],
    [0.05 * G, '0,1 Go'],
    [1999.96 * G, '2\u202f000 Go'],
    [12345.6 * G, '12\u202f345,6 Go'],
    // The largest count below 2^64 that a double holds is the largest size there is.
    [2 ** 64 - 2048, '17\u202f179\u202f869\u202f184 Go'],
    [2 ** 64, null],
    [1e308, null],
    [-1, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
  ])('%d bytes read %j', (bytes, text) => {
    expect(formatGigabytes(bytes)).toBe(text);
  });
});

describe('countOf', () => {
  it.each([
    [0, 'minute', '0 minute'],
    [1, 'minute', '1 minute'],
    [2, 'minute', '2 minutes'],
    [59, 'minute', '59 minutes'],
    [1200, 'volume', '1\u202f200 volumes'],
    [1e308, 'volume', null],
  ])('%d %s reads %j', (count, noun, text) => {
    expect(countOf(count, noun)).toBe(text);
  });
});

describe('formatPercent', () => {
  it.each([
    [8, '8'],
    [1.6, '1,6'],
    [12.3456, '12,346'],
    [null, null],
    [-0.5, null],
    [100.5, null],
    [1e308, null],
  ])('%j reads %j', (value, text) => {
    expect(formatPercent(value)).toBe(text);
  });
});

describe('dates', () => {
  const at = new Date(2025, 2, 5, 14, 7, 9).getTime();
  it('writes day/month/year and hours:minutes:seconds in local time', () => {
    expect(formatDate(at)).toBe('05/03/2025');
    expect(formatTime(at)).toBe('14:07:09');
    expect(formatDateTime(at)).toBe('05/03/2025 14:07:09');
  });
  it('shows an unreadable back-end date text as received', () => {
    expect(formatDateTime('bientôt')).toBe('bientôt');
  });

  // The forms write four-digit years: a time outside them, or a value that is no time at
  // all, is absent rather than "01/01/1970" or "20/04/-271821".
  it.each([
    ['the first millisecond of year 1000', new Date(1000, 0, 1).getTime(), '01/01/1000 00:00:00'],
    ['the last second of year 9999', new Date(9999, 11, 31, 23, 59, 59).getTime(), '31/12/9999 23:59:59'],
    ['a time in year 999', new Date(1000, 0, 1).getTime() - 1, null],
    ['a time in year 10000', new Date(10000, 0, 1).getTime(), null],
    ['the latest time a date can hold', 8.64e15, null],
    ['the earliest', -8.64e15, null],
    ['beyond any date', 1e16, null],
    ['a far text date', '+275760-09-13T00:00:00.000Z', null],
    ['no value', null, null],
    ['a value of the wrong type', { at: 1 }, null],
    ['an empty text', '', null],
    ['not a number', Number.NaN, null],
  ])('%s reads %j', (_case, value, text) => {
    expect(formatDateTime(value)).toBe(text);
    expect(formatDate(value) === null).toBe(text === null);
    expect(formatTime(value) === null).toBe(text === null);
  });
});

describe('text helpers', () => {
  it.each([
    ['Connexion indisponible.', 'Connexion indisponible.'],
    [new Error('Lien Tuvik incorrect.'), 'Lien Tuvik incorrect.'],
    [{ message: 'Refus.' }, 'Refus.'],
    [{ code: 3 }, 'Cette action n’a pas abouti.'],
    [undefined, 'Cette action n’a pas abouti.'],
    ['', 'Cette action n’a pas abouti.'],
  ])('errorText(%j) is one sentence', (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });

  it.each([
    ['  Camille Martin  ', 'Camille'],
    ['Léa', 'Léa'],
    ['   ', '   '],
  ])('firstWord(%j) is %j', (name, word) => {
    expect(firstWord(name)).toBe(word);
  });

  it('reads malformed lists and texts as empty', () => {
    expect(objectsOf(undefined)).toEqual([]);
    expect(objectsOf({ a: 1 })).toEqual([]);
    expect(objectsOf([{ a: 1 }, null, 'x', [1]])).toEqual([{ a: 1 }]);
    expect(textsOf(['a', 2, null])).toEqual(['a']);
    expect(textOf({ html: '<b>' })).toBe('');
    expect(textOf(2024)).toBe('2024');
    expect(nonEmpty('  ')).toBeNull();
  });
});
