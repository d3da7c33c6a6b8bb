import { useCallback, useRef, useState } from 'react';
import { agentBridge, isInsideApp } from '../../shared/bridge';
import { readRuntimeSnapshot } from '../../shared/coreRecords';
import { outside } from '../../shared/outside';
import { isObject, unlessSame } from '../../shared/read';
import type { RemoteRuntimeSnapshot } from '../../shared/records';
import { useRuntimeChanges } from '../../shared/runtimeChanges';
import { useKeepFocus } from '../../shared/useKeepFocus';
import { usePolling, useLiveFlag } from '../../shared/usePolling';

export const BANNER_POLL_MS = 5_000;

/** True when an authorised or active session runs and was not stopped on this computer. */
export function sessionUnderWay(snapshot: RemoteRuntimeSnapshot | null): boolean {
  const session = snapshot && isObject(snapshot.session) ? snapshot.session : null;
  return (
    !!session && (session.status === 'AUTHORIZED' || session.status === 'ACTIVE') && snapshot?.locallyStopped !== true
  );
}

export function AssistanceBanner() {
  const inside = isInsideApp();
  const [snapshot, setSnapshot] = useState<RemoteRuntimeSnapshot | null>(null);
  // How many stops failed; the failure line is drawn anew for each, so each is announced.
  const [failures, setFailures] = useState(0);
  const [failed, setFailed] = useState(false);
  const [stopping, setStopping] = useState(false);
  const isLive = useLiveFlag();
  const keepFocus = useKeepFocus(stopping);
  // Replies are taken in the order their requests were made: a poll that was under way when
  // a stop answered cannot bring the banner back with the state from before the stop.
  const order = useRef({ issued: 0, taken: 0 });

  const take = useCallback(
    (issued: number, reply: RemoteRuntimeSnapshot | null) => {
      if (!isLive() || !reply || issued < order.current.taken) return;
      order.current.taken = issued;
      setSnapshot(unlessSame(reply));
    },
    [isLive],
  );

  const read = useCallback(async () => {
    const issued = ++order.current.issued;
    take(issued, readRuntimeSnapshot(await agentBridge.snapshot()));
  }, [take]);

  usePolling(read, BANNER_POLL_MS, inside);
  const announce = useRuntimeChanges(() => {
    if (inside) read().catch(() => undefined);
  });

  if (!sessionUnderWay(snapshot)) return null;
  const session = snapshot!.session!;
  const technician = outside(typeof session.technicianName === 'string' ? session.technicianName.trim() : '', {
    line: true,
  });
  const stop = async (control: HTMLElement) => {
    if (stopping) return;
    keepFocus(control);
    setStopping(true);
    setFailed(false);
    const issued = ++order.current.issued;
    try {
      take(issued, readRuntimeSnapshot(await agentBridge.stop()));
    } catch {
      if (isLive()) {
        setFailed(true);
        setFailures((n) => n + 1);
      }
    } finally {
      if (isLive()) setStopping(false);
      // Whatever the outcome, this banner and the session view show what the core holds now.
      read().catch(() => undefined);
      announce();
    }
  };
  return (
    <div className="kadrel-alert kadrel-assistance-banner">
      <span role="status">
        <strong>{snapshot!.transportEnabled ? 'Assistance Tuvik en cours' : 'Autorisation d’assistance Tuvik active'}</strong>
        {technician ? <> · {technician}</> : null}
      </span>
      <button
        type="button"
        className="kadrel-secondary"
        disabled={stopping}
        onClick={(event) => void stop(event.currentTarget)}
      >
        Terminer la session
      </button>
      {failed ? (
        <span key={failures} role="alert" className="kadrel-role-alert">
          La confirmation serveur n’est pas disponible.
        </span>
      ) : null}
    </div>
  );
}
