import type { ReactElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import { installFakeBridge } from '../test/fakeBridge';
import { sampleBuild, sampleHealth, samplePreferences } from '../test/records';
import type { Preferences } from './records';
import { rememberSystemName } from './systemName';
import { useAccountModel } from '../shell/models';
import { AboutPanel, PreferencesPanel, VersionPanel } from '../pages/settings/SettingsPage';
import { ComputerDetails } from '../pages/health/ComputerPage';
import { HealthSummary } from '../pages/health/HomePage';
import { ProtectionPage } from '../pages/health/ProtectionPage';

const preferences = samplePreferences();

const health = sampleHealth({ windowsVersion: 'Linux 6.1.0', uptimeSeconds: 60 });

const build = sampleBuild;

const settings = (shown: Preferences | null) => () => (
  <PreferencesPanel preferences={shown} busy={false} error={null} change={() => undefined} />
);
const summary = () => <HealthSummary snapshot={null} associatedName={null} sharing setPage={() => undefined} />;

// Every page text that names the system, as the Windows build shows it.
const TEXTS: ReadonlyArray<[string, () => ReactElement, string]> = [
  ['launch at login', settings(preferences), 'Lancer Tuvik Kadrel avec Windows'],
  ['measures', settings(preferences), 'Les mesures concernent Windows, la RAM et les capacités des volumes locaux.'],
  ['no preferences', settings(null), 'Les préférences nécessitent l’application Windows.'],
  ['test notification', () => <VersionPanel build={build} />, 'Notification Windows de test'],
  ['no update snapshot', () => <AboutPanel build={null} />, 'Les mises à jour nécessitent l’application Windows.'],
  ['computer facts', () => <ComputerDetails health={health} storage={false} />, 'Informations Windows collectées localement'],
  ['protection', () => <ProtectionPage />, 'Vous pouvez consulter la sécurité Windows depuis les paramètres'],
  ['waiting for the collection', summary, 'En attente de la collecte Windows'],
];

afterEach(() => {
  act(() => rememberSystemName({ systemName: 'Windows' }));
  delete window.__kadrelIpc;
});

describe('texts that name the system', () => {
  it.each(TEXTS)('%s: as written until the build names another system', (_name, view, text) => {
    render(view());
    expect(document.body).toHaveTextContent(text);
    act(() => rememberSystemName({ systemName: 'Linux' }));
    expect(document.body).toHaveTextContent(text.replaceAll('Windows', 'Linux'));
    expect(document.body).not.toHaveTextContent(text);
  });

  it.each([
    ['no system name', { appVersion: '0.3.0' }],
    ['an empty name', { systemName: ' ' }],
    ['a number', { systemName: 7 }],
    ['not an object', 'Linux'],
  ])('keeps the written texts for %s', (_name, reply) => {
    render(<ProtectionPage />);
    act(() => rememberSystemName(reply));
    expect(document.body).toHaveTextContent('la sécurité Windows');
  });

  it('takes the name from the build information the main shell reads', async () => {
    installFakeBridge({ kadrel_build_info: () => ({ appVersion: '0.3.0', systemName: 'Linux' }) });
    const model = renderHook(() => useAccountModel());
    await waitFor(() => expect(model.result.current.buildInfo).not.toBeNull());
    render(<ProtectionPage />);
    expect(screen.getByText(/la sécurité Linux/)).toBeInTheDocument();
  });
});
