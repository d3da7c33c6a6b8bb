import { useState } from 'react';
import { agentBridge, isInsideApp } from '../../shared/bridge';
import { readRuntimeSnapshot } from '../../shared/coreRecords';
import { isObject, unlessSame } from '../../shared/read';
import type { RemoteRuntimeSnapshot } from '../../shared/records';
import { usePolling, useLiveFlag } from '../../shared/usePolling';

export const BANNER_POLL_MS = 5_000;
export const STOP_UNCONFIRMED = 'La confirmation serveur n’est pas disponible.';

/** True when an authorised or active session runs and was not stopped on this computer. */
export function sessionUnderWay(snapshot: RemoteRuntimeSnapshot | null): boolean {
  const session = snapshot && isObject(snapshot.session) ? snapshot.session : null;
  return (
    !!session && (session.status === 'AUTHORIZED' || session.status === 'ACTIVE') && snapshot?.locallyStopped !== true
  );
}

export function AssistanceBanner() {
  const [snapshot, setSnapshot] = useState<RemoteRuntimeSnapshot | null>(null);
  const [failed, setFailed] = useState(false);
  const [stopping, setStopping] = useState(false);
  const isLive = useLiveFlag();

  usePolling(
    async (live) => {
      const reply = readRuntimeSnapshot(await agentBridge.snapshot());
      if (live() && reply) setSnapshot(unlessSame(reply));
    },
    BANNER_POLL_MS,
    isInsideApp(),
  );

  if (!sessionUnderWay(snapshot)) return null;
  const session = snapshot!.session!;
  const technician = typeof session.technicianName === 'string' ? session.technicianName.trim() : '';
  const stop = async () => {
    if (stopping) return;
    setStopping(true);
    try {
      const reply = readRuntimeSnapshot(await agentBridge.stop());
      if (isLive() && reply) setSnapshot(reply);
    } catch {
      if (isLive()) setFailed(true);
    } finally {
      if (isLive()) setStopping(false);
    }
  };
  return (
    <div className="kadrel-alert" role="status">
      <span>
        <strong>{snapshot!.transportEnabled ? 'Assistance Tuvik en cours' : 'Autorisation d’assistance Tuvik active'}</strong>
        {technician ? ` · ${technician}` : null}
      </span>
      <button type="button" className="kadrel-secondary" disabled={stopping} onClick={() => void stop()}>
        Terminer la session
      </button>
      {failed ? <span>{STOP_UNCONFIRMED}</span> : null}
    </div>
  );
}
