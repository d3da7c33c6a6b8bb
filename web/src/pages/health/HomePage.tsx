import { ChevronRight, Folder, Lock } from 'lucide-react';
import { BookOpen, Cloud, HardDrive, Headphones, Monitor, OutwardArrow, Palette, ShieldCheck } from '../../shell/icons';
import { AppointmentButton, ShortcutCard } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { openPortalLink } from '../../shared/bridge';
import { formatDateTime, formatGigabytes } from '../../shared/format';
import { Separated, outside } from '../../shared/outside';
import { isObject, nonEmpty, objectsOf, textOf } from '../../shared/read';
import type { HealthSnapshot, ProfileAppointment, ProfileDocument } from '../../shared/records';
import { namingSystem, useSystemName } from '../../shared/systemName';
import { firstWord } from '../../shared/text';
import { isActiveService, profileServices, serviceDisplayName } from '../account/services';
import { backupStatusLabel, catalogueEntry, healthVerdict, visibleAlerts } from './health';
import type { PageName } from '../../shell/pages';
import { NoBreak, unbroken } from '../../shared/unbroken';

export function HealthSummary(props: {
  snapshot: HealthSnapshot | null;
  associatedName: string | null;
  sharing: boolean;
  setPage(page: PageName): void;
}) {
  const { snapshot } = props;
  const system = useSystemName();
  const health = snapshot?.health ?? null;
  const collected = health ? formatDateTime(health.collectedAtMs) : null;
  const pill = !props.sharing
    ? 'Supervision suspendue'
    : !snapshot?.deviceId
      ? 'Informations locales'
      : snapshot.connected
        ? 'Supervision connectée'
        : 'Liaison à vérifier';
  return (
    <section className="kadrel-panel health-summary">
      <div className="kadrel-heading">
        <span className="kadrel-eyebrow">SANTÉ DE VOTRE ORDINATEUR</span>
        <h2>{healthVerdict(snapshot, Date.now())}</h2>
        <p>
          {props.associatedName ? (
            <>Associé à {outside(props.associatedName)}</>
          ) : snapshot?.deviceId ? (
            'Appareil associé à Tuvik. Connectez-vous pour retrouver son équipement.'
          ) : (
            'Ordinateur à associer dans Assistance'
          )}
        </p>
      </div>
      <div className="health-summary-end">
        <span className="kadrel-status">{pill}</span>
        <small>
          {collected ? `Collecte du ${collected}` : namingSystem('En attente de la collecte Windows', system)}
        </small>
        <button type="button" className="kadrel-text-button" onClick={() => props.setPage('Mon ordinateur')}>
          Voir l’état du PC →
        </button>
      </div>
    </section>
  );
}

export function HealthAlerts(props: {
  snapshot: HealthSnapshot | null;
  snoozedUntilMs: number;
  setPage(page: PageName): void;
  snooze(): void;
}) {
  const alerts = visibleAlerts(props.snapshot, props.snoozedUntilMs, Date.now());
  if (alerts.length === 0) return null;
  const lastSent = props.snapshot?.lastSentAtMs ? formatDateTime(props.snapshot.lastSentAtMs) : null;
  return (
    <section className="kadrel-panel">
      <h2>Les points à regarder ensemble</h2>
      <p>
        {unbroken('Dernière synchronisation :')} {lastSent ?? 'à vérifier'}. Les recommandations ci-dessous
        correspondent au dernier état reçu par Tuvik.
      </p>
      {alerts.map((alert, index) => {
        const entry = catalogueEntry(alert);
        if (!entry) return null;
        const volume = nonEmpty(alert.volumeId);
        return (
          <article
            key={`${textOf(alert.id)}-${index}`}
            className={`health-alert severity-${textOf(alert.severity).toLowerCase()}`}
          >
            <h3>
              <Separated parts={[entry.title, outside(volume)]} />
            </h3>
            <details>
              <summary>Comprendre</summary>
              <p>{entry.advice}</p>
            </details>
            <div className="health-actions">
              <button type="button" className="kadrel-secondary" onClick={() => props.setPage(entry.section)}>
                Voir {entry.section.toLowerCase()}
              </button>
              <button type="button" className="kadrel-text-button" onClick={() => props.setPage('Assistance')}>
                Demander de l’aide
              </button>
              <AppointmentButton />
              {alert.type === 'BACKUP_NOT_CONFIGURED' ? (
                <button type="button" className="kadrel-text-button" onClick={props.snooze}>
                  Configurer plus tard
                </button>
              ) : null}
            </div>
          </article>
        );
      })}
    </section>
  );
}

function protectionValue(status: string | undefined): string {
  if (status === 'WARNING') return 'À surveiller';
  if (status === 'VERIFIED') return 'Dernier état vérifié';
  return 'État non vérifié';
}

export function HomePage({ view }: { view: ShellView }) {
  const { account, health, profile, setPage } = view;
  const auth = account.auth;
  const record = health.state?.health ?? null;
  const facts = account.computer;
  const name = profile && isObject(profile.user) ? firstWord(textOf(profile.user.name)) : '';
  const shortcuts = profile && isObject(profile.shortcuts) ? profile.shortcuts : null;
  const associatedName = nonEmpty(view.thisEquipment?.name) ?? nonEmpty(view.thisDevice?.name);

  // The free space of the record's volumes, when every one of them could be read.
  const freeBytes =
    record && record.volumes.every((v) => v.freeBytes !== null)
      ? record.volumes.reduce((sum, v) => sum + (v.freeBytes ?? 0), 0)
      : null;
  const freeShown =
    (freeBytes !== null ? formatGigabytes(freeBytes) : null) ??
    (facts && facts.diskAvailable !== null ? formatGigabytes(facts.diskAvailable) : null);
  const storageValue =
    freeShown !== null ? (
      <>
        <NoBreak>{freeShown}</NoBreak> disponibles
      </>
    ) : (
      'Informations locales'
    );
  const computerText = outside(record?.deviceName) ?? outside(facts?.name) ?? 'Les informations de votre PC';
  const computerValue =
    outside(record?.windowsVersion, { line: true }) ??
    (facts && (nonEmpty(facts.os) || nonEmpty(facts.architecture)) ? (
      <Separated parts={[outside(facts.os, { line: true }), outside(facts.architecture, { line: true })]} />
    ) : (
      'Informations locales'
    ));

  const { services, entitlements } = profile ? profileServices(profile) : { services: [], entitlements: [] };
  const active = services.filter((s) => isActiveService(s, entitlements)).map((s) => serviceDisplayName(s.module));
  const organization = profile && isObject(profile.organization) ? nonEmpty(profile.organization.name) : null;
  // An appointment with neither a title nor a date to show has no line.
  const appointments = (profile ? objectsOf<ProfileAppointment>(profile.appointments) : []).filter(
    (a) => textOf(a.title).trim() !== '' || formatDateTime(textOf(a.startAt)) !== null,
  );
  const documents = profile ? objectsOf<ProfileDocument>(profile.documents).slice(0, 4) : [];

  return (
    <>
      <div className="kadrel-heading">
        <span className="kadrel-eyebrow">BIENVENUE CHEZ VOUS</span>
        <h1>{profile ? <>Bonjour {outside(name)}</> : 'Tout Tuvik, sur votre ordinateur.'}</h1>
        <p>Un seul point d’entrée pour votre ordinateur, vos services et votre assistance.</p>
      </div>
      {!auth.signedIn ? (
        <section className="kadrel-connect">
          <Lock size={25} className="kadrel-connect-icon" aria-hidden="true" />
          <div className="kadrel-connect-body">
            <h2>Votre compte Tuvik vous attend.</h2>
            <p>
              Retrouvez Mon Tuvik avec votre adresse e-mail habituelle. La connexion s’ouvre dans une fenêtre sécurisée
              de Tuvik Kadrel.
            </p>
            <div className="kadrel-actions">
              <button
                type="button"
                className="kadrel-primary"
                disabled={!account.native || account.busy || auth.pending}
                onClick={() => void account.login()}
              >
                {auth.pending ? 'Connexion en cours…' : 'Se connecter avec Tuvik ID'}
                <ChevronRight size={18} aria-hidden="true" />
              </button>
              {auth.pending ? (
                <button type="button" className="kadrel-text-button" onClick={() => void account.logout()}>
                  Annuler
                </button>
              ) : null}
            </div>
          </div>
        </section>
      ) : null}
      <HealthSummary
        snapshot={health.state}
        associatedName={associatedName}
        sharing={health.preferences?.healthSharingEnabled ?? false}
        setPage={setPage}
      />
      <div className="kadrel-cards">
        <ShortcutCard
          icon={Monitor}
          title="Mon ordinateur"
          text={computerText}
          value={computerValue}
          onOpen={() => setPage('Mon ordinateur')}
        />
        <ShortcutCard
          icon={HardDrive}
          title="Stockage"
          text="Faites de la place, en connaissance de cause."
          value={storageValue}
          onOpen={() => setPage('Stockage')}
        />
        <ShortcutCard
          icon={Cloud}
          title="Sauvegarde"
          text="Préparez la protection de vos fichiers."
          value={backupStatusLabel(record)}
          onOpen={() => setPage('Sauvegardes')}
        />
        <ShortcutCard
          icon={ShieldCheck}
          title="Protection"
          text="Comprendre la sécurité de votre ordinateur."
          value={protectionValue(record?.protectionStatus)}
          onOpen={() => setPage('Protection')}
        />
        <ShortcutCard
          icon={Headphones}
          title="Assistance"
          text={unbroken('Une question ? Tuvik vous accompagne.')}
          value="Demander de l’aide"
          onOpen={() => setPage('Assistance')}
        />
        {shortcuts?.academy === true ? (
          <ShortcutCard
            icon={BookOpen}
            title="Academy"
            text="Progressez, à votre rythme."
            value="Vos formations"
            onOpen={() => setPage('Academy')}
          />
        ) : null}
        {shortcuts?.art === true ? (
          <ShortcutCard
            icon={Palette}
            title="Art"
            text="Retrouvez votre atelier."
            value="Vos œuvres"
            onOpen={() => setPage('Art')}
          />
        ) : null}
      </div>
      <HealthAlerts
        snapshot={health.state}
        snoozedUntilMs={health.preferences?.backupReminderSnoozedUntilMs ?? 0}
        setPage={setPage}
        snooze={() => void health.snooze()}
      />
      {profile ? (
        <section className="kadrel-panel">
          <h2>Vos services actifs</h2>
          <p>{active.length > 0 ? active.join(' · ') : 'Aucun service supplémentaire actif.'}</p>
          <div>
            <AppointmentButton />
          </div>
        </section>
      ) : null}
      {profile ? (
        <section className="kadrel-panel">
          <h2>{outside(organization) ?? 'Mon Tuvik'}</h2>
          <div className="kadrel-two">
            <div>
              <h3>Vos prochains rendez-vous</h3>
              {appointments.length === 0 ? (
                <p>Aucun rendez-vous à afficher.</p>
              ) : (
                <ul>
                  {appointments.map((a, i) => (
                    <li key={`${textOf(a.id)}-${i}`}>
                      <span>
                        <Separated parts={[outside(a.title), outside(formatDateTime(textOf(a.startAt)))]} />
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </div>
            <div>
              <h3>Vos documents</h3>
              {documents.length === 0 ? (
                <p>Aucun document à afficher.</p>
              ) : (
                <ul>
                  {documents.map((d, i) => (
                    <li key={`${textOf(d.id)}-${i}`}>
                      <Folder size={15} aria-hidden="true" />
                      {outside(d.name)}
                    </li>
                  ))}
                </ul>
              )}
              <button
                type="button"
                className="kadrel-text-button"
                onClick={() => void openPortalLink('/mon-tuvik/documents').catch(view.portalFailed)}
              >
                Consulter dans Mon Tuvik <OutwardArrow size={14} aria-hidden="true" />
              </button>
            </div>
          </div>
        </section>
      ) : null}
    </>
  );
}
