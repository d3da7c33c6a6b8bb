import { PageHeading } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { UNIT_SPACE, countOf, formatDateTime, formatGigabytes, formatPercent } from '../../shared/format';
import type { ComputerInfo, DeviceHealth } from '../../shared/records';
import { textOf } from '../../shared/read';
import { namingSystem, useSystemName } from '../../shared/systemName';

function Figure({ label, value, sub }: { label: string; value: string; sub: string }) {
  return (
    <div>
      <span className="label">{label}</span>
      <strong>{value}</strong>
      <small>{sub}</small>
    </div>
  );
}

function usedBytes(total: number, free: number): number {
  return Math.max(0, total - free);
}

export function ComputerDetails({ health, storage }: { health: DeviceHealth; storage: boolean }) {
  const system = useSystemName();
  const hours = Math.floor(health.uptimeSeconds / 3600);
  const minutes = Math.floor((health.uptimeSeconds % 3600) / 60);
  return (
    <>
      {storage ? (
        <PageHeading
          title="Votre stockage, en clair."
          intro="Vos volumes locaux fixes. Tuvik ne consulte ni les noms ni le contenu de vos fichiers."
        />
      ) : (
        <PageHeading
          title="Mieux connaître votre ordinateur."
          intro={namingSystem(
            'Informations Windows collectées localement, avec votre choix de partage dans Paramètres.',
            system,
          )}
        />
      )}
      <section className="kadrel-panel">
        <h2>{health.deviceName}</h2>
        {!storage ? (
          <div className="kadrel-stats">
            <Figure label="Système" value={health.windowsVersion} sub={health.architecture} />
            <Figure
              label="Mémoire vive"
              value={formatGigabytes(health.memoryTotalBytes)}
              sub={`${formatGigabytes(health.memoryAvailableBytes)} disponibles`}
            />
            <Figure label="Temps depuis le démarrage" value={`${hours}${UNIT_SPACE}h`} sub={countOf(minutes, 'minute')} />
          </div>
        ) : health.volumes.length === 0 ? (
          <p>Aucun volume fixe accessible.</p>
        ) : (
          health.volumes.map((volume, index) => (
            <div className="health-volume" key={`${textOf(volume.id)}-${index}`}>
              <div className="health-volume-head">
                <div>
                  <h3>Volume {textOf(volume.id)}</h3>
                  <span>
                    {formatGigabytes(volume.freeBytes)} libres sur {formatGigabytes(volume.totalBytes)}
                  </span>
                </div>
                <small>{`${formatPercent(volume.freePercent)}${UNIT_SPACE}% libres`}</small>
              </div>
              <progress
                className="kadrel-bar"
                max={volume.totalBytes}
                value={usedBytes(volume.totalBytes, volume.freeBytes)}
                aria-label={`Espace utilisé sur ${textOf(volume.id)}`}
              />
            </div>
          ))
        )}
        {health.unavailableVolumes > 0 ? (
          <p>{health.unavailableVolumes} volume(s) non accessible(s). Leur état reste non vérifié.</p>
        ) : null}
        <small>Dernière mesure : {formatDateTime(health.collectedAtMs)}</small>
      </section>
    </>
  );
}

export function LocalComputerView({ facts, storage }: { facts: ComputerInfo | null; storage: boolean }) {
  const system = useSystemName();
  return (
    <>
      {storage ? (
        <PageHeading
          title="Votre stockage, en clair."
          intro={namingSystem('Les chiffres ci-dessous sont lus sur le disque Windows. Aucun fichier n’est supprimé.', system)}
        />
      ) : (
        <PageHeading title="Mieux connaître votre ordinateur." intro="Ces informations restent sur votre ordinateur." />
      )}
      {!facts ? (
        <section className="kadrel-panel">
          <p>Les informations natives de cet ordinateur ne sont pas disponibles dans cet aperçu.</p>
        </section>
      ) : (
        <section className="kadrel-panel">
          <h2>{facts.name}</h2>
          {storage ? (
            <>
              <div className="kadrel-stats">
                <Figure label={`Disque ${facts.disk}`} value={formatGigabytes(facts.diskTotal)} sub="Capacité totale" />
                <Figure
                  label="Espace disponible"
                  value={formatGigabytes(facts.diskAvailable)}
                  sub="Disponible pour vos fichiers"
                />
              </div>
              <progress
                className="kadrel-bar"
                max={facts.diskTotal}
                value={usedBytes(facts.diskTotal, facts.diskAvailable)}
                aria-label="Espace disque utilisé"
              />
              <p>Le nettoyage avec aperçu et validation des fichiers sera ajouté ultérieurement.</p>
            </>
          ) : (
            <div className="kadrel-stats">
              <Figure label="Système" value={facts.os} sub={facts.architecture} />
              <Figure
                label="Mémoire vive"
                value={formatGigabytes(facts.memoryTotal)}
                sub={`${formatGigabytes(facts.memoryAvailable)} disponibles`}
              />
              <Figure
                label="Processeurs logiques"
                value={String(facts.logicalProcessors)}
                sub="Capacité de traitement simultané"
              />
            </div>
          )}
        </section>
      )}
    </>
  );
}

export function ComputerPage({ view, storage }: { view: ShellView; storage: boolean }) {
  const health = view.health.state?.health ?? null;
  return health ? (
    <ComputerDetails health={health} storage={storage} />
  ) : (
    <LocalComputerView facts={view.account.computer} storage={storage} />
  );
}
