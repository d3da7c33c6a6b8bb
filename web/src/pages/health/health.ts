// The page's own reading of the health record: verdict, labels and alert texts.
import { readableDate } from '../../shared/format';
import type { Alert, DeviceHealth, HealthSnapshot } from '../../shared/records';
import type { PageName } from '../../shell/pages';

export const STALE_AFTER_MS = 900_000;

export function healthVerdict(snapshot: HealthSnapshot | null, nowMs: number): string {
  const health = snapshot?.health ?? null;
  // A record whose collection time cannot be read or shown is as good as an old one.
  if (!health || !readableDate(health.collectedAtMs) || nowMs - health.collectedAtMs! > STALE_AFTER_MS)
    return 'État non vérifié';
  const alerts = snapshot?.alerts ?? [];
  if (alerts.some((a) => a.severity === 'CRITICAL')) return 'Intervention conseillée';
  if (alerts.some((a) => a.severity === 'WARNING')) return 'À surveiller';
  if (health.backupConfigured === false) return 'Action recommandée';
  // An unreadable count of unreadable volumes cannot vouch for every volume.
  if (
    health.protectionStatus !== 'VERIFIED' ||
    health.backupStatus !== 'SUCCESS' ||
    health.unavailableVolumes === null ||
    health.unavailableVolumes > 0
  )
    return 'État non vérifié';
  return 'Tout va bien';
}

function isSetTime(value: number | null | undefined): boolean {
  return typeof value === 'number' && value !== 0;
}

export function backupStatusLabel(health: DeviceHealth | null | undefined): string {
  if (!health) return 'État non vérifié';
  if (health.backupConfigured === false && health.backupStatus === 'NOT_CONFIGURED') return 'Non configuré';
  if (health.backupStatus === 'SUCCESS' && isSetTime(health.backupLastSuccessAtMs)) return 'Dernière réussite connue';
  if (health.backupStatus === 'FAILED' && isSetTime(health.backupLastFailureAtMs)) return 'À vérifier';
  if (health.backupStatus === 'RUNNING') return 'En cours';
  return 'État non vérifié';
}

export interface AlertEntry {
  title: string;
  advice: string;
  section: PageName;
}

export const alertCatalogue: Record<string, AlertEntry> = {
  STORAGE_WARNING: {
    title: 'Stockage à surveiller',
    advice: 'Quelques fichiers peuvent être déplacés ou archivés. Tuvik peut vous accompagner.',
    section: 'Stockage',
  },
  STORAGE_CRITICAL: {
    title: 'Espace disponible faible',
    advice: 'Prévoir de libérer de l’espace aidera votre ordinateur à fonctionner normalement.',
    section: 'Stockage',
  },
  BACKUP_NOT_CONFIGURED: {
    title: 'Sauvegarde Tuvik non configurée',
    advice: 'Faites le point sur les copies de vos fichiers importants avec Tuvik.',
    section: 'Sauvegardes',
  },
  BACKUP_STALE: {
    title: 'Sauvegarde à vérifier',
    advice: 'La dernière réussite connue est ancienne. Demandez un contrôle à Tuvik.',
    section: 'Sauvegardes',
  },
  BACKUP_FAILED: {
    title: 'Dernière sauvegarde à vérifier',
    advice: 'Le moteur a signalé un échec. Demandez de l’aide pour vérifier la sauvegarde.',
    section: 'Sauvegardes',
  },
  PROTECTION_WARNING: {
    title: 'Protection à vérifier',
    advice: 'Un point de protection nécessite un contrôle avec Tuvik.',
    section: 'Protection',
  },
  DEVICE_OFFLINE: {
    title: 'Ordinateur hors ligne',
    advice: 'La communication est interrompue. Votre ordinateur peut simplement être éteint ou sans connexion.',
    section: 'Mon ordinateur',
  },
};

export function catalogueEntry(alert: Alert): AlertEntry | null {
  return Object.prototype.hasOwnProperty.call(alertCatalogue, alert.type) ? alertCatalogue[alert.type] : null;
}

/** The alerts shown on Accueil: a snoozed backup reminder is left out. */
export function visibleAlerts(snapshot: HealthSnapshot | null, snoozedUntilMs: number, nowMs: number): Alert[] {
  if (!snapshot) return [];
  return snapshot.alerts.filter((a) => !(a.type === 'BACKUP_NOT_CONFIGURED' && snoozedUntilMs >= nowMs));
}
