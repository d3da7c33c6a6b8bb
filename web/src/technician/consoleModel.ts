// The technician console's records, its data source and its two loops: the context,
// reloaded every 2.5 s, and the video, started and stopped as the context allows.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isObject, unlessSame } from '../shared/read';
import { usePolling, whileShown } from '../shared/usePolling';
import { RemoteVideoViewer } from '../video/RemoteVideoViewer';
import type { SignalTransport } from '../video/signalling';
import { screenViewGranted, type Capability } from '../remote/sessionFormats';

export interface TechnicianAuthorization {
  source: string;
  permissions: string[];
  expiresAt: string;
  userId: string;
  name: string;
  role: string;
}

export interface ConsoleSession {
  id: string;
  status: string;
  consentedAt?: string | null;
  startedAt?: string | null;
  endedAt?: string | null;
  elapsedSeconds?: number | null;
  clientName?: string;
  deviceName?: string;
  deviceOnline?: boolean;
  service?: string;
  immediate?: boolean;
  appointmentAt?: string | null;
  billing?: { estimatedCents?: number; includedSeconds?: number } | null;
  capabilities?: Capability[];
}

export interface ConsoleContext {
  source: 'REAL' | 'DEMO' | 'UNAVAILABLE' | string;
  connected: boolean;
  authorization: TechnicianAuthorization | null;
  session: ConsoleSession | null;
  error: string | null;
}

export interface InterventionNote {
  id: string;
  text: string;
  source: string;
}

export interface ConsoleProvider {
  load(signal: AbortSignal): Promise<ConsoleContext>;
  endSession(sessionId: string): Promise<void>;
  addNote(sessionId: string, text: string): Promise<InterventionNote>;
}

export const NO_TECHNICIAN_LINK = 'La connexion technicien Tuvik ID doit être reliée au serveur.';

/** The provider of this build: there is no technician connection yet. */
export const unavailableConsoleProvider: ConsoleProvider = {
  load: async () => ({ source: 'UNAVAILABLE', connected: false, authorization: null, session: null, error: NO_TECHNICIAN_LINK }),
  endSession: async () => {
    throw new Error('La fin de session côté serveur n’est pas encore disponible.');
  },
  addNote: async () => {
    throw new Error('L’enregistrement dans Intervention Tuvik n’est pas encore disponible.');
  },
};

export const assistanceModes = [
  { key: 'control', label: 'Contrôler' },
  { key: 'show', label: 'Montrer' },
  { key: 'annotate', label: 'Annoter' },
  { key: 'files', label: 'Fichiers' },
] as const;

function inFuture(text: unknown): boolean {
  return typeof text === 'string' && Date.parse(text) > Date.now();
}

function serverGrants(authorization: TechnicianAuthorization | null | undefined): boolean {
  return (
    !!authorization &&
    authorization.source === 'SERVER' &&
    inFuture(authorization.expiresAt) &&
    Array.isArray(authorization.permissions) &&
    authorization.permissions.includes('remote.view')
  );
}

export function isConsoleContextAuthorised(context: ConsoleContext): boolean {
  return context.source === 'REAL' && context.connected === true && serverGrants(context.authorization);
}

export function canViewScreen(
  session: ConsoleSession | null | undefined,
  authorization: TechnicianAuthorization | null | undefined,
  connected: boolean,
): boolean {
  return (
    connected === true &&
    !!session &&
    session.status === 'ACTIVE' &&
    typeof session.consentedAt === 'string' &&
    session.consentedAt !== '' &&
    serverGrants(authorization) &&
    screenViewGranted(session.capabilities)
  );
}

export const LOAD_FAILED = 'La connexion Tuvik est interrompue.';
const LOAD_MS = 2_500;

const INITIAL_CONTEXT: ConsoleContext = {
  source: 'UNAVAILABLE',
  connected: false,
  authorization: null,
  session: null,
  error: null,
};

/** The longest wait of a timer (about 24.8 days); a later instant is waited for again then. */
const LONGEST_WAIT_MS = 2_147_483_647;

/**
 * Draws the calling view again once the instant `at` (milliseconds since 1970; NaN for none)
 * has come, so that what it judges against the clock is judged again then, and draws nothing
 * before (a hook). It sleeps while the document is hidden and looks again when it is shown.
 */
function useDrawnAgainAt(at: number): void {
  const [, setCome] = useState(0);
  useEffect(() => {
    if (!Number.isFinite(at)) return undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const wait = () => {
      const left = at - Date.now();
      if (left <= 0) setCome((n) => n + 1);
      else timer = setTimeout(wait, Math.min(left, LONGEST_WAIT_MS));
    };
    return whileShown(wait, () => clearTimeout(timer));
  }, [at]);
}

/**
 * The technician's context, loaded at once and every 2.5 s while the console is shown (a hook).
 * The context changes only when a load brings something new, or when its authorisation expires
 * meanwhile: its session then goes, as the next load would take it away.
 */
export function consoleContextModel(provider: ConsoleProvider): { context: ConsoleContext; loading: boolean } {
  const [context, setContext] = useState<ConsoleContext>(INITIAL_CONTEXT);
  const [loading, setLoading] = useState(true);
  const cancel = useRef<AbortController | null>(null);

  useEffect(() => {
    const controller = new AbortController();
    cancel.current = controller;
    return () => controller.abort();
  }, []);

  usePolling(async (isLive) => {
    const signal = cancel.current?.signal ?? new AbortController().signal;
    try {
      const reply = await provider.load(signal);
      if (!isLive()) return;
      if (!isObject(reply)) throw new Error('unreadable context');
      const next = reply as unknown as ConsoleContext;
      // An answer that says what the console already shows keeps the context as it is, so
      // that nothing under it renders again.
      setContext(unlessSame(isConsoleContextAuthorised(next) ? next : { ...next, session: null }));
    } catch {
      if (!isLive()) return;
      // So does a link that stays down.
      const lost = (previous: ConsoleContext): ConsoleContext => ({ ...previous, connected: false, error: LOAD_FAILED });
      setContext((previous) => unlessSame(lost(previous))(previous));
    } finally {
      if (isLive()) setLoading(false);
    }
  }, LOAD_MS);

  // What the console shows of the context depends on the clock: judged at each drawing, and
  // drawn again when the authorisation expires, with no load needed. A link that is down keeps
  // the session, as a failed load does.
  const granted = serverGrants(context.authorization);
  useDrawnAgainAt(granted ? Date.parse(context.authorization!.expiresAt) : Number.NaN);
  const shown = useMemo(
    () => (granted || context.session === null ? context : { ...context, session: null }),
    [context, granted],
  );
  return { context: shown, loading };
}

export const STREAM_START_FAILED = 'La connexion au flux distant n’a pas abouti.';
export const STREAM_INTERRUPTED = 'Le flux distant a été interrompu.';
export const STREAM_STOPPED_LOCALLY = 'Le flux a été coupé localement.';

export interface RemoteStream {
  stream: MediaStream | null;
  error: string | null;
  retry(): void;
  /** Stops the video of the current session until "Réessayer". */
  stopLocally(): void;
}

/** Starts and stops the video viewer as the context permits (a hook). */
export function remoteStreamModel(transport: SignalTransport | null, context: ConsoleContext): RemoteStream {
  const [stream, setStream] = useState<MediaStream | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [retries, setRetries] = useState(0);
  const [stoppedSession, setStoppedSession] = useState<string | null>(null);
  const latest = useRef(context);
  latest.current = context;
  const viewer = useRef<RemoteVideoViewer | null>(null);

  const { source, connected, session, authorization } = context;
  const view = session?.capabilities?.find?.((c) => isObject(c) && c.key === 'SCREEN_VIEW');
  const sessionId = session?.id ?? null;

  useEffect(() => {
    setStream(null);
    if (sessionId !== null && sessionId === stoppedSession) return undefined;
    setError(null);
    const now = latest.current;
    if (!transport || now.source !== 'REAL' || !canViewScreen(now.session, now.authorization, now.connected)) return undefined;
    let live = true;
    const running = new RemoteVideoViewer({
      transport,
      permitted: () => {
        const c = latest.current;
        return c.source === 'REAL' && canViewScreen(c.session, c.authorization, c.connected);
      },
      onStream: (next) => {
        if (live) setStream(next);
      },
      onState: (state) => {
        if (live && state === 'ERROR') setError(STREAM_INTERRUPTED);
      },
    });
    viewer.current = running;
    running.start(now.session!.id).catch(() => {
      if (live) setError(STREAM_START_FAILED);
    });
    return () => {
      live = false;
      viewer.current = null;
      running.stop();
    };
    // The viewer restarts only when one of these facts changes.
  }, [
    transport,
    source,
    connected,
    sessionId,
    session?.status,
    session?.consentedAt,
    authorization?.userId,
    authorization?.expiresAt,
    view?.implemented,
    view?.enabled,
    view?.authorized,
    retries,
    stoppedSession,
  ]);

  const retry = useCallback(() => {
    setStoppedSession(null);
    setRetries((n) => n + 1);
  }, []);

  const stopLocally = useCallback(() => {
    viewer.current?.stop();
    viewer.current = null;
    setStream(null);
    setStoppedSession(latest.current.session?.id ?? null);
    setError(STREAM_STOPPED_LOCALLY);
  }, []);

  return { stream, error, retry, stopLocally };
}
