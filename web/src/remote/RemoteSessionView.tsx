import { Laptop, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { isInsideApp, openPortalHome } from '../shared/bridge';
import { outside } from '../shared/outside';
import { remoteSessionModel } from './remoteSessionModel';
import { SessionCard } from './SessionCard';
import './remote.css';
import { unbroken } from '../shared/unbroken';

export const PORTAL_ERROR =
  'L’adresse de Mon Tuvik n’est pas encore configurée. Contactez Tuvik pour relier cet ordinateur.';


/**
 * What the person at the computer sees of a remote-assistance session: its state,
 * the consent request, the pause of the screen and the local stop. The decisions stay
 * in the core; this view shows them and forwards the answers.
 */
export function RemoteSessionView({ embedded = false }: { embedded?: boolean }) {
  const model = remoteSessionModel();
  const [portalError, setPortalError] = useState<string | null>(null);
  const { identity, enrollment, runtime } = model;
  const card = !model.loading && !!runtime?.session;
  // An action's failure is shown on the card, where the user acted; the view's own errors
  // (and an action's failure once the card has gone) stay above it.
  const atCard = card && model.failedAction !== null && model.error !== null;
  const warning = (atCard ? null : model.error) ?? portalError;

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
            <span>{unbroken(warning)}</span>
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
        ) : card ? (
          <SessionCard
            runtime={runtime}
            pending={model.pending}
            onConsent={(yes) => void model.consent(yes)}
            onPause={(paused) => void model.pause(paused)}
            onStop={model.stop}
            onOpenPortal={openPortal}
            failure={atCard ? { text: model.error!, count: model.failures } : null}
          />
        ) : runtime || !isInsideApp() ? (
          <p>Aucune session à distance en cours. Votre écran reste privé.</p>
        ) : null}
        <div className="agent-reassurance">
          <Laptop size={22} aria-hidden="true" />
          <div>
            <strong>{outside(identity?.deviceName) ?? 'Votre ordinateur'}</strong>
            <span>{enrollment ? 'Appareil associé à Tuvik' : 'La liaison avec Tuvik reste à configurer.'}</span>
          </div>
        </div>
        <details className="diagnostics">
          <summary>Informations techniques</summary>
          <dl>
            <div>
              <dt>Version</dt>
              <dd>{outside(identity?.appVersion) ?? 'Aperçu web'}</dd>
            </div>
            <div>
              <dt>Système</dt>
              <dd>{outside(identity?.osVersion) ?? '—'}</dd>
            </div>
            <div>
              <dt>Identifiant</dt>
              <dd>{outside(identity?.deviceId) ? <code>{outside(identity?.deviceId)}</code> : '—'}</dd>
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
