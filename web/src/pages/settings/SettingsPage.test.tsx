import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { AboutPanel, PreferencesPanel, VersionPanel } from './SettingsPage';
import { installFakeBridge, never } from '../../test/fakeBridge';
import { sampleBuild, samplePreferences } from '../../test/records';
import type { DiagnosticEvent } from '../../shared/records';
import { wholeText } from '../../test/text';

const build = sampleBuild;

const preferences = samplePreferences({ healthNotifications: false, backupReminderSnoozedUntilMs: 1234 });

describe('version panel', () => {
  it('sends a test action and shows its refusal', async () => {
    const fake = installFakeBridge({
      kadrel_pilot_action: () => Promise.reject('Connectez le compte pilote à la recette.'),
    });
    render(<VersionPanel build={build} />);
    await userEvent.click(screen.getByRole('button', { name: 'Simuler hors ligne' }));
    expect(fake.callsOf('kadrel_pilot_action')).toEqual([{ action: 'DEVICE_OFFLINE' }]);
    expect(await screen.findByRole('alert')).toHaveTextContent('Connectez le compte pilote à la recette.');
  });

  it('disables every test button while an action runs', async () => {
    installFakeBridge({ kadrel_pilot_action: never });
    render(<VersionPanel build={build} />);
    await userEvent.click(screen.getByRole('button', { name: 'Stockage critique' }));
    for (const label of ['Stockage à surveiller', 'Arrêter le scénario', 'Notification Windows de test'])
      expect(screen.getByRole('button', { name: label })).toBeDisabled();
  });

  it('shows the newest 25 journal events, newest first, HTTP only when set', async () => {
    const events: DiagnosticEvent[] = Array.from({ length: 100 }, (_, i) => ({
      atMs: new Date(2025, 0, 1, 10, 0, i % 60).getTime(),
      event: `E${i}`,
      outcome: 'OK',
      status: i === 99 ? 200 : i === 98 ? 0 : null,
    }));
    installFakeBridge({ kadrel_diagnostics: () => events });
    const { container } = render(<VersionPanel build={build} />);
    await userEvent.click(screen.getByRole('button', { name: 'Afficher les derniers événements' }));
    const lines = [...container.querySelectorAll('.pilot-diagnostics > div')].map((d) => d.textContent);
    expect(lines).toHaveLength(25);
    expect(lines[0]).toBe('10:00:39 · E99 · OK · HTTP 200');
    expect(lines[1]).toBe('10:00:38 · E98 · OK');
    expect(lines[24]).toMatch(/ · E75 · OK$/);
  });

  it('a failed journal reading shows its fixed sentence; no build facts shows the native text', async () => {
    installFakeBridge({ kadrel_diagnostics: () => Promise.reject({ weird: true }) });
    render(<VersionPanel build={null} />);
    expect(screen.getByText('Les informations de version nécessitent le composant natif.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Simuler hors ligne' })).not.toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Afficher les derniers événements' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Diagnostic indisponible.');
  });
});

describe('about panel', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it.each([
    ['', 'Prêt à vérifier', true, false],
    ['CHECKING', 'Recherche en cours…', false, false],
    ['DOWNLOADING', 'Téléchargement et vérification de la signature…', false, false],
    ['INSTALLING', 'Installation en cours…', false, false],
    ['READY', 'Une mise à jour signée est prête', true, true],
    ['SOMETHING', 'Prêt à vérifier', true, false],
  ])('status %j reads %j', async (status, text, checkEnabled, installShown) => {
    installFakeBridge({ kadrel_update_snapshot: () => ({ status, version: null, lastCheckAtMs: null, error: null }) });
    render(<AboutPanel build={build} />);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Vérifier les mises à jour' }).hasAttribute('disabled')).toBe(!checkEnabled);
    expect(screen.queryByRole('button', { name: 'Installer et redémarrer Tuvik Kadrel' }) !== null).toBe(installShown);
  });

  it('reads the update state every 5 s and stops when the panel goes', async () => {
    const fake = installFakeBridge({ kadrel_update_snapshot: () => ({ status: '', version: null, lastCheckAtMs: null, error: null }) });
    const view = render(<AboutPanel build={build} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(fake.callsOf('kadrel_update_snapshot')).toHaveLength(3);
    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20_000);
    });
    expect(fake.callsOf('kadrel_update_snapshot')).toHaveLength(3);
  });

  it('a refused installation shows the core sentence and gives the button back', async () => {
    installFakeBridge({
      kadrel_update_snapshot: () => ({ status: 'READY', version: '0.3.1', lastCheckAtMs: null, error: null }),
      kadrel_update_install: () => Promise.reject('Terminez votre assistance avant d’installer cette mise à jour.'),
    });
    render(<AboutPanel build={build} />);
    expect(await screen.findByText(wholeText('Version disponible : 0.3.1'))).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Installer et redémarrer Tuvik Kadrel' }));
    expect(await screen.findByText('Terminez votre assistance avant d’installer cette mise à jour.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Installer et redémarrer Tuvik Kadrel' })).toBeEnabled();
  });

  it('copies the diagnostic information beginning with the application and ending with the events', async () => {
    const events = [{ atMs: 1, event: 'TRAY', outcome: 'READY', status: null }];
    installFakeBridge({ kadrel_update_snapshot: never, kadrel_diagnostics: () => events });
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<AboutPanel build={build} />);
    await userEvent.click(screen.getByRole('button', { name: 'Copier les informations de diagnostic' }));
    expect(await screen.findByText('Informations de diagnostic copiées.')).toBeInTheDocument();
    const text = (writeText.mock.calls[0] as unknown as [string])[0];
    expect(Object.keys(JSON.parse(text))).toEqual(['application', ...Object.keys(build), 'events']);
    expect(text).toContain('\n  "application": "Tuvik Kadrel"');
  });

  it('outside the application shows the fixed texts', () => {
    render(<AboutPanel build={null} />);
    expect(screen.getByText(wholeText('Version 0.3.0 · Aperçu / Développement'))).toBeInTheDocument();
    expect(screen.getByText('Les mises à jour nécessitent l’application Windows.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Vérifier les mises à jour' })).toBeDisabled();
  });
});

describe('preferences panel', () => {
  it('sends the whole record with the one changed key', async () => {
    const change = vi.fn();
    render(<PreferencesPanel preferences={preferences} busy={false} error={null} change={change} />);
    await userEvent.click(screen.getByRole('checkbox', { name: 'Santé ordinateur' }));
    const select = screen.getByRole('combobox', { name: 'Fréquence de collecte' });
    expect(within(select).getAllByRole('option', { hidden: true }).map((o) => o.textContent)).toEqual(
      expect.arrayContaining(['Toutes les minutes', 'Toutes les 5 minutes', 'Toutes les 15 minutes', 'Toutes les heures']),
    );
    await userEvent.selectOptions(select, 'Toutes les 15 minutes');
    expect(change.mock.calls).toEqual([
      [{ ...preferences, healthNotifications: true }],
      [{ ...preferences, collectionIntervalSeconds: 900 }],
    ]);
  });

  it('a stored interval outside the list matches no choice, and choosing one sends it', async () => {
    const change = vi.fn();
    render(<PreferencesPanel preferences={{ ...preferences, collectionIntervalSeconds: 120 }} busy={false} error={null} change={change} />);
    const select = screen.getByRole('combobox', { name: 'Fréquence de collecte' });
    const chosen = within(select).getAllByRole('option', { hidden: true }).find((o) => (o as HTMLOptionElement).selected);
    expect(chosen?.textContent?.trim()).toBe('');
    await userEvent.selectOptions(select, 'Toutes les heures');
    expect(change).toHaveBeenCalledWith({ ...preferences, collectionIntervalSeconds: 3600 });
  });

  it('shows the error and disables the form while busy; without preferences shows the native text', () => {
    const { rerender } = render(
      <PreferencesPanel preferences={preferences} busy error="Préférences invalides." change={vi.fn()} />,
    );
    expect(screen.getByRole('alert')).toHaveTextContent('Préférences invalides.');
    expect(screen.getByRole('checkbox', { name: 'Mises à jour' })).toBeDisabled();
    rerender(<PreferencesPanel preferences={null} busy={false} error={null} change={vi.fn()} />);
    expect(screen.getByText('Les préférences nécessitent l’application Windows.')).toBeInTheDocument();
  });
});
