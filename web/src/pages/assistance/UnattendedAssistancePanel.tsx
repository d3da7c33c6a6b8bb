import { useState } from 'react';
import { accountBridge } from '../../shared/bridge';
import { isObject } from '../../shared/read';
import { errorText } from '../../shared/text';
import { outside } from '../../shared/outside';
import { useLiveFlag } from '../../shared/usePolling';
import { unbroken } from '../../shared/unbroken';

export function UnattendedAssistancePanel(props: {
  deviceId: string;
  enabled: boolean;
  isOwner: boolean;
  onRefresh(): void;
}) {
  const [ticked, setTicked] = useState(false);
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const isLive = useLiveFlag();

  const send = async () => {
    setStatus(null);
    setRunning(true);
    try {
      const reply = await accountBridge.api('remote-policy', { enabled: !props.enabled, acknowledged: ticked });
      if (!isLive()) return;
      setStatus(isObject(reply) && typeof reply.message === 'string' ? reply.message : null);
      props.onRefresh();
    } catch (reason) {
      if (isLive()) setStatus(errorText(reason));
    } finally {
      if (isLive()) setRunning(false);
    }
  };

  return (
    <section className="kadrel-panel">
      <h2>Assistance sans surveillance</h2>
      <p>
        Préférence pour cet appareil. Le moteur sans surveillance reste en préparation et aucune connexion automatique
        n’est actuellement disponible.
      </p>
      <p>
        {unbroken('État enregistré :')} {props.enabled ? 'autorisé par le propriétaire' : 'désactivé'}. Vous pouvez retirer cet
        accord à tout moment.
      </p>
      {props.isOwner ? (
        <>
          {!props.enabled ? (
            <label className="kadrel-checkbox">
              <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
              <span>
                Je souhaite autoriser l’assistance Tuvik même lorsque je ne suis pas devant l’ordinateur, lorsque ce
                service sera disponible. Je comprends que cette préférence est propre à cet appareil.
              </span>
            </label>
          ) : null}
          <div>
            <button
              type="button"
              className="kadrel-secondary"
              disabled={running || (!props.enabled && !ticked) || props.deviceId === ''}
              onClick={() => void send()}
            >
              {props.enabled ? 'Révoquer cet accord' : 'Enregistrer ma préférence'}
            </button>
          </div>
        </>
      ) : null}
      <p role="status">{outside(status)}</p>
    </section>
  );
}
