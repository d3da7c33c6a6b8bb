import { describe, expect, it } from 'vitest';
import {
  elapsedSeconds,
  formatAppointment,
  formatDuration,
  formatPrice,
  screenViewGranted,
  serviceLabel,
  shownDuration,
} from './sessionFormats';

const NNBSP = '\u202f';

describe('session formats', () => {
  it.each([
    [0, '00:00:00'],
    [59.9, '00:00:59'],
    [61, '00:01:01'],
    [3_599, '00:59:59'],
    [3_600, '01:00:00'],
    [360_000, '100:00:00'],
    [-5, '00:00:00'],
    // Whole hours in decimal digits up to the last exact integer, none past it.
    [Number.MAX_SAFE_INTEGER, '2501999792983:36:31'],
    [Number.MAX_SAFE_INTEGER + 2, null],
    [1e300, null],
  ])('formatDuration(%s) is %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  // Hours are not capped; what is not a duration (not a number, not finite, negative) is none.
  it.each([
    [0, '00:00:00'],
    [359_999.9, '99:59:59'],
    [360_000, '100:00:00'],
    [8_641_797_534, '2400499:18:54'],
    [Number.MAX_SAFE_INTEGER, '2501999792983:36:31'],
    [1e300, null],
    [Number.MAX_VALUE, null],
    [-1, null],
    [Number.POSITIVE_INFINITY, null],
    [Number.NaN, null],
    ['60', null],
    [null, null],
  ])('shownDuration(%s) is %s', (seconds, text) => {
    expect(shownDuration(seconds)).toBe(text);
  });

  it.each([
    [0, `0,00${NNBSP}€`],
    [1234, `12,34${NNBSP}€`],
    [123456, `1${NNBSP}234,56${NNBSP}€`],
    [-1, 'En attente du tarif Tuvik'],
    [Number.NaN, 'En attente du tarif Tuvik'],
    [undefined, 'En attente du tarif Tuvik'],
    ['1234', 'En attente du tarif Tuvik'],
  ])('formatPrice(%s) is %s', (cents, text) => {
    // Engines differ on the space before the euro sign; the page shows what the
    // French locale gives, so compare with every space read as one kind.
    expect(formatPrice(cents).replace(/[\u00a0\u202f]/g, NNBSP)).toBe(text);
  });

  it('formatAppointment gives a French date and time, or the portal hint', () => {
    expect(formatAppointment('2026-03-05T14:07:00')).toMatch(/^5 mars 2026.*14:07$/);
    for (const bad of ['', 'demain', undefined, null, 12, '+275760-09-13T00:00:00.000Z', '0999-12-31T00:00:00'])
      expect(formatAppointment(bad)).toBe('À retrouver dans Mon Tuvik');
  });

  it.each([
    ['LESSON', 'Cours à distance'],
    ['TROUBLESHOOTING', 'Dépannage à distance'],
    ['lesson', 'Prestation à confirmer dans Mon Tuvik'],
    [undefined, 'Prestation à confirmer dans Mon Tuvik'],
  ])('serviceLabel(%s)', (service, text) => {
    expect(serviceLabel(service)).toBe(text);
  });

  const now = Date.parse('2026-03-05T12:00:00Z');
  it.each([
    ['no session', null, null],
    ['active, started 90 s ago', { status: 'ACTIVE', startedAt: '2026-03-05T11:58:30Z' }, 90],
    ['active, started in the future', { status: 'ACTIVE', startedAt: '2026-03-05T12:00:30Z' }, 0],
    ['active, no start', { status: 'ACTIVE', elapsedSeconds: 40 }, null],
    ['active, unreadable start', { status: 'ACTIVE', startedAt: 'hier' }, null],
    ['active, started before year 1000', { status: 'ACTIVE', startedAt: '0500-01-01T00:00:00Z' }, null],
    ['ended with a given duration', { status: 'ENDED', elapsedSeconds: 75, startedAt: '2026-03-05T11:00:00Z' }, 75],
    ['ended with a negative duration', { status: 'ENDED', elapsedSeconds: -1 }, null],
    ['ended from the dates', { status: 'ENDED', startedAt: '2026-03-05T11:00:00Z', endedAt: '2026-03-05T11:30:00Z' }, 1800],
    ['ended before it started', { status: 'ENDED', startedAt: '2026-03-05T11:30:00Z', endedAt: '2026-03-05T11:00:00Z' }, null],
    ['ended without an end date', { status: 'ENDED', startedAt: '2026-03-05T11:00:00Z', endedAt: '' }, null],
  ])('elapsedSeconds: %s', (_name, session, expected) => {
    expect(elapsedSeconds(session, now)).toBe(expected);
  });

  it('counts the screen as shared only with the three flags of SCREEN_VIEW', () => {
    const view = { key: 'SCREEN_VIEW', implemented: true, enabled: true, authorized: true };
    expect(screenViewGranted([{ key: 'CONTROL', implemented: true, enabled: true, authorized: true }, view])).toBe(true);
    expect(screenViewGranted([{ ...view, authorized: false }])).toBe(false);
    expect(screenViewGranted([{ ...view, enabled: 'true' }])).toBe(false);
    expect(screenViewGranted(undefined)).toBe(false);
  });
});
