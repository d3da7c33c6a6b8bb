import { describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import { wholeText } from '../../test/text';
import userEvent from '@testing-library/user-event';
import type { DeviceHealth, HealthSnapshot } from '../../shared/records';
import { backupStatusLabel, healthVerdict } from './health';
import { HealthAlerts } from './HomePage';
import { ComputerDetails } from './ComputerPage';
import { sampleHealth } from '../../test/records';

const NOW = 1_800_000_000_000;

const record = (over: Partial<DeviceHealth> = {}) => sampleHealth({ collectedAtMs: NOW, ...over });

function snapshot(health: DeviceHealth | null, alerts: HealthSnapshot['alerts'] = []): HealthSnapshot {
  return {
    simulation: null,
    health,
    deviceId: null,
    connected: false,
    lastSentAtMs: null,
    nextRetryAtMs: null,
    error: null,
    trayAvailable: true,
    notificationError: null,
    alerts,
  };
}

const critical = { id: 'a', type: 'STORAGE_CRITICAL', volumeId: 'C:', severity: 'CRITICAL' };
const warning = { id: 'b', type: 'PROTECTION_WARNING', volumeId: null, severity: 'WARNING' };

describe('healthVerdict', () => {
  it.each([
    ['no snapshot', null, 'État non vérifié'],
    ['no record', snapshot(null), 'État non vérifié'],
    ['collected 900,000 ms ago', snapshot(record({ collectedAtMs: NOW - 900_000 })), 'Tout va bien'],
    ['collected 900,001 ms ago', snapshot(record({ collectedAtMs: NOW - 900_001 })), 'État non vérifié'],
    ['a critical and a warning alert', snapshot(record(), [warning, critical]), 'Intervention conseillée'],
    ['a warning alert', snapshot(record(), [warning]), 'À surveiller'],
    ['backup not configured', snapshot(record({ backupConfigured: false })), 'Action recommandée'],
    ['protection not verified', snapshot(record({ protectionStatus: 'UNKNOWN' })), 'État non vérifié'],
    ['backup not a success', snapshot(record({ backupStatus: 'RUNNING' })), 'État non vérifié'],
    ['an unreadable volume', snapshot(record({ unavailableVolumes: 1 })), 'État non vérifié'],
  ])('%s gives %j', (_case, snap, verdict) => {
    expect(healthVerdict(snap, NOW)).toBe(verdict);
  });
});

describe('backupStatusLabel', () => {
  it.each([
    [null, 'État non vérifié'],
    [record({ backupConfigured: false, backupStatus: 'NOT_CONFIGURED' }), 'Non configuré'],
    [record({ backupConfigured: null, backupStatus: 'NOT_CONFIGURED' }), 'État non vérifié'],
    [record({ backupStatus: 'SUCCESS', backupLastSuccessAtMs: NOW }), 'Dernière réussite connue'],
    [record({ backupStatus: 'SUCCESS', backupLastSuccessAtMs: 0 }), 'État non vérifié'],
    [record({ backupStatus: 'FAILED', backupLastFailureAtMs: NOW }), 'À vérifier'],
    [record({ backupStatus: 'RUNNING' }), 'En cours'],
  ])('%#: %j', (health, label) => {
    expect(backupStatusLabel(health)).toBe(label);
  });
});

describe('HealthAlerts', () => {
  const backup = { id: 'c', type: 'BACKUP_NOT_CONFIGURED', volumeId: null, severity: 'WARNING' };

  it('hides a snoozed backup reminder, and the whole panel when it was the only alert', () => {
    vi.spyOn(Date, 'now').mockReturnValue(NOW);
    const props = { setPage: vi.fn(), snooze: vi.fn() };
    const view = render(<HealthAlerts snapshot={snapshot(record(), [backup])} snoozedUntilMs={NOW + 1} {...props} />);
    expect(view.container).toBeEmptyDOMElement();
    view.rerender(<HealthAlerts snapshot={snapshot(record(), [backup])} snoozedUntilMs={NOW - 1} {...props} />);
    expect(screen.getByRole('heading', { name: 'Sauvegarde Tuvik non configurée' })).toBeInTheDocument();
  });

  it('draws catalogue alerts with their actions and skips unknown types', async () => {
    const setPage = vi.fn();
    const snooze = vi.fn();
    const unknown = { id: 'z', type: 'SOMETHING_ELSE', volumeId: null, severity: 'WARNING' };
    const { container } = render(
      <HealthAlerts snapshot={snapshot(record(), [critical, unknown, backup])} snoozedUntilMs={0} setPage={setPage} snooze={snooze} />,
    );
    expect(
      screen.getByText(
        wholeText('Dernière synchronisation : à vérifier. Les recommandations ci-dessous correspondent au dernier état reçu par Tuvik.'),
      ),
    ).toBeInTheDocument();
    expect(container.querySelectorAll('.health-alert')).toHaveLength(2);
    expect(screen.getByRole('heading', { name: 'Espace disponible faible · C:' }).closest('article')).toHaveClass(
      'severity-critical',
    );
    await userEvent.click(screen.getByRole('button', { name: 'Voir stockage' }));
    await userEvent.click(screen.getByRole('button', { name: 'Configurer plus tard' }));
    expect(setPage).toHaveBeenCalledWith('Stockage');
    expect(snooze).toHaveBeenCalledTimes(1);
  });
});

describe('ComputerDetails', () => {
  it.each([
    [60, '0 h', '1 minutes'],
    [3600 + 120, '1 h', '2 minutes'],
    [3725, '1 h', '2 minutes'],
    [59, '0 h', '0 minutes'],
  ])('an uptime of %d s reads %j and %j, unit kept on the line of its number', (uptimeSeconds, hours, minutes) => {
    const { container } = render(<ComputerDetails health={record({ uptimeSeconds })} storage={false} />);
    const texts = [...container.querySelectorAll('.kadrel-stats strong, .kadrel-stats small')].map((e) => e.textContent);
    expect(texts).toContain(hours);
    expect(texts).toContain(minutes);
  });

  it('keeps the percent sign and the units with their numbers', () => {
    const health = record({
      volumes: [{ id: 'C:', kind: 'FIXED', totalBytes: 16 * 1_073_741_824, freeBytes: 7.136 * 1_073_741_824, freePercent: 44.6 }],
    });
    const { container } = render(<ComputerDetails health={health} storage />);
    const volume = container.querySelector('.health-volume')!;
    expect(volume.textContent).toContain('44,6 % libres');
    expect(volume.textContent).toContain('7,1 Go libres sur 16 Go');
    // Each number and its unit sit in a run that does not wrap.
    expect([...volume.querySelectorAll('.no-break')].map((e) => e.textContent)).toEqual(['7,1 Go', '16 Go', '44,6 %']);
  });

  it('shows uptime in hours and minutes, volumes and unreadable volumes', () => {
    const health = record({
      volumes: [{ id: 'C:', kind: 'FIXED', totalBytes: 4 * 1_073_741_824, freeBytes: 1_610_612_736, freePercent: 37.5 }],
      unavailableVolumes: 2,
    });
    const { rerender } = render(<ComputerDetails health={health} storage={false} />);
    expect(screen.getByText('1 h')).toBeInTheDocument();
    expect(screen.getByText('2 minutes')).toBeInTheDocument();
    rerender(<ComputerDetails health={health} storage />);
    expect(screen.getByText(wholeText('1,5 Go libres sur 4 Go'))).toBeInTheDocument();
    expect(screen.getByText(wholeText('37,5 % libres'))).toBeInTheDocument();
    expect(screen.getByRole('progressbar', { name: 'Espace utilisé sur C:' })).toHaveAttribute('value', String(2.5 * 1_073_741_824));
    expect(screen.getByText('2 volume(s) non accessible(s). Leur état reste non vérifié.')).toBeInTheDocument();
  });
});
