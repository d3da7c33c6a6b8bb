// Labels, formats and the displayed-duration rule of a remote-assistance session,
// shared by the user's session view and the technician console.

import { readableDate } from '../shared/format';
import { isObject, numberOf } from '../shared/read';

export const sessionStatusLabels: Readonly<Record<string, string>> = Object.freeze({
  REQUESTED: 'Demande reçue',
  ASSIGNED: 'Votre technicien est attribué',
  WAITING_CONSENT: 'Votre autorisation est nécessaire',
  AUTHORIZED: 'Préparation de la session',
  ACTIVE: 'Assistance Tuvik en cours',
  ENDED: 'Assistance terminée',
  DECLINED: 'Assistance refusée',
  REVOKED: 'Accès révoqué',
  EXPIRED: 'La demande a expiré',
});

export const UNAVAILABLE_STATUS_TITLE = 'État de l’assistance indisponible';

/** The label of a status, or null for a status outside the table. */
export function statusLabel(status: unknown): string | null {
  return typeof status === 'string' && Object.prototype.hasOwnProperty.call(sessionStatusLabels, status)
    ? sessionStatusLabels[status]
    : null;
}

export const finalStatuses: readonly string[] = Object.freeze(['ENDED', 'DECLINED', 'REVOKED', 'EXPIRED']);

/** True for a session that is over. */
export function isFinalStatus(status: unknown): boolean {
  return typeof status === 'string' && finalStatuses.includes(status);
}

export const UNCONFIRMED_SERVICE = 'Prestation à confirmer dans Mon Tuvik';

export function serviceLabel(service: unknown): string {
  if (service === 'LESSON') return 'Cours à distance';
  if (service === 'TROUBLESHOOTING') return 'Dépannage à distance';
  return UNCONFIRMED_SERVICE;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/**
 * Seconds as HH:MM:SS; hours are not capped and are written in decimal digits. Null past the
 * exact integers (more than 2^53 − 1 seconds), where the seconds and the hours would be
 * guesses (and the hours written in exponent form).
 */
export function formatDuration(seconds: number): string | null {
  const total = Math.max(0, Math.trunc(Number.isFinite(seconds) ? seconds : 0));
  if (!Number.isSafeInteger(total)) return null;
  const rest = total % 3600;
  // Exact: the quotient of an exact multiple of 3600.
  const hours = (total - rest) / 3600;
  return `${two(hours)}:${two(Math.floor(rest / 60))}:${two(rest % 60)}`;
}

/**
 * A duration as the views show it, or null when there is none: not a number, not finite,
 * negative, or past the exact integers.
 */
export function shownDuration(seconds: unknown): string | null {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return null;
  return formatDuration(seconds);
}

export const PRICE_PENDING = 'En attente du tarif Tuvik';
const euros = new Intl.NumberFormat('fr-FR', { style: 'currency', currency: 'EUR' });

/** Cents as a price in euros, in French form. */
export function formatPrice(cents: unknown): string {
  if (typeof cents !== 'number' || !Number.isFinite(cents) || cents < 0) return PRICE_PENDING;
  return euros.format(cents / 100);
}

export const APPOINTMENT_ELSEWHERE = 'À retrouver dans Mon Tuvik';
const appointment = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'medium', timeStyle: 'short' });

/** A date-time text as milliseconds, or null when it does not parse or lies outside four-digit years. */
export function parseDate(text: unknown): number | null {
  return typeof text === 'string' ? (readableDate(text)?.getTime() ?? null) : null;
}

/** A date-time text as the French medium date and short time, in local time. */
export function formatAppointment(text: unknown): string {
  const ms = parseDate(text);
  return ms === null ? APPOINTMENT_ELSEWHERE : appointment.format(new Date(ms));
}

/** The parts of a session record that the duration rule reads. */
export interface TimedSession {
  status?: unknown;
  startedAt?: unknown;
  endedAt?: unknown;
  elapsedSeconds?: unknown;
}

/** The displayed duration in seconds, or null when there is none to show. */
export function elapsedSeconds(session: TimedSession | null | undefined, nowMs: number): number | null {
  if (!session) return null;
  if (session.status === 'ACTIVE') {
    const started = parseDate(session.startedAt);
    return started === null ? null : Math.max(0, (nowMs - started) / 1000);
  }
  if (session.elapsedSeconds !== undefined && session.elapsedSeconds !== null) {
    const given = numberOf(session.elapsedSeconds);
    return given !== null && given >= 0 ? given : null;
  }
  const started = parseDate(session.startedAt);
  const ended = parseDate(session.endedAt);
  if (started === null || ended === null) return null;
  const seconds = (ended - started) / 1000;
  return Number.isFinite(seconds) && seconds >= 0 ? seconds : null;
}

export interface Capability {
  key: string;
  implemented: boolean;
  enabled: boolean;
  authorized: boolean;
}

/** True when the "SCREEN_VIEW" entry of a capability list is implemented, enabled and authorised. */
export function screenViewGranted(capabilities: unknown): boolean {
  if (!Array.isArray(capabilities)) return false;
  const entry = capabilities.find((c) => isObject(c) && c.key === 'SCREEN_VIEW');
  return isObject(entry) && entry.implemented === true && entry.enabled === true && entry.authorized === true;
}
