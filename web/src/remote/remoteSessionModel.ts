import { useCallback, useEffect, useRef, useState } from 'react';
import { accountBridge, agentBridge, isInsideApp } from '../shared/bridge';
import type { DeviceIdentityRecord, EnrollmentState, RemoteConsentRequest, RemoteRuntimeSnapshot } from '../shared/records';
import { useLiveFlag, usePolling } from '../shared/usePolling';
import { readEnrollment, readIdentity, readRuntimeSnapshot } from '../shared/coreRecords';
import { unlessSame } from '../shared/read';
import { useRuntimeChanges } from '../shared/runtimeChanges';

export const IDENTITY_ERROR = 'Les informations de cet ordinateur ne sont pas accessibles.';
export const LINK_ERROR = 'La liaison avec l’application est indisponible.';
export const ACTION_ERROR = 'L’action n’a pas abouti. Réessayez ; aucune autorisation n’a été ajoutée.';
const POLL_MS = 2_000;

/** The user's actions on a session. */
export type SessionAction = 'stop' | 'consent' | 'pause';

export interface RemoteSessionModel {
  identity: DeviceIdentityRecord | null;
  enrollment: EnrollmentState | null;
  runtime: RemoteRuntimeSnapshot | null;
  loading: boolean;
  error: string | null;
  /**
   * The action whose failure the error reports, or null when the error is the view's own
   * (the identity, the link): an action's failure is shown where the user acted.
   */
  failedAction: SessionAction | null;
  /** How many actions have failed; each failure is drawn anew, so that each is announced. */
  failures: number;
  pending: boolean;
  /** Reads the runtime once, now. */
  poll(): Promise<void>;
  stop(): Promise<boolean>;
  consent(yes: boolean): Promise<boolean>;
  pause(paused: boolean): Promise<boolean>;
}

function sendConsent(body: RemoteConsentRequest): Promise<unknown> {
  return accountBridge.api('remote-consent', body);
}

/**
 * The state behind the session view: the computer's identity and enrollment, read
 * once, and the runtime snapshot, polled every two seconds. Actions run one at a time
 * and are followed by a fresh poll; the view never uses the core's own replies.
 * A hook: call it from the view's body only.
 */
export function remoteSessionModel(): RemoteSessionModel {
  const inside = isInsideApp();
  const isLive = useLiveFlag();
  const [identity, setIdentity] = useState<DeviceIdentityRecord | null>(null);
  const [enrollment, setEnrollment] = useState<EnrollmentState | null>(null);
  const [runtime, setRuntime] = useState<RemoteRuntimeSnapshot | null>(null);
  const [loading, setLoading] = useState(inside);
  const [error, setError] = useState<string | null>(null);
  const [failedAction, setFailedAction] = useState<SessionAction | null>(null);
  const [failures, setFailures] = useState(0);
  const [pending, setPending] = useState(false);
  const runtimeRef = useRef<RemoteRuntimeSnapshot | null>(null);
  const busy = useRef(false);
  const polling = useRef<{ running: Promise<void> | null; again: boolean }>({ running: null, again: false });

  useEffect(() => {
    if (!inside) return;
    let live = true;
    Promise.all([agentBridge.identity(), agentBridge.enrollment()]).then(
      ([id, enrolled]) => {
        if (!live) return;
        setIdentity(readIdentity(id));
        setEnrollment(readEnrollment(enrolled));
        setLoading(false);
      },
      () => {
        if (!live) return;
        setError(IDENTITY_ERROR);
        setFailedAction(null);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [inside]);

  // At most one read is in flight. A timer tick that finds one running is skipped;
  // a read asked by the user or after an action runs once the current one is done,
  // so the view always ends on a snapshot taken after the request.
  const read = useCallback((queue: boolean): Promise<void> => {
    const state = polling.current;
    if (state.running) {
      if (queue) state.again = true;
      return state.running;
    }
    const run = async (): Promise<void> => {
      do {
        state.again = false;
        try {
          const snapshot = readRuntimeSnapshot(await agentBridge.snapshot());
          if (!isLive()) return;
          // A reply that is not a snapshot says nothing about the session: as a failed read.
          if (!snapshot) throw new Error('unreadable runtime');
          runtimeRef.current = snapshot;
          setRuntime(unlessSame(snapshot));
        } catch {
          if (!isLive()) return;
          runtimeRef.current = null;
          setRuntime(null);
          setError(LINK_ERROR);
          setFailedAction(null);
        }
      } while (state.again && isLive());
    };
    state.running = run().finally(() => {
      state.running = null;
    });
    return state.running;
  }, [isLive]);
  const poll = useCallback(() => read(true), [read]);

  usePolling(() => read(false), POLL_MS, inside);
  // The assistance banner acted: read again, as after an action of this view.
  const announce = useRuntimeChanges(() => {
    if (inside) void poll();
  });

  const act = useCallback(
    async (action: SessionAction, commands: () => Promise<void>): Promise<boolean> => {
      if (busy.current) return false;
      busy.current = true;
      setPending(true);
      let ok = true;
      try {
        await commands();
      } catch {
        ok = false;
        if (isLive()) {
          setError(ACTION_ERROR);
          setFailedAction(action);
          setFailures((n) => n + 1);
        }
      }
      announce();
      try {
        await poll();
        if (ok && isLive()) {
          setError(null);
          setFailedAction(null);
        }
      } finally {
        busy.current = false;
        if (isLive()) setPending(false);
      }
      return ok;
    },
    [isLive, poll, announce],
  );

  const stop = useCallback(
    () =>
      act('stop', async () => {
        const sessionId = runtimeRef.current?.session?.id;
        await agentBridge.stop();
        if (sessionId) await sendConsent({ sessionId, action: 'end' });
      }),
    [act],
  );

  const consent = useCallback(
    (yes: boolean) =>
      act('consent', async () => {
        const sessionId = runtimeRef.current?.session?.id;
        if (!sessionId) throw new Error('no session');
        await sendConsent({ sessionId, action: yes ? 'accept' : 'decline', mode: 'VIEW' });
      }),
    [act],
  );

  const pause = useCallback(
    (paused: boolean) => act('pause', async () => void (await agentBridge.pause(paused))),
    [act],
  );

  return { identity, enrollment, runtime, loading, error, failedAction, failures, pending, poll, stop, consent, pause };
}
