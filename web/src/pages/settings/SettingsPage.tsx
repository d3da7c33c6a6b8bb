import { useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { PageHeading } from '../../shell/common';
import { SectionBoundary } from '../../shell/SectionBoundary';
import type { ShellView } from '../../shell/view';
import { callNative, healthBridge, isInsideApp, openPortalLink, pilotBridge } from '../../shared/bridge';
import { formatDateTime, formatTime } from '../../shared/format';
import { Separated, outside } from '../../shared/outside';
import { readUpdateSnapshot } from '../../shared/coreRecords';
import { isObject, nonEmpty, numberOf, objectsOf, unlessSame, wholeNumberOf } from '../../shared/read';
import type {
  BuildInfo,
  DiagnosticEvent,
  HealthSnapshot,
  PilotActionCode,
  Preferences,
  UpdateSnapshot,
} from '../../shared/records';
import { FALLBACK_APP_VERSION } from '../../shared/settings';
import { namingSystem, useSystemName } from '../../shared/systemName';
import { errorText } from '../../shared/text';
import { usePolling, useLiveFlag } from '../../shared/usePolling';
import { UnattendedAssistancePanel } from '../assistance/UnattendedAssistancePanel';
import { unbroken } from '../../shared/unbroken';

export const UPDATE_POLL_MS = 5_000;

const UPDATE_TEXTS: Record<string, string> = {
  CHECKING: 'Recherche en cours…',
  DOWNLOADING: 'Téléchargement et vérification de la signature…',
  READY: 'Une mise à jour signée est prête',
  UP_TO_DATE: 'Votre application est à jour',
  WAITING_ASSISTANCE: 'En attente de la fin de votre assistance',
  OFFLINE: 'Connexion au canal indisponible',
  ERROR: 'Mise à jour non confirmée',
  INSTALLING: 'Installation en cours…',
};

export function updateStatusText(status: string): string {
  return Object.prototype.hasOwnProperty.call(UPDATE_TEXTS, status) ? UPDATE_TEXTS[status] : 'Prêt à vérifier';
}

const PILOT_BUTTONS: ReadonlyArray<[string, PilotActionCode]> = [
  ['Stockage à surveiller', 'STORAGE_WARNING'],
  ['Stockage critique', 'STORAGE_CRITICAL'],
  ['Sauvegarde non configurée', 'BACKUP_NOT_CONFIGURED'],
  ['Simuler hors ligne', 'DEVICE_OFFLINE'],
  ['Notification Windows de test', 'TOAST'],
  ['Arrêter le scénario', 'STOP'],
];

export function VersionPanel({ build }: { build: BuildInfo | null }) {
  const system = useSystemName();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [events, setEvents] = useState<DiagnosticEvent[]>([]);
  const isLive = useLiveFlag();

  const runAction = async (code: PilotActionCode) => {
    setBusy(true);
    setError(null);
    try {
      await pilotBridge.action(code);
    } catch (reason) {
      if (isLive()) setError(errorText(reason));
    } finally {
      if (isLive()) setBusy(false);
    }
  };
  const readJournal = async () => {
    try {
      const list = await pilotBridge.diagnostics();
      if (isLive()) setEvents(objectsOf<DiagnosticEvent>(list));
    } catch {
      if (isLive()) setError('Diagnostic indisponible.');
    }
  };
  const newest = events.slice(-25).reverse();
  const versionLine = build
    ? [nonEmpty(build.label) ? <strong>{outside(build.label)}</strong> : null, outside(build.appVersion)]
    : [];
  const environmentLine = build
    ? [
        nonEmpty(build.environment) ? <>{unbroken('Environnement :')} {outside(build.environment)}</> : null,
        wholeNumberOf(build.healthProtocol) !== null ? `Santé v${build.healthProtocol}` : null,
        wholeNumberOf(build.apiVersion) !== null ? `API v${build.apiVersion}` : null,
      ]
    : [];
  const shown = (parts: unknown[]) => parts.some((part) => part !== null);

  return (
    <section className="kadrel-panel">
      <h2>Version et diagnostic</h2>
      {build ? (
        <>
          {shown(versionLine) ? (
            <p>
              <Separated parts={versionLine} />
            </p>
          ) : null}
          {shown(environmentLine) ? (
            <p>
              <Separated parts={environmentLine} />
            </p>
          ) : null}
          {nonEmpty(build.serverOrigin) ? <p>{unbroken('Serveur :')} {outside(build.serverOrigin)}</p> : null}
        </>
      ) : (
        <p>Les informations de version nécessitent le composant natif.</p>
      )}
      {build?.simulatorAvailable === true ? (
        <>
          <h3>Essais contrôlés de recette</h3>
          <p>
            {unbroken(
              'Les scénarios durent au maximum 15 minutes et restent signalés comme simulés. Le disque et les fichiers ne sont jamais modifiés. Hors ligne suspend seulement les envois santé/présence de cette recette.',
            )}
          </p>
          <div className="kadrel-actions">
            {PILOT_BUTTONS.map(([label, code]) => (
              <button
                type="button"
                key={code}
                className="kadrel-secondary"
                disabled={busy}
                onClick={() => void runAction(code)}
              >
                {namingSystem(label, system)}
              </button>
            ))}
          </div>
        </>
      ) : null}
      {error ? (
        <p role="alert" className="kadrel-role-alert">
          {outside(error)}
        </p>
      ) : null}
      <p>Le diagnostic contient uniquement dates, événements techniques et statuts. Aucun compte, fichier, token ou clé n’est journalisé.</p>
      <div>
        <button type="button" className="kadrel-text-button" onClick={() => void readJournal()}>
          Afficher les derniers événements
        </button>
      </div>
      {newest.length > 0 ? (
        <div className="pilot-diagnostics">
          {newest.map((e, i) => (
            <div key={i}>
              <Separated
                parts={[
                  formatTime(numberOf(e.atMs)),
                  outside(e.event),
                  outside(e.outcome),
                  (wholeNumberOf(e.status) ?? 0) > 0 ? `HTTP ${e.status}` : null,
                ]}
              />
            </div>
          ))}
        </div>
      ) : null}
    </section>
  );
}

function environmentName(environment: string | undefined): string {
  if (environment === 'recette') return 'Recette';
  if (environment === 'production') return 'Production';
  return 'Aperçu / Développement';
}

export function AboutPanel({ build }: { build: BuildInfo | null }) {
  const system = useSystemName();
  const native = isInsideApp();
  const [snapshot, setSnapshot] = useState<UpdateSnapshot | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const isLive = useLiveFlag();

  usePolling(
    async (live) => {
      const reply = readUpdateSnapshot(await callNative<unknown>('kadrel_update_snapshot'));
      if (live() && reply) setSnapshot(unlessSame(reply));
    },
    UPDATE_POLL_MS,
    native,
  );

  const status = snapshot ? String(snapshot.status) : '';
  const working = status === 'CHECKING' || status === 'DOWNLOADING' || status === 'INSTALLING';

  const check = async () => {
    setBusy(true);
    setMessage(null);
    try {
      const reply = readUpdateSnapshot(await callNative<unknown>('kadrel_update_check'));
      if (isLive() && reply) setSnapshot(reply);
    } catch (reason) {
      if (isLive()) setMessage(errorText(reason));
    } finally {
      if (isLive()) setBusy(false);
    }
  };
  const install = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await callNative('kadrel_update_install');
      // On success the core hands over to the installer and the program ends.
    } catch (reason) {
      if (isLive()) {
        setMessage(errorText(reason));
        setBusy(false);
      }
    }
  };
  const copyDiagnostics = async () => {
    try {
      const events = await pilotBridge.diagnostics();
      const text = JSON.stringify({ application: 'Tuvik Kadrel', ...(build ?? {}), events }, null, 2);
      await navigator.clipboard.writeText(text);
      if (isLive()) setMessage('Informations de diagnostic copiées.');
    } catch {
      if (isLive()) setMessage('Le diagnostic n’a pas pu être copié.');
    }
  };
  const note = nonEmpty(message) ?? nonEmpty(snapshot?.error);
  const lastCheck = snapshot?.lastCheckAtMs ? formatDateTime(snapshot.lastCheckAtMs) : null;

  return (
    <section className="kadrel-panel">
      <h2>À propos de Tuvik Kadrel</h2>
      <p>
        Version {outside(nonEmpty(build?.appVersion) ?? FALLBACK_APP_VERSION)} · {environmentName(build?.environment)}
      </p>
      <p>Tuvik Kadrel est édité par Tuvik. Mentions légales et conditions d’utilisation sur le site Tuvik.</p>
      <p role="status">
        {snapshot ? updateStatusText(status) : namingSystem('Les mises à jour nécessitent l’application Windows.', system)}
      </p>
      {lastCheck ? <p>{unbroken('Dernière vérification :')} {lastCheck}</p> : null}
      {nonEmpty(snapshot?.version) ? <p>{unbroken('Version disponible :')} {outside(snapshot?.version)}</p> : null}
      {note ? <p role="status">{outside(note)}</p> : null}
      <div className="kadrel-actions">
        <button
          type="button"
          className="kadrel-secondary"
          disabled={!native || busy || working}
          onClick={() => void check()}
        >
          Vérifier les mises à jour
        </button>
        {status === 'READY' ? (
          <button type="button" className="kadrel-primary" disabled={busy} onClick={() => void install()}>
            Installer et redémarrer Tuvik Kadrel
          </button>
        ) : null}
        <button
          type="button"
          className="kadrel-text-button"
          onClick={() => void openPortalLink('/').catch(() => setMessage('Le site n’a pas pu être ouvert.'))}
        >
          Site Tuvik ↗
        </button>
        <button
          type="button"
          className="kadrel-text-button"
          onClick={() =>
            void openPortalLink('/mon-tuvik/assistance').catch(() =>
              setMessage('L’assistance n’a pas pu être ouverte.'),
            )
          }
        >
          Assistance ↗
        </button>
        <button
          type="button"
          className="kadrel-text-button"
          disabled={!native}
          onClick={() => void copyDiagnostics()}
        >
          Copier les informations de diagnostic
        </button>
      </div>
      <p>
        Une mise à jour attend toujours la fin de l’assistance. L’installation et le redémarrage nécessitent votre
        action.
      </p>
    </section>
  );
}

const SWITCHES: ReadonlyArray<[keyof Preferences, string]> = [
  ['autostart', 'Lancer Tuvik Kadrel avec Windows'],
  ['healthSharingEnabled', 'Partager l’état minimal de cet ordinateur avec Tuvik'],
  ['notificationsEnabled', 'Notifications Tuvik'],
  ['assistanceNotifications', 'Assistance'],
  ['healthNotifications', 'Santé ordinateur'],
  ['updateNotifications', 'Mises à jour'],
  ['informationNotifications', 'Informations Tuvik'],
  ['automaticUpdates', 'Rechercher automatiquement les mises à jour'],
];

const INTERVALS: ReadonlyArray<[number, string]> = [
  [60, 'Toutes les minutes'],
  [300, 'Toutes les 5 minutes'],
  [900, 'Toutes les 15 minutes'],
  [3600, 'Toutes les heures'],
];

export function PreferencesPanel(props: {
  preferences: Preferences | null;
  busy: boolean;
  error: string | null;
  change(preferences: Preferences): void;
}) {
  const { preferences } = props;
  const system = useSystemName();
  return (
    <section className="kadrel-panel">
      <h2>Votre assistant, selon vos choix.</h2>
      {props.error ? (
        <p role="alert" className="kadrel-role-alert">
          {outside(props.error)}
        </p>
      ) : null}
      {preferences ? (
        <form className="health-preferences" onSubmit={(e) => e.preventDefault()}>
          {SWITCHES.map(([key, label]) => (
            <label className="kadrel-checkbox" key={key}>
              <input
                type="checkbox"
                checked={preferences[key] === true}
                disabled={props.busy}
                onChange={(e) => props.change({ ...preferences, [key]: e.target.checked })}
              />
              <span>{namingSystem(label, system)}</span>
            </label>
          ))}
          <label className="kadrel-select-label">
            Fréquence de collecte
            <select
              value={String(preferences.collectionIntervalSeconds)}
              disabled={props.busy}
              onChange={(e) => props.change({ ...preferences, collectionIntervalSeconds: Number(e.target.value) })}
            >
              {INTERVALS.some(([value]) => value === preferences.collectionIntervalSeconds) ? null : (
                <option value={String(preferences.collectionIntervalSeconds)} disabled hidden>
                  {' '}
                </option>
              )}
              {INTERVALS.map(([value, label]) => (
                <option key={value} value={String(value)}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        </form>
      ) : (
        <p>{namingSystem('Les préférences nécessitent l’application Windows.', system)}</p>
      )}
      <p>
        {unbroken(
          'Le partage utilise l’identité de cet appareil autorisé. La session Tuvik ID dure 8 heures ; son expiration coupe l’accès aux données personnelles et aux actions du compte.',
        )}
      </p>
      <p>
        {namingSystem('Les mesures concernent Windows', system)}, la RAM et les capacités des volumes locaux. Aucun
        fichier, document ni historique navigateur n’est consulté.
      </p>
      <p>
        Fermer la fenêtre arrête l’assistance à distance et conserve la supervision dans la zone de notification. Vous
        pouvez quitter Kadrel depuis son icône ou ici.
      </p>
      <div className="kadrel-actions">
        <button
          type="button"
          className="kadrel-secondary"
          onClick={() => void healthBridge.testNotification().catch(() => undefined)}
        >
          Envoyer une notification de test
        </button>
        <button type="button" className="kadrel-secondary" onClick={() => void healthBridge.quit().catch(() => undefined)}>
          Quitter Tuvik Kadrel
        </button>
      </div>
    </section>
  );
}

function ConnectionPanel({ view, state }: { view: ShellView; state: HealthSnapshot | null }) {
  const { account } = view;
  const system = useSystemName();
  return (
    <section className="kadrel-panel">
      <h2>Connexion et confidentialité</h2>
      <p>
        {namingSystem('Votre session Tuvik ID est protégée par Windows.', system)} Aucun mot de passe n’est
        enregistré par Kadrel.
      </p>
      <p>L’accès sans surveillance reste désactivé.</p>
      {state && state.trayAvailable === false ? (
        <p>La zone de notification est indisponible. Fermer cette fenêtre quittera Kadrel.</p>
      ) : null}
      {state && typeof state.notificationError === 'string' && state.notificationError !== '' ? (
        <p>{outside(state.notificationError)}</p>
      ) : null}
      {state && typeof state.error === 'string' && state.error !== '' ? <p role="status">{outside(state.error)}</p> : null}
      <div>
        <button
          type="button"
          className="kadrel-secondary"
          disabled={!account.native || account.busy}
          onClick={() => void account.refresh()}
        >
          <RefreshCw size={16} aria-hidden="true" />
          Actualiser Mon Tuvik
        </button>
      </div>
    </section>
  );
}

export function SettingsPage({ view }: { view: ShellView }) {
  const { account, health, profile, thisDevice } = view;
  const isOwner =
    !!profile && isObject(profile.organization) && profile.organization.membershipRole === 'OWNER';
  return (
    <>
      <PageHeading title="Vos préférences" intro="Vous gardez la maîtrise de Tuvik Kadrel." />
      <SectionBoundary>
        <VersionPanel build={account.buildInfo} />
      </SectionBoundary>
      <SectionBoundary>
        <AboutPanel build={account.buildInfo} />
      </SectionBoundary>
      {thisDevice && typeof thisDevice.id === 'string' ? (
        <SectionBoundary>
          <UnattendedAssistancePanel
            key={thisDevice.id}
            deviceId={thisDevice.id}
            enabled={thisDevice.unattendedEnabled === true}
            isOwner={isOwner}
            onRefresh={() => void account.refresh()}
          />
        </SectionBoundary>
      ) : null}
      <SectionBoundary>
        <PreferencesPanel
          preferences={health.preferences}
          busy={health.busy}
          error={health.error}
          change={(next) => void health.change(next)}
        />
      </SectionBoundary>
      <SectionBoundary>
        <ConnectionPanel view={view} state={health.state} />
      </SectionBoundary>
    </>
  );
}
