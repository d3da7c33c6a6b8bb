import type { ReactNode } from 'react';
import { PageHeading } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { formatDateTime, formatGigabytes, formatNumber, formatPercent } from '../../shared/format';
import { outside } from '../../shared/outside';
import type { ComputerInfo, DeviceHealth } from '../../shared/records';
import { namingSystem, useSystemName } from '../../shared/systemName';
import { NoBreak, unbroken } from '../../shared/unbroken';

/** A figure whose value could not be read shows this in its place. */
const ABSENT = '—';

function Figure({ label, value, sub }: { label: ReactNode; value: ReactNode; sub: ReactNode }) {
  return (
    <div>
      <span className="label">{label}</span>
      <strong>{value ?? ABSENT}</strong>
      {sub ? <small>{sub}</small> : null}
    </div>
  );
}

/** A figure and its unit, kept on one line; null when there is none to show. */
function kept(text: string | null): ReactNode {
  return text === null ? null : <NoBreak>{text}</NoBreak>;
}

function gigabytes(bytes: number | null): ReactNode {
  return bytes === null ? null : kept(formatGigabytes(bytes));
}

function available(bytes: number | null): ReactNode {
  const shown = gigabytes(bytes);
  return shown === null ? null : <>{shown} disponibles</>;
}

/** A usage bar, drawn only when both figures are known and can be shown. */
function UsageBar({ total, free, label }: { total: number | null; free: number | null; label: string }) {
  if (total === null || free === null || total <= 0 || formatGigabytes(total) === null || formatGigabytes(free) === null)
    return null;
  return <progress className="kadrel-bar" max={total} value={Math.max(0, total - free)} aria-label={label} />;
}

export function ComputerDetails({ health, storage }: { health: DeviceHealth; storage: boolean }) {
  const system = useSystemName();
  const uptime = health.uptimeSeconds !== null && health.uptimeSeconds >= 0 ? health.uptimeSeconds : null;
  const hours = uptime === null ? null : formatNumber(Math.floor(uptime / 3600));
  const unavailable = health.unavailableVolumes !== null && health.unavailableVolumes > 0 ? formatNumber(health.unavailableVolumes) : null;
  const measured = formatDateTime(health.collectedAtMs);
  const name = outside(health.deviceName);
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
        {name ? <h2>{name}</h2> : null}
        {!storage ? (
          <div className="kadrel-stats">
            <Figure label="Système" value={outside(health.windowsVersion)} sub={outside(health.architecture)} />
            <Figure
              label="Mémoire vive"
              value={gigabytes(health.memoryTotalBytes)}
              sub={available(health.memoryAvailableBytes)}
            />
            <Figure
              label="Temps depuis le démarrage"
              value={hours === null ? null : kept(`${hours} h`)}
              sub={hours === null || uptime === null ? null : kept(`${Math.floor((uptime % 3600) / 60)} minutes`)}
            />
          </div>
        ) : health.volumes.length === 0 ? (
          <p>Aucun volume fixe accessible.</p>
        ) : (
          health.volumes.map((volume, index) => {
            const percent = formatPercent(volume.freePercent);
            return (
              <div className="health-volume" key={`${volume.id}-${index}`}>
                <div className="health-volume-head">
                  <div>
                    <h3>Volume {outside(volume.id)}</h3>
                    <span>
                      {gigabytes(volume.freeBytes) ?? ABSENT} libres sur {gigabytes(volume.totalBytes) ?? ABSENT}
                    </span>
                  </div>
                  {percent !== null ? (
                    <small>
                      <NoBreak>{`${percent} %`}</NoBreak> libres
                    </small>
                  ) : null}
                </div>
                <UsageBar
                  total={volume.totalBytes}
                  free={volume.freeBytes}
                  label={`Espace utilisé sur ${volume.id}`.trim()}
                />
              </div>
            );
          })
        )}
        {unavailable !== null ? (
          <p>{unavailable} volume(s) non accessible(s). Leur état reste non vérifié.</p>
        ) : null}
        {measured ? <small>{unbroken('Dernière mesure :')} {measured}</small> : null}
      </section>
    </>
  );
}

export function LocalComputerView({ facts, storage }: { facts: ComputerInfo | null; storage: boolean }) {
  const system = useSystemName();
  const name = facts ? outside(facts.name) : null;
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
          {name ? <h2>{name}</h2> : null}
          {storage ? (
            <>
              <div className="kadrel-stats">
                <Figure label={<>Disque {outside(facts.disk)}</>} value={gigabytes(facts.diskTotal)} sub="Capacité totale" />
                <Figure
                  label="Espace disponible"
                  value={gigabytes(facts.diskAvailable)}
                  sub="Disponible pour vos fichiers"
                />
              </div>
              <UsageBar total={facts.diskTotal} free={facts.diskAvailable} label="Espace disque utilisé" />
              <p>Le nettoyage avec aperçu et validation des fichiers sera ajouté ultérieurement.</p>
            </>
          ) : (
            <div className="kadrel-stats">
              <Figure label="Système" value={outside(facts.os)} sub={outside(facts.architecture)} />
              <Figure label="Mémoire vive" value={gigabytes(facts.memoryTotal)} sub={available(facts.memoryAvailable)} />
              <Figure
                label="Processeurs logiques"
                value={facts.logicalProcessors === null ? null : formatNumber(facts.logicalProcessors)}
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
