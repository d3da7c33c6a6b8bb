import { describe, expect, it } from 'vitest';
import { countOf, formatDate, formatDateTime, formatGigabytes, formatPercent, formatTime } from './format';
import { errorText, firstWord } from './text';
import { nonEmpty, objectsOf, textOf, textsOf } from './read';

const G = 1_073_741_824;

describe('formatGigabytes', () => {
  it.each([
    [G, '1\u00a0Go'],
    [1_610_612_736, '1,5\u00a0Go'],
    [0, '0\u00a0Go'],
    [1.25 * G, '1,3\u00a0Go'],
    [0.04 * G, '0\u00a0Go'],
    [0.05 * G, '0,1\u00a0Go'],
    [1999.96 * G, '2\u202f000\u00a0Go'],
    [12345.6 * G, '12\u202f345,6\u00a0Go'],
  ])('%d bytes read %j', (bytes, text) => {
    expect(formatGigabytes(bytes)).toBe(text);
  });
});

describe('countOf', () => {
  it.each([
    [0, 'minute', '0\u00a0minute'],
    [1, 'minute', '1\u00a0minute'],
    [2, 'minute', '2\u00a0minutes'],
    [59, 'minute', '59\u00a0minutes'],
    [1200, 'volume', '1\u202f200\u00a0volumes'],
  ])('%d %s reads %j', (count, noun, text) => {
    expect(countOf(count, noun)).toBe(text);
  });
});

describe('formatPercent', () => {
  it.each([
    [8, '8'],
    [1.6, '1,6'],
    [12.3456, '12,346'],
    [null, '—'],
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
