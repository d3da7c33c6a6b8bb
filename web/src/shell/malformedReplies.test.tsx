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
import { wholeText } from '../test/text';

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

describe('values that could not be read', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  const FAR_FUTURE = 8.64e15;
  const FAR_PAST = -8.64e15;

  // What a value that was never read must not turn into on screen.
  const NEVER_SHOWN: Array<[string, RegExp]> = [
    ['a time read as 0', /1970/],
    ['a year of more than four digits', /\/-?\d{5,}\b/],
    ['a version read as 0', /\bv0\b/],
    ['an empty value before a separator', /(?:^|[:·])\s*·|Version\s+·/],
    ['a separator with nothing after it', /·\s*$/],
    ['a number in exponent form', /\de[+-]\d/],
    ['a size read as 0', /(?:^|\s)0\sGo/],
    ['a value shown as code', /NaN|undefined|null|Infinity|\[object/],
  ];

  function faults(page: string): string[] {
    const found: string[] = [];
    for (const element of document.querySelectorAll('h1, h2, h3, p, li, dd, small, strong, .kadrel-list-row-end')) {
      const line = (element.textContent ?? '').replace(/\s+/g, ' ').trim();
      for (const [fault, pattern] of NEVER_SHOWN) if (pattern.test(line)) found.push(`${page}: ${fault}: ${line.slice(0, 80)}`);
    }
    return found;
  }

  const CASES: Array<[string, Spoil, Array<[string, string[]]>]> = [
    [
      'times of the wrong type',
      (core) => {
        core.state.health = {
          ...core.state.health,
          lastSentAtMs: { at: 1 } as unknown as number,
          health: { ...core.state.health.health!, collectedAtMs: 'hier' as unknown as number },
        };
        core.state.notices = core.state.notices.map((n) => ({ ...n, createdAtMs: 'hier' as unknown as number }));
        core.state.update = { ...core.state.update, lastCheckAtMs: 'hier' as unknown as number };
      },
      [
        ['Accueil', ['En attente de la collecte Windows', 'État non vérifié']],
        ['Mon ordinateur', []],
        ['Paramètres', []],
      ],
    ],
    [
      'times thousands of years away',
      (core) => {
        core.state.health = {
          ...core.state.health,
          lastSentAtMs: FAR_PAST,
          health: { ...core.state.health.health!, collectedAtMs: FAR_FUTURE, backupLastSuccessAtMs: 1e16 },
        };
        core.state.notices = core.state.notices.map((n) => ({ ...n, createdAtMs: FAR_FUTURE }));
        core.state.update = { ...core.state.update, lastCheckAtMs: FAR_PAST };
        core.state.profile.appointments = [{ id: 'a', title: 'Bilan', startAt: '+275760-09-13T00:00:00.000Z' }];
        core.state.runtime = { ...core.state.runtime, session: { ...core.state.runtime.session!, startedAt: '1000-01-01T00:00:00Z' } };
      },
      [
        ['Accueil', ['En attente de la collecte Windows', 'Bilan']],
        ['Mon ordinateur', []],
        ['Sauvegardes', []],
        ['Assistance', []],
        ['Paramètres', []],
      ],
    ],
    [
      'build facts of the wrong types',
      (core) =>
        core.override('kadrel_build_info', () => ({
          appVersion: 7,
          environment: 'recette',
          label: '',
          serverOrigin: { href: 'x' },
          healthProtocol: '1',
          apiVersion: null,
          simulatorAvailable: true,
        })),
      [['Paramètres', ['Version 0.3.0 · Recette', 'Environnement : recette']]],
    ],
    [
      'figures of the wrong types',
      (core) => {
        const health = core.state.health.health!;
        core.state.health = {
          ...core.state.health,
          health: {
            ...health,
            uptimeSeconds: 'long' as unknown as number,
            memoryTotalBytes: null,
            memoryAvailableBytes: '1' as unknown as number,
            unavailableVolumes: '2' as unknown as number,
            volumes: health.volumes.map((v) => ({ ...v, freeBytes: 'x' as unknown as number, totalBytes: null })),
          },
        };
      },
      [
        ['Accueil', ['212,3 Go disponibles']],
        ['Mon ordinateur', []],
        ['Stockage', []],
      ],
    ],
    [
      'figures beyond any size',
      (core) => {
        const health = core.state.health.health!;
        core.state.health = {
          ...core.state.health,
          health: {
            ...health,
            uptimeSeconds: 1e308,
            memoryTotalBytes: 1e308,
            memoryAvailableBytes: 2 ** 64,
            unavailableVolumes: 1e308,
            volumes: health.volumes.map((v) => ({ ...v, freeBytes: 1e308, totalBytes: 1e308, freePercent: 1e308 })),
          },
        };
        core.override('kadrel_build_info', () => ({
          appVersion: '0.3.0',
          environment: 'recette',
          label: 'Tuvik Kadrel',
          serverOrigin: 'https://tuvik.example',
          healthProtocol: 1e308,
          apiVersion: 2 ** 64,
          simulatorAvailable: true,
        }));
      },
      [
        ['Accueil', ['212,3 Go disponibles']],
        ['Mon ordinateur', ['Mémoire vive—']],
        ['Stockage', ['— libres sur —']],
        ['Paramètres', ['Environnement : recette']],
      ],
    ],
  ];

  it.each(CASES)('%s are shown as absent', async (_name, spoil, pages) => {
    const core = createFakeCore('active-session');
    spoil(core);
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    await flush();
    const found: string[] = [];
    for (const [page, texts] of pages) {
      await visit(page);
      await flush();
      found.push(...faults(page));
      for (const text of texts) expect(screen.getAllByText(wholeText(text)).length, `${page}: ${text}`).toBeGreaterThan(0);
    }
    expect(found).toEqual([]);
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
