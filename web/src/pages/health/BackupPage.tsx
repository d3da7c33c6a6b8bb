import { AppointmentButton, PageHeading } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { formatDate, formatDateTime } from '../../shared/format';
import { backupStatusLabel } from './health';

export function BackupPage({ view }: { view: ShellView }) {
  const health = view.health.state?.health ?? null;
  const snoozedUntil = view.health.preferences?.backupReminderSnoozedUntilMs ?? 0;
  const lastSuccess = health?.backupLastSuccessAtMs;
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
        {typeof lastSuccess === 'number' && lastSuccess !== 0 ? (
          <p>Dernière réussite connue : {formatDateTime(lastSuccess)}</p>
        ) : null}
        <div className="kadrel-actions">
          <button type="button" className="kadrel-secondary" onClick={() => view.setPage('Assistance')}>
            Demander conseil
          </button>
          <AppointmentButton />
          <button type="button" className="kadrel-text-button" onClick={() => void view.health.snooze()}>
            Configurer plus tard
          </button>
        </div>
        {snoozedUntil > Date.now() ? <p>Rappel reporté au {formatDate(snoozedUntil)}.</p> : null}
      </section>
    </>
  );
}
