// A core reply of the wrong shape must never blank the window: the records are read
// through their guards, and a section that still fails to draw shows a French
// sentence with a retry while the rest of the shell keeps working.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { MainShell } from './MainShell';
import { SECTION_FAILED, SectionBoundary } from './SectionBoundary';
import { createFakeCore, type FakeCore } from '../dev/fakeCore';

const WEIRD = { nested: { deep: true } };

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function visit(page: string) {
  await userEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: page }));
}

function withObjectFields(value: object, keys: string[]): Record<string, unknown> {
  return { ...value, ...Object.fromEntries(keys.map((k) => [k, WEIRD])) };
}

type Spoil = (core: FakeCore) => void;

describe('malformed core records', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  const CASES: Array<[string, Spoil, string[]]> = [
    [
      'a health record whose texts and numbers are objects',
      (core) => {
        const h = core.state.health;
        core.override('kadrel_health_snapshot', () => ({
          ...withObjectFields(h, ['simulation', 'deviceId', 'lastSentAtMs']),
          health: {
            ...withObjectFields(h.health!, [
              'deviceName',
              'windowsVersion',
              'architecture',
              'uptimeSeconds',
              'memoryTotalBytes',
              'collectedAtMs',
              'unavailableVolumes',
              'backupStatus',
              'protectionStatus',
            ]),
            volumes: [withObjectFields(h.health!.volumes[0], ['id', 'freeBytes', 'totalBytes', 'freePercent']), 7],
          },
          alerts: [{ id: WEIRD, type: WEIRD, severity: WEIRD, volumeId: WEIRD }],
        }));
      },
      ['Accueil', 'Mon ordinateur', 'Stockage', 'Sauvegardes', 'Protection', 'Paramètres'],
    ],
    [
      'an update snapshot whose status and error are objects',
      (core) =>
        core.override('kadrel_update_snapshot', () =>
          withObjectFields(core.state.update, ['status', 'error', 'version', 'lastCheckAtMs']),
        ),
      ['Paramètres'],
    ],
    [
      'build facts whose texts are objects',
      (core) =>
        core.override('kadrel_build_info', () =>
          withObjectFields({ appVersion: '1', environment: 'recette' }, ['label', 'serverOrigin', 'healthProtocol', 'systemName']),
        ),
      ['Accueil', 'Mon ordinateur', 'Paramètres'],
    ],
    [
      'computer facts whose texts are objects, without a health record',
      (core) => {
        core.override('kadrel_health_snapshot', () => null);
        core.override('kadrel_computer_info', () => withObjectFields({ diskTotal: 10 }, ['name', 'os', 'disk', 'logicalProcessors']));
      },
      ['Accueil', 'Mon ordinateur', 'Stockage'],
    ],
    [
      'notices and preferences with object fields',
      (core) => {
        core.override('kadrel_notifications', () => [withObjectFields(core.state.notices[0], ['title', 'message', 'createdAtMs'])]);
        core.override('kadrel_preferences', () => withObjectFields(core.state.preferences, ['autostart', 'collectionIntervalSeconds']));
      },
      ['Accueil', 'Sauvegardes', 'Paramètres'],
    ],
    [
      'a runtime snapshot whose session fields are objects',
      (core) =>
        core.override('get_remote_runtime', () => ({
          ...withObjectFields(core.state.runtime, ['serverConnected', 'transportEnabled', 'capturePaused']),
          session: withObjectFields({ id: 's', status: 'ACTIVE' }, ['technicianName', 'startedAt', 'billing', 'capabilities']),
        })),
      ['Accueil', 'Assistance'],
    ],
  ];

  it.each(CASES)('%s leaves every page drawn', async (_name, spoil, pages) => {
    const core = createFakeCore('active-session');
    spoil(core);
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    await flush();
    for (const page of pages) {
      await visit(page);
      await flush();
      expect(screen.queryByText(SECTION_FAILED), page).not.toBeInTheDocument();
      expect(screen.queryByText(/\[object Object\]/), page).not.toBeInTheDocument();
      expect(screen.getByRole('heading', { level: 1 }), page).toBeInTheDocument();
    }
  });

  it('a notice whose read mark is missing is not counted as unread', async () => {
    const core = createFakeCore('connected');
    core.override('kadrel_notifications', () => [{ id: 'n', title: 'Sans marque' }, { id: 'm', title: 'Non lue', read: false }]);
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    expect(await screen.findByRole('button', { name: /^Notifications · 1/ })).toBeInTheDocument();
  });
});

describe('section boundary', () => {
  function Fragile({ broken }: { broken: { current: boolean } }) {
    if (broken.current) throw new Error('drawing fault');
    return <p>Section dessinée</p>;
  }

  function Page({ broken }: { broken: { current: boolean } }) {
    const [count, setCount] = useState(0);
    return (
      <>
        <button type="button" onClick={() => setCount((c) => c + 1)}>
          Compteur {count}
        </button>
        <SectionBoundary>
          <Fragile broken={broken} />
        </SectionBoundary>
      </>
    );
  }

  it('shows a French sentence in place of the failed section, keeps the rest working and draws again on retry', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const broken = { current: true };
    render(<Page broken={broken} />);
    expect(screen.getByRole('alert')).toHaveTextContent(SECTION_FAILED);
    await userEvent.click(screen.getByRole('button', { name: 'Compteur 0' }));
    expect(screen.getByRole('button', { name: 'Compteur 1' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(screen.getByRole('alert')).toHaveTextContent(SECTION_FAILED);
    broken.current = false;
    await userEvent.click(screen.getByRole('button', { name: 'Réessayer' }));
    expect(screen.getByText('Section dessinée')).toBeInTheDocument();
    expect(screen.queryByText(SECTION_FAILED)).not.toBeInTheDocument();
    quiet.mockRestore();
  });
});
