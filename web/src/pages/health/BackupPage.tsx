import { AppointmentButton, PageHeading } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { formatDate, formatDateTime } from '../../shared/format';
import { backupStatusLabel } from './health';
import { unbroken } from '../../shared/unbroken';

export function BackupPage({ view }: { view: ShellView }) {
  const health = view.health.state?.health ?? null;
  const snoozedUntil = view.health.preferences?.backupReminderSnoozedUntilMs ?? 0;
  const lastSuccess = health?.backupLastSuccessAtMs ? formatDateTime(health.backupLastSuccessAtMs) : null;
  const snoozedTo = snoozedUntil > Date.now() ? formatDate(snoozedUntil) : null;
  return (
    <>
      <PageHeading
        title="Vos fichiers méritent une sauvegarde."
        intro="Un accompagnement pour préparer et vérifier vos copies importantes."
      />
      <section className="kadrel-panel">
        <span className="kadrel-status">{backupStatusLabel(health)}</span>
        <p>
          {health?.backupConfigured === false
            ? 'Sauvegarde Tuvik non configurée sur cet ordinateur.'
            : 'L’état de sauvegarde n’est pas vérifié.'}{' '}
          Le moteur de sauvegarde automatique reste en préparation.
        </p>
        {lastSuccess ? <p>{unbroken('Dernière réussite connue :')} {lastSuccess}</p> : null}
        <div className="kadrel-actions">
          <button type="button" className="kadrel-secondary" onClick={() => view.setPage('Assistance')}>
            Demander conseil
          </button>
          <AppointmentButton />
          <button type="button" className="kadrel-text-button" onClick={() => void view.health.snooze()}>
            Configurer plus tard
          </button>
        </div>
        {snoozedTo ? <p>Rappel reporté au {snoozedTo}.</p> : null}
      </section>
    </>
  );
}
