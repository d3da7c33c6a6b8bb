import {
  Folder,
  Highlighter,
  LockKeyhole,
  Monitor,
  MousePointer2,
  MousePointerClick,
  RefreshCw,
  type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ConfirmDialog } from '../remote/ConfirmDialog';
import {
  UNAVAILABLE_STATUS_TITLE,
  formatAppointment,
  formatPrice,
  isFinalStatus,
  serviceLabel,
  shownDuration,
  statusLabel,
} from '../remote/sessionFormats';
import { outside } from '../shared/outside';
import { liveElapsedSeconds } from '../remote/liveElapsedSeconds';
import '../remote/remote.css';
import type { SignalTransport } from '../video/signalling';
import {
  assistanceModes,
  isConsoleContextAuthorised,
  unavailableConsoleProvider,
  consoleContextModel,
  remoteStreamModel,
  type ConsoleProvider,
  type ConsoleSession,
  type InterventionNote,
} from './consoleModel';
import './technician.css';
import { unbroken } from '../shared/unbroken';

const END_FAILED = 'La fin d’assistance n’a pas été confirmée par Tuvik. Les commandes restent désactivées.';
const NOTE_FAILED = 'La note n’a pas été enregistrée. Votre brouillon est conservé.';

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** A text of the service or of the client, drawn apart from the console's own (see `outside`). */
function given(value: unknown): ReactNode {
  return typeof value === 'string' ? outside(value) : null;
}

export function BrandBlock() {
  return (
    <div className="brand">
      <img src="/tuvik-logo.png" width={42} height={42} alt="" />
      <div>
        <strong>
          Tuvik <span className="edition">Kadrel</span>
        </strong>
        <small>Assistance à distance</small>
      </div>
    </div>
  );
}

export function StatusBadge({ children, tone = 'neutral' }: { children: string; tone?: 'neutral' | 'success' | 'warning' }) {
  return (
    <span className={`status-badge ${tone}`}>
      <span className="dot" aria-hidden="true" />
      {children}
    </span>
  );
}

function Fact({ label, value, tabular = false }: { label: string; value: ReactNode; tabular?: boolean }) {
  return (
    <div>
      <dt>{label}</dt>
      <dd className={tabular ? 'tabular' : undefined}>{value}</dd>
    </div>
  );
}

function durationText(seconds: number | null): string {
  return shownDuration(seconds) ?? '—';
}

function appointmentText(session: ConsoleSession): string {
  if (session.immediate === true) return 'Assistance immédiate';
  return typeof session.appointmentAt === 'string' ? formatAppointment(session.appointmentAt) : '—';
}

export function InterventionStrip({ session, connected }: { session: ConsoleSession | null; connected: boolean }) {
  const elapsed = liveElapsedSeconds(session);
  return (
    <section className="intervention-strip" aria-label="Intervention">
      <div className="client">
        <span className="eyebrow">CLIENT</span>
        <h2>{given(session?.clientName) ?? 'Prêt à assister un client'}</h2>
        <p>{given(session?.deviceName) ?? 'Aucun appareil sélectionné'}</p>
      </div>
      <dl className="strip-facts">
        <Fact label="Prestation" value={session ? serviceLabel(session.service) : 'Aucune assistance sélectionnée'} />
        <Fact label="Rendez-vous" value={session ? appointmentText(session) : '—'} />
        <Fact label="Autorisation" value={session ? (text(session.consentedAt) ? 'Accord reçu' : 'En attente') : '—'} />
        <Fact label="Durée affichée" value={session ? durationText(elapsed) : '—'} tabular />
        <Fact label="Estimation Tuvik" value={session ? formatPrice(session.billing?.estimatedCents) : '—'} />
      </dl>
      {session ? (
        session.deviceOnline === true && connected ? (
          <StatusBadge tone="success">Appareil en ligne</StatusBadge>
        ) : (
          <StatusBadge>État à confirmer</StatusBadge>
        )
      ) : (
        <StatusBadge>En attente</StatusBadge>
      )}
    </section>
  );
}

function placeholder(session: ConsoleSession | null, connected: boolean, live: boolean, streamError: string | null) {
  const keeps = 'Le client garde le contrôle de son autorisation.';
  if (!session) return ['Prêt à assister un client', 'Les demandes autorisées apparaîtront ici après connexion à Tuvik ID.'];
  if (isFinalStatus(session.status)) return ['Assistance terminée', 'Le flux et les commandes de cette session sont coupés.'];
  if (!connected) return ['Reconnexion…', 'Les commandes restent désactivées pendant la coupure.'];
  if (session.status === 'WAITING_CONSENT') return ['En attente de l’autorisation du client', keeps];
  if (session.status === 'AUTHORIZED') return ['Autorisation reçue', 'Connexion à l’appareil…'];
  if (streamError) return ['Le flux distant a été interrompu', live ? 'Connexion au flux du client…' : keeps];
  if (live) return ['Session active', 'Connexion au flux du client…'];
  return ['Assistance en attente', keeps];
}

export interface RemoteViewerPanelProps {
  session: ConsoleSession | null;
  connected: boolean;
  stream: MediaStream | null;
  streamError: string | null;
  onRetry?: () => void;
}

export function RemoteViewerPanel({ session, connected, stream, streamError, onRetry }: RemoteViewerPanelProps) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const live = !!session && session.status === 'ACTIVE' && connected;
  const sessionId = session?.id ?? null;

  useEffect(() => {
    setPlaying(false);
    const element = video.current;
    if (!element) return;
    if (live && stream) {
      element.srcObject = stream;
      const played = typeof element.play === 'function' ? element.play() : undefined;
      played?.catch?.(() => setPlaying(false));
    } else {
      if (!element.paused) element.pause();
      element.srcObject = null;
    }
  }, [stream, live, sessionId]);

  const shown = live && playing;
  const stop = () => setPlaying(false);
  const [title, line] = placeholder(session, connected, live, streamError);
  return (
    <section className="remote-viewer" aria-label="Écran distant du client">
      <div className="viewer-bar">
        <span>
          <Monitor size={16} aria-hidden="true" />
          Écran client
        </span>
        <span>{shown ? 'Flux distant reçu' : 'Aucun écran partagé'}</span>
      </div>
      <div className="viewer-stage">
        <video
          ref={video}
          autoPlay
          playsInline
          muted
          aria-label="Vidéo distante du client"
          hidden={!shown}
          onPlaying={() => setPlaying(true)}
          onEmptied={stop}
          onWaiting={stop}
          onStalled={stop}
          onError={stop}
        />
        {shown ? null : (
          <div className="viewer-placeholder">
            <span className="placeholder-icon">
              <LockKeyhole size={30} aria-hidden="true" />
            </span>
            <h2>{title}</h2>
            <p>{line}</p>
            {streamError ? <p className="stream-error">{streamError}</p> : null}
            {streamError && onRetry ? (
              <button type="button" className="button secondary" onClick={onRetry}>
                <RefreshCw size={16} aria-hidden="true" />
                Réessayer
              </button>
            ) : null}
          </div>
        )}
      </div>
      <div className="viewer-bar bottom">
        <span>{unbroken('Agent : écran client → Console : réception')}</span>
        <span>Le contrôle nécessite une autorisation distincte.</span>
      </div>
    </section>
  );
}

function noteSourceLabel(source: unknown): string {
  if (source === 'SERVER') return 'Enregistrée dans Tuvik';
  if (source === 'DEMO') return 'Démonstration';
  return 'Brouillon local';
}

export function InterventionNotesPanel({
  sessionId,
  provider,
  source,
}: {
  sessionId: string | null;
  provider: ConsoleProvider;
  source: string;
}) {
  const [draft, setDraft] = useState('');
  const [notes, setNotes] = useState<InterventionNote[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const current = useRef(sessionId);
  current.current = sessionId;

  useEffect(() => {
    setDraft('');
    setNotes([]);
    setError(null);
    setSaving(false);
  }, [sessionId]);

  const blank = draft.trim() === '';
  const add = async () => {
    if (sessionId === null || saving || blank) return;
    const forSession = sessionId;
    setSaving(true);
    setError(null);
    try {
      const note = await provider.addNote(forSession, draft.trim());
      if (current.current !== forSession) return;
      if (!note || typeof note.text !== 'string') throw new Error('unreadable note');
      setNotes((list) => [...list, note]);
      setDraft('');
    } catch {
      if (current.current === forSession) setError(NOTE_FAILED);
    } finally {
      if (current.current === forSession) setSaving(false);
    }
  };

  return (
    <section className="sidebar-card notes-panel">
      <h2>Notes d’intervention</h2>
      <small>{source === 'DEMO' ? 'Notes de démonstration, sans envoi à Tuvik.' : 'Les notes seront associées à l’intervention Tuvik.'}</small>
      <textarea
        id="intervention-note"
        aria-label="Note d’intervention"
        rows={4}
        maxLength={4_000}
        placeholder="Décrire une action effectuée…"
        disabled={sessionId === null}
        value={draft}
        onChange={(event) => setDraft(event.target.value)}
      />
      <button type="button" className="button secondary" disabled={sessionId === null || saving || blank} onClick={() => void add()}>
        {saving ? 'Enregistrement…' : 'Ajouter la note'}
      </button>
      <p className="error" role="alert">
        {error ?? ''}
      </p>
      <ol className="saved-notes">
        {notes.map((note, index) => (
          <li key={`${index}:${note.id}`}>
            <small>{noteSourceLabel(note.source)}</small>
            <p>{outside(note.text)}</p>
          </li>
        ))}
      </ol>
    </section>
  );
}

export function SessionSidebar(props: {
  session: ConsoleSession | null;
  connected: boolean;
  source: string;
  provider: ConsoleProvider;
  ending: boolean;
  onEnd(): void;
}) {
  const { session, connected, source, provider, ending, onEnd } = props;
  const elapsed = liveElapsedSeconds(session);
  const billing = session?.billing;
  return (
    <section className="session-sidebar" aria-label="Session">
      <section className="sidebar-card">
        <span className="eyebrow">SESSION</span>
        <h2>{session ? (statusLabel(session.status) ?? UNAVAILABLE_STATUS_TITLE) : 'Aucune assistance'}</h2>
        <dl>
          <Fact label="Durée affichée" value={durationText(elapsed)} tabular />
          <Fact label="Prestation" value={session ? serviceLabel(session.service) : '—'} />
          <Fact label="Estimation" value={session ? formatPrice(billing?.estimatedCents) : '—'} />
          <Fact
            label="Temps inclus"
            value={
              (session && billing ? shownDuration(billing.includedSeconds) : null) ?? 'À confirmer'
            }
          />
        </dl>
        <small>Durée et montant officiels fournis par Tuvik.</small>
      </section>
      <section className="sidebar-card">
        <h2>Client et appareil</h2>
        <strong>{given(session?.clientName) ?? 'Aucun client sélectionné'}</strong>
        <span>{given(session?.deviceName) ?? 'Aucun appareil'}</span>
        <small>{session?.deviceOnline === true && connected ? 'Appareil en ligne' : 'Présence à confirmer'}</small>
      </section>
      <InterventionNotesPanel sessionId={session?.id ?? null} provider={provider} source={source} />
      <button
        type="button"
        className="button quiet-danger end-button"
        disabled={!session || !connected || session.status !== 'ACTIVE' || ending}
        onClick={onEnd}
      >
        Terminer l’assistance
      </button>
    </section>
  );
}

const MODE_ICONS: Record<(typeof assistanceModes)[number]['key'], LucideIcon> = {
  control: MousePointerClick,
  show: MousePointer2,
  annotate: Highlighter,
  files: Folder,
};

export interface TechnicianConsoleProps {
  provider?: ConsoleProvider;
  transport?: SignalTransport | null;
}

/** The technician's side of a remote assistance, through the given data source and channel. */
export function TechnicianConsole({ provider = unavailableConsoleProvider, transport = null }: TechnicianConsoleProps) {
  const { context, loading } = consoleContextModel(provider);
  const video = remoteStreamModel(transport, context);
  const [confirming, setConfirming] = useState(false);
  const [ending, setEnding] = useState(false);
  const [endError, setEndError] = useState<string | null>(null);
  const endingRef = useRef(false);
  const { source, connected, authorization, session } = context;
  const demo = source === 'DEMO';

  const end = async () => {
    if (!session || endingRef.current) return;
    endingRef.current = true;
    video.stopLocally();
    setEnding(true);
    setEndError(null);
    try {
      await provider.endSession(session.id);
      setConfirming(false);
    } catch {
      setEndError(END_FAILED);
    } finally {
      endingRef.current = false;
      setEnding(false);
    }
  };

  // While the dialog is open, its own failure is shown in it, where the technician is.
  const warning = (confirming ? null : endError) ?? text(context.error);
  return (
    <div className="technician-console">
      {/* The console sits in the page's main area: its parts are regions of it, not landmarks of their own. */}
      <section className="topbar" aria-label="Compte technicien">
        <BrandBlock />
        <StatusBadge tone={connected && !demo ? 'success' : 'neutral'}>
          {demo ? 'Démonstration' : connected ? 'Liaison Tuvik disponible' : 'En attente de connexion'}
        </StatusBadge>
        <div className="account-summary">
          <span className="account-icon">
            <LockKeyhole size={18} aria-hidden="true" />
          </span>
          <div>
            <strong>{given(authorization?.name) ?? (demo ? 'Technicien de démonstration' : 'Connexion Tuvik ID requise')}</strong>
            <small className="account-role">{given(authorization?.role) ?? 'Console technicien'}</small>
          </div>
        </div>
      </section>
      <section className="console-main" aria-label="Console technicien">
        {demo ? (
          <div className="notice demo-notice">
            DÉMONSTRATION — données fictives, aucun appareil distant, aucun contrôle ni facturation.
          </div>
        ) : null}
        {warning ? (
          <div className="notice warning" role="alert">
            {outside(warning)}
          </div>
        ) : null}
        {loading ? (
          <div className="notice" role="status">
            Vérification de votre accès technicien…
          </div>
        ) : !isConsoleContextAuthorised(context) ? (
          <div className="notice">L’accès et les permissions seront vérifiés par Tuvik ID. Aucune session client n’est chargée.</div>
        ) : null}
        <InterventionStrip session={session} connected={connected} />
        <div className="console-workspace">
          <div className="workspace-main">
            <nav className="modes-bar" aria-label="Modes d’assistance">
              {assistanceModes.map((mode) => {
                const Icon = MODE_ICONS[mode.key];
                const selected = mode.key === 'control';
                return (
                  <button
                    key={mode.key}
                    type="button"
                    className={selected ? 'mode selected' : 'mode'}
                    aria-pressed={selected}
                    disabled
                  >
                    {/* The name is drawn from the content, so that it holds the visible label:
                        "<label> — moteur non disponible"; the small line is said by it. */}
                    <Icon size={18} aria-hidden="true" />
                    <span>{mode.label}</span>{' '}
                    <span className="kadrel-visually-hidden">— moteur non disponible</span>
                    <small aria-hidden="true">À intégrer</small>
                  </button>
                );
              })}
            </nav>
            <RemoteViewerPanel
              session={session}
              connected={connected}
              stream={video.stream}
              streamError={video.error}
              onRetry={video.retry}
            />
            <p className="engine-note">
              Le moteur vidéo et les outils distants doivent être reliés au transport autorisé. Aucun écran local n’est
              capturé par la Console.
            </p>
            <details className="device-diagnostics">
              <summary>Diagnostic appareil</summary>
              <p>
                {session
                  ? 'Les informations techniques autorisées seront fournies par le serveur.'
                  : 'Sélectionnez une assistance autorisée pour consulter son diagnostic.'}
              </p>
            </details>
          </div>
          <SessionSidebar
            session={session}
            connected={connected}
            source={source}
            provider={provider}
            ending={ending}
            onEnd={() => setConfirming(true)}
          />
        </div>
      </section>
      <ConfirmDialog
        open={confirming}
        title="Terminer l’assistance ?"
        text={
          demo
            ? 'Cette action termine uniquement le scénario de démonstration.'
            : 'Le flux sera coupé localement, puis Tuvik devra confirmer la clôture et conserver l’historique.'
        }
        busy={ending}
        error={endError}
        onClose={() => setConfirming(false)}
        onConfirm={() => void end()}
      />
    </div>
  );
}
