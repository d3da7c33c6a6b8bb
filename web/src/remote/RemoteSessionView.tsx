import { Laptop, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { isInsideApp, openPortalHome } from '../shared/bridge';
import { remoteSessionModel } from './remoteSessionModel';
import { SessionCard } from './SessionCard';
import './remote.css';

export const PORTAL_ERROR =
  'L’adresse de Mon Tuvik n’est pas encore configurée. Contactez Tuvik pour relier cet ordinateur.';

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/**
 * What the person at the computer sees of a remote-assistance session: its state,
 * the consent request, the pause of the screen and the local stop. The decisions stay
 * in the core; this view shows them and forwards the answers.
 */
export function RemoteSessionView({ embedded = false }: { embedded?: boolean }) {
  const model = remoteSessionModel();
  const [portalError, setPortalError] = useState<string | null>(null);
  const { identity, enrollment, runtime } = model;
  const warning = model.error ?? portalError;

  const openPortal = () => {
    openPortalHome(enrollment).then(
      () => setPortalError(null),
      () => setPortalError(PORTAL_ERROR),
    );
  };

  return (
    <div className={embedded ? 'remote-app agent-app embedded' : 'remote-app agent-app'}>
      <div className="agent-main">
        {warning ? (
          <div className="notice warning" role="alert">
            <span>{warning}</span>
            <button type="button" className="button secondary small" onClick={() => void model.poll()}>
              <RefreshCw size={15} aria-hidden="true" />
              Réessayer
            </button>
          </div>
        ) : null}
        {isInsideApp() ? null : (
          <div className="notice">
            Aperçu de l’interface. La liaison à votre appareil fonctionne dans l’application installée.
          </div>
        )}
        {/* Without a runtime snapshot (the link is down) the view says nothing about a
            session or about the screen: the warning above stands alone. */}
        {model.loading ? (
          <div className="session-card" aria-busy="true">
            <p>Nous vérifions la liaison de cet ordinateur.</p>
          </div>
        ) : runtime?.session ? (
          <SessionCard
            runtime={runtime}
            pending={model.pending}
            onConsent={(yes) => void model.consent(yes)}
            onPause={(paused) => void model.pause(paused)}
            onStop={model.stop}
            onOpenPortal={openPortal}
          />
        ) : runtime || !isInsideApp() ? (
          <p>Aucune session à distance en cours. Votre écran reste privé.</p>
        ) : null}
        <div className="agent-reassurance">
          <Laptop size={22} aria-hidden="true" />
          <div>
            <strong>{text(identity?.deviceName) ?? 'Votre ordinateur'}</strong>
            <span>{enrollment ? 'Appareil associé à Tuvik' : 'La liaison avec Tuvik reste à configurer.'}</span>
          </div>
        </div>
        <details className="diagnostics">
          <summary>Informations techniques</summary>
          <dl>
            <div>
              <dt>Version</dt>
              <dd>{text(identity?.appVersion) ?? 'Aperçu web'}</dd>
            </div>
            <div>
              <dt>Système</dt>
              <dd>{text(identity?.osVersion) ?? '—'}</dd>
            </div>
            <div>
              <dt>Identifiant</dt>
              <dd>{text(identity?.deviceId) ? <code>{identity!.deviceId}</code> : '—'}</dd>
            </div>
            <div>
              <dt>Liaison serveur</dt>
              <dd>{runtime?.serverConnected === true ? 'Disponible' : 'Indisponible'}</dd>
            </div>
          </dl>
        </details>
      </div>
    </div>
  );
}
