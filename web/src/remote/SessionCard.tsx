import { CircleUserRound, Clock, ExternalLink, EyeOff, ShieldCheck, Square } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { isInsideApp, listenWhileMounted } from '../shared/bridge';
import { outside } from '../shared/outside';
import { isObject, numberOf } from '../shared/read';
import { useKeepFocus } from '../shared/useKeepFocus';
import type { RemoteRuntimeSnapshot } from '../shared/records';
import { ActionButton } from './ActionButton';
import { ConfirmDialog } from './ConfirmDialog';
import {
  APPOINTMENT_ELSEWHERE,
  UNAVAILABLE_STATUS_TITLE,
  formatAppointment,
  formatPrice,
  isFinalStatus,
  screenViewGranted,
  serviceLabel,
  shownDuration,
  statusLabel,
} from './sessionFormats';
import { liveElapsedSeconds } from './liveElapsedSeconds';
import { unbroken } from '../shared/unbroken';

export interface SessionCardProps {
  runtime: RemoteRuntimeSnapshot;
  pending: boolean;
  onConsent(yes: boolean): void;
  onPause(paused: boolean): void;
  onStop(): Promise<boolean>;
  onOpenPortal(): void;
  /**
   * The failure of the user's last action, shown where the user acted: in the confirmation
   * dialog while it is open, else next to the card's actions. `count` tells each failure apart.
   */
  failure?: { text: string; count: number } | null;
}

export const PAUSE_HINT = 'Disponible avec le transport écran autorisé';
export const CONSENT_HINT = 'Disponible lorsque la liaison serveur est rétablie';

/** A failure line, announced and brought into view when it appears. */
function ActionFailure({ text }: { text: string }) {
  const line = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    line.current?.scrollIntoView?.({ block: 'nearest' });
  }, []);
  return (
    <p ref={line} role="alert" className="action-error">
      {unbroken(text)}
    </p>
  );
}

function paragraph(status: unknown, stopped: boolean, final: boolean, active: boolean, connected: boolean): string {
  if (status === 'WAITING_CONSENT')
    return 'Votre technicien souhaite vous assister sur cet ordinateur. Acceptez ou refusez cette demande dans Mon Tuvik.';
  if (status === 'AUTHORIZED') return 'Votre accord a été reçu par Tuvik. La session autorisée est en préparation.';
  if (stopped)
    return 'La capture est coupée et ne redémarrera pas pour cette session. La clôture côté Tuvik doit encore être confirmée dans Mon Tuvik.';
  if (final) return 'Retrouvez votre compte rendu dans Mon Tuvik lorsqu’il sera publié.';
  if (active && !connected) return 'La capture est suspendue pendant la coupure. Vérifiez votre connexion.';
  if (active) return 'Vous gardez le contrôle de l’accès à cet ordinateur.';
  return 'Votre demande est en attente du démarrage par Tuvik.';
}

/** The current session as the core's snapshot describes it, with the user's answers. */
export function SessionCard({ runtime, pending, onConsent, onPause, onStop, onOpenPortal, failure = null }: SessionCardProps) {
  const [confirming, setConfirming] = useState(false);
  // The failures counted when the dialog opened: the dialog shows only those of its own action.
  const [failuresBeforeDialog, setFailuresBeforeDialog] = useState(0);
  // Fields beyond the core's record are read only when they have the expected type.
  const session = (runtime.session ?? {}) as unknown as Record<string, unknown>;
  const status = session.status;
  const active = status === 'ACTIVE';
  const final = isFinalStatus(status);
  const connected = runtime.serverConnected === true;
  const paused = runtime.capturePaused === true;
  const stopped = runtime.locallyStopped === true;
  const sharing =
    active && connected && runtime.transportEnabled === true && screenViewGranted(session.capabilities) && !paused && !stopped;
  const elapsed = liveElapsedSeconds(session);
  const pauseAvailable = sharing || paused;
  const hintId = useId();
  const consentHintId = useId();
  const titleId = useId();
  const keepFocus = useKeepFocus(pending);
  const card = useRef<HTMLElement>(null);
  const waiting = status === 'WAITING_CONSENT';
  const sessionId = typeof session.id === 'string' ? session.id : '';
  const [called, setCalled] = useState(0);

  // The core sends "kadrel:navigate" with "Assistance" when the user opens the consent
  // notice, also while this page is already shown: each call brings the card back.
  useEffect(() => {
    if (!isInsideApp()) return undefined;
    return listenWhileMounted('kadrel:navigate', (section) => {
      if (section === 'Assistance') setCalled((n) => n + 1);
    });
  }, []);

  // A waiting consent is the one thing on the page that needs the user: it is scrolled
  // into view and takes the focus, once per session and once per call from the core.
  useEffect(() => {
    const element = card.current;
    if (!waiting || !element) return;
    element.scrollIntoView?.({ block: 'start' });
    element.focus({ preventScroll: true });
  }, [waiting, sessionId, called]);

  const title = stopped
    ? 'L’assistance est arrêtée sur cet ordinateur'
    : active && !connected
      ? 'Connexion interrompue'
      : (statusLabel(status) ?? UNAVAILABLE_STATUS_TITLE);
  const technician = outside(typeof session.technicianName === 'string' ? session.technicianName : null);
  const appointment =
    session.immediate === true
      ? 'Assistance immédiate'
      : typeof session.appointmentAt === 'string'
        ? formatAppointment(session.appointmentAt)
        : APPOINTMENT_ELSEWHERE;
  const billing = isObject(session.billing) ? session.billing : null;
  const planName = billing ? outside(typeof billing.planName === 'string' ? billing.planName : null) : null;
  const elapsedGiven = numberOf(session.elapsedSeconds) !== null;

  const confirmStop = async () => {
    if (await onStop()) setConfirming(false);
  };

  return (
    <article
      ref={card}
      className={active ? 'session-card is-active' : 'session-card'}
      aria-labelledby={titleId}
      tabIndex={waiting ? -1 : undefined}
    >
      <div className="section-heading">
        <span className="eyebrow">VOTRE ASSISTANCE</span>
        <ShieldCheck size={23} aria-hidden="true" />
      </div>
      <h2 id={titleId}>{title}</h2>
      <div className="technician-person">
        <span className="person-icon">
          <CircleUserRound size={22} aria-hidden="true" />
        </span>
        <div>
          <small>Technicien Tuvik</small>
          <strong>{technician ?? 'En cours d’attribution'}</strong>
        </div>
      </div>
      <p>{paragraph(status, stopped, final, active, connected)}</p>
      <dl className="session-facts">
        <div>
          <dt>Prestation</dt>
          <dd>{serviceLabel(session.service)}</dd>
        </div>
        <div>
          <dt>Rendez-vous</dt>
          <dd>{appointment}</dd>
        </div>
      </dl>
      {active || final ? (
        <div className="session-totals">
          <div>
            <span className="caption">
              <Clock size={16} aria-hidden="true" />
              {final ? 'Durée finale' : 'Durée affichée'}
            </span>
            <strong>{shownDuration(elapsed) ?? '—'}</strong>
            <small>{final && elapsedGiven ? 'Durée fournie par Tuvik' : 'La durée officielle est conservée par Tuvik.'}</small>
          </div>
          <div>
            <span className="caption">{final ? 'Montant final' : 'Estimation actuelle'}</span>
            <strong>{formatPrice(billing ? (final ? billing.finalCents : billing.estimatedCents) : undefined)}</strong>
            <small>{planName ?? 'Le tarif est confirmé par Tuvik.'}</small>
          </div>
        </div>
      ) : null}
      {active ? (
        <div className="sharing-status">
          <strong>
            {sharing
              ? 'Écran partagé'
              : stopped
                ? 'Capture arrêtée'
                : paused
                  ? 'Capture temporairement masquée'
                  : 'Le partage distant n’est pas encore disponible'}
          </strong>
          <span>{sharing ? 'Partage limité aux autorisations reçues.' : 'Aucun contrôle à distance n’est annoncé comme actif.'}</span>
        </div>
      ) : null}
      {status === 'WAITING_CONSENT' ? (
        <p>
          {unbroken(
            'Autoriser cette assistance prépare une session en lecture seule. Le partage distant reste indisponible dans cette version ; Guide, clavier, souris et fichiers sont désactivés.',
          )}
        </p>
      ) : null}
      <div className="actions">
        {waiting ? (
          <>
            <ActionButton
              className="button"
              pending={pending}
              reason={connected ? null : { id: consentHintId, text: CONSENT_HINT }}
              keep={keepFocus}
              onAct={() => onConsent(true)}
            >
              Autoriser cette assistance
            </ActionButton>
            <ActionButton className="button secondary" pending={pending} keep={keepFocus} onAct={() => onConsent(false)}>
              Refuser
            </ActionButton>
          </>
        ) : null}
        {active && !stopped ? (
          <>
            <ActionButton
              className="button secondary"
              pending={pending}
              reason={pauseAvailable ? null : { id: hintId, text: PAUSE_HINT }}
              keep={keepFocus}
              onAct={() => onPause(!paused)}
            >
              <EyeOff size={17} aria-hidden="true" />
              {paused ? 'Reprendre le partage' : 'Masquer temporairement mon écran'}
            </ActionButton>
            <ActionButton
              className="button quiet-danger"
              pending={pending}
              keep={keepFocus}
              onAct={() => {
                setFailuresBeforeDialog(failure?.count ?? 0);
                setConfirming(true);
              }}
            >
              <Square size={15} aria-hidden="true" />
              Arrêter l’assistance
            </ActionButton>
          </>
        ) : null}
        {final || stopped ? (
          <button type="button" className="button" onClick={onOpenPortal}>
            <ExternalLink size={17} aria-hidden="true" />
            Ouvrir Mon Tuvik
          </button>
        ) : null}
      </div>
      {failure && !confirming && !pending ? <ActionFailure key={failure.count} text={failure.text} /> : null}
      {waiting && !connected ? (
        <small id={consentHintId} className="action-hint">
          {CONSENT_HINT}
        </small>
      ) : null}
      {active && !stopped && !pauseAvailable ? (
        <small id={hintId} className="action-hint">
          {PAUSE_HINT}
        </small>
      ) : null}
      <ConfirmDialog
        open={confirming}
        title="Arrêter l’assistance ?"
        text="L’accès à cet ordinateur et la capture seront immédiatement coupés. La clôture serveur restera à confirmer dans Mon Tuvik."
        busy={pending}
        error={failure && failure.count > failuresBeforeDialog ? unbroken(failure.text) : null}
        onClose={() => setConfirming(false)}
        onConfirm={() => void confirmStop()}
      />
    </article>
  );
}
