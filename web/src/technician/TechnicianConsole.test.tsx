import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Profiler } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { testLease, ScriptedTransport } from '../video/testPeer';
import {
  unavailableConsoleProvider,
  type ConsoleContext,
  type ConsoleProvider,
  type ConsoleSession,
  type InterventionNote,
} from './consoleModel';
import { TechnicianConsole } from './TechnicianConsole';

const future = () => new Date(Date.now() + 3_600_000).toISOString();

function session(overrides: Partial<ConsoleSession> = {}): ConsoleSession {
  return {
    id: 'session-1',
    status: 'ACTIVE',
    consentedAt: '2026-03-05T10:00:00Z',
    startedAt: '2026-03-05T10:00:00Z',
    clientName: 'Mme Durand',
    deviceName: 'PC du salon',
    deviceOnline: true,
    service: 'TROUBLESHOOTING',
    billing: { estimatedCents: 4_500, includedSeconds: 1_800 },
    capabilities: [{ key: 'SCREEN_VIEW', implemented: true, enabled: true, authorized: true }],
    ...overrides,
  };
}

function context(overrides: Partial<ConsoleContext> = {}): ConsoleContext {
  return {
    source: 'REAL',
    connected: true,
    authorization: {
      source: 'SERVER',
      permissions: ['remote.view'],
      expiresAt: future(),
      userId: 'tech-1',
      name: 'Louis Martin',
      role: 'Technicien niveau 2',
    },
    session: session(),
    error: null,
    ...overrides,
  };
}

function provider(load: () => Promise<ConsoleContext> | ConsoleContext, more: Partial<ConsoleProvider> = {}) {
  return {
    load: vi.fn(async () => load()),
    endSession: vi.fn(async () => undefined),
    addNote: vi.fn(async (_id: string, text: string): Promise<InterventionNote> => ({ id: `n-${text}`, text, source: 'SERVER' })),
    ...more,
  };
}

const strip = () => screen.getByRole('region', { name: 'Intervention' });
const viewer = () => screen.getByRole('region', { name: 'Écran distant du client' });
const endButton = () => screen.getByRole('button', { name: 'Terminer l’assistance' });
const UNAUTHORISED = 'L’accès et les permissions seront vérifiés par Tuvik ID. Aucune session client n’est chargée.';

afterEach(() => {
  vi.useRealTimers();
});

describe('TechnicianConsole', () => {
  it('shows its waiting state with the built-in provider', async () => {
    render(<TechnicianConsole />);
    expect(screen.getByRole('status')).toHaveTextContent('Vérification de votre accès technicien…');
    expect((await screen.findByText('La connexion technicien Tuvik ID doit être reliée au serveur.')).closest('.notice')).toHaveClass('warning');
    expect(screen.getByText(UNAUTHORISED)).toBeInTheDocument();
    expect(screen.getByText('En attente de connexion')).toBeInTheDocument();
    expect(screen.getByText('Connexion Tuvik ID requise')).toBeInTheDocument();
    expect(screen.getByText('Console technicien')).toBeInTheDocument();
    expect(within(strip()).getByText('Aucune assistance sélectionnée')).toBeInTheDocument();
    expect(within(viewer()).getByText('Prêt à assister un client')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Note d’intervention' })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Ajouter la note' })).toBeDisabled();
    expect(endButton()).toBeDisabled();
    const modes = within(screen.getByRole('navigation', { name: 'Modes d’assistance' })).getAllByRole('button');
    [
      'Contrôler — moteur non disponible',
      'Montrer — moteur non disponible',
      'Annoter — moteur non disponible',
      'Fichiers — moteur non disponible',
    ].forEach((name, i) => expect(modes[i]).toHaveAccessibleName(name));
    expect(modes.every((b) => b.textContent?.includes('À intégrer'))).toBe(true);
    expect(modes.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(modes[0]).toHaveAttribute('aria-pressed', 'true');
  });

  it('shows 100 hours, included or counted, without a cap', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'], shouldAdvanceTime: true });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    const long = session({ startedAt: '2026-03-01T08:00:00Z', billing: { estimatedCents: 4_500, includedSeconds: 360_000 } });
    render(<TechnicianConsole provider={provider(() => context({ session: long }))} />);
    const sidebar = await screen.findByRole('region', { name: 'Session' });
    const fact = (label: string) => within(sidebar).getByText(label).nextElementSibling;
    await waitFor(() => expect(fact('Temps inclus')).toHaveTextContent('100:00:00'));
    expect(fact('Durée affichée')).toHaveTextContent('100:00:00');
  });

  it('shows an authorised session in the strip, the sidebar and the viewer', async () => {
    render(<TechnicianConsole provider={provider(() => context())} />);
    expect(await within(strip()).findByText('Mme Durand')).toBeInTheDocument();
    expect(within(strip()).getByText('Accord reçu')).toBeInTheDocument();
    expect(within(strip()).getByText('Dépannage à distance')).toBeInTheDocument();
    expect(within(strip()).getByText('Appareil en ligne')).toBeInTheDocument();
    expect(screen.getByText('Liaison Tuvik disponible')).toBeInTheDocument();
    expect(screen.getByText('Louis Martin')).toBeInTheDocument();
    expect(screen.getByText('Assistance Tuvik en cours')).toBeInTheDocument();
    expect(screen.getByText('00:30:00')).toBeInTheDocument();
    expect(within(viewer()).getByText('Session active')).toBeInTheDocument();
    expect(screen.queryByText(UNAUTHORISED)).toBeNull();
    expect(endButton()).toBeEnabled();
  });

  it.each([
    ['a demonstration', { source: 'DEMO' }],
    ['an expired authorisation', { authorization: { ...context().authorization!, expiresAt: '2020-01-01T00:00:00Z' } }],
    ['an authorisation without remote.view', { authorization: { ...context().authorization!, permissions: ['remote.chat'] } }],
    ['an authorisation not from the server', { authorization: { ...context().authorization!, source: 'LOCAL' } }],
    ['a technician link that is down', { connected: false }],
  ])('drops the session of %s', async (_name, overrides) => {
    render(<TechnicianConsole provider={provider(() => context(overrides))} />);
    expect(await screen.findByText(UNAUTHORISED)).toBeInTheDocument();
    expect(within(strip()).getByText('Prêt à assister un client')).toBeInTheDocument();
    expect(endButton()).toBeDisabled();
  });

  it('names a demonstration as such', async () => {
    const demo = context({ source: 'DEMO', authorization: null });
    render(<TechnicianConsole provider={provider(() => demo)} />);
    expect(
      await screen.findByText('DÉMONSTRATION — données fictives, aucun appareil distant, aucun contrôle ni facturation.'),
    ).toBeInTheDocument();
    expect(screen.getByText('Démonstration')).toBeInTheDocument();
    expect(screen.getByText('Technicien de démonstration')).toBeInTheDocument();
  });

  it('keeps the last context but counts as disconnected when a later load fails', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let fail = false;
    const source = provider(() => {
      if (fail) throw new Error('network');
      return context();
    });
    render(<TechnicianConsole provider={source} />);
    expect(await within(strip()).findByText('Mme Durand')).toBeInTheDocument();
    fail = true;
    await act(async () => vi.advanceTimersByTime(2_500));
    expect((await screen.findByText('La connexion Tuvik est interrompue.')).closest('.notice')).toHaveClass('warning');
    expect(screen.getByText('En attente de connexion')).toBeInTheDocument();
    expect(within(viewer()).getByText('Reconnexion…')).toBeInTheDocument();
    expect(endButton()).toBeDisabled();
    expect(source.load).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['WAITING_CONSENT', 'En attente de l’autorisation du client'],
    ['AUTHORIZED', 'Autorisation reçue'],
    ['ENDED', 'Assistance terminée'],
    ['ASSIGNED', 'Assistance en attente'],
  ])('viewer placeholder for %s', async (status, heading) => {
    render(<TechnicianConsole provider={provider(() => context({ session: session({ status }) }))} />);
    expect(await within(viewer()).findByRole('heading', { name: heading })).toBeInTheDocument();
    expect(endButton()).toBeDisabled();
  });

  it('saves notes trimmed, in order, and never enables saving a blank draft', async () => {
    const source = provider(() => context());
    render(<TechnicianConsole provider={source} />);
    const box = await screen.findByRole('textbox', { name: 'Note d’intervention' });
    await waitFor(() => expect(box).toBeEnabled());
    const add = screen.getByRole('button', { name: 'Ajouter la note' });
    await userEvent.type(box, '   ');
    expect(add).toBeDisabled();
    await userEvent.clear(box);
    await userEvent.type(box, '  Pilote réinstallé{Enter}ligne 2  ');
    await userEvent.click(add);
    expect(await screen.findByText(/^Pilote réinstallé/)).toHaveTextContent('Pilote réinstallé ligne 2');
    expect(source.addNote).toHaveBeenCalledWith('session-1', 'Pilote réinstallé\nligne 2');
    expect(box).toHaveValue('');
    expect(screen.getByText('Enregistrée dans Tuvik')).toBeInTheDocument();
  });

  it('keeps the draft and says so when a note cannot be saved', async () => {
    const source = provider(() => context(), {
      addNote: vi.fn(async () => {
        throw new Error('refusé');
      }),
    });
    render(<TechnicianConsole provider={source} />);
    const box = await screen.findByRole('textbox', { name: 'Note d’intervention' });
    await waitFor(() => expect(box).toBeEnabled());
    await userEvent.type(box, 'Disque vérifié');
    await userEvent.click(screen.getByRole('button', { name: 'Ajouter la note' }));
    expect(await screen.findByText('La note n’a pas été enregistrée. Votre brouillon est conservé.')).toBeInTheDocument();
    expect(box).toHaveValue('Disque vérifié');
  });

  it('ignores a note save that returns after the session changed, and empties the notes', async () => {
    let current = session();
    let finish: (note: InterventionNote) => void = () => undefined;
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const source = provider(() => context({ session: current }), {
      addNote: vi.fn(() => new Promise<InterventionNote>((resolve) => (finish = resolve))),
    });
    render(<TechnicianConsole provider={source} />);
    const box = await screen.findByRole('textbox', { name: 'Note d’intervention' });
    await waitFor(() => expect(box).toBeEnabled());
    await userEvent.type(box, 'Première note');
    await userEvent.click(screen.getByRole('button', { name: 'Ajouter la note' }));
    expect(screen.getByRole('button', { name: 'Enregistrement…' })).toBeDisabled();
    current = session({ id: 'session-2', clientName: 'M. Petit' });
    await act(async () => vi.advanceTimersByTime(2_500));
    await within(strip()).findByText('M. Petit');
    await act(async () => finish({ id: 'n1', text: 'Première note', source: 'SERVER' }));
    expect(screen.queryByText('Première note')).toBeNull();
    expect(box).toHaveValue('');
    expect(screen.getByRole('button', { name: 'Ajouter la note' })).toBeDisabled();
  });

  it('does not restart the video of a session the technician ended until "Réessayer"', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const transport = new ScriptedTransport(async () => testLease());
    const lease = vi.spyOn(transport, 'lease');
    render(<TechnicianConsole provider={provider(() => context())} transport={transport} />);
    await waitFor(() => expect(lease).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(endButton()).toBeEnabled());
    await userEvent.click(endButton());
    await userEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Arrêter' }));
    expect(await within(viewer()).findByText('Le flux a été coupé localement.')).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(lease).toHaveBeenCalledTimes(1);
    await userEvent.click(within(viewer()).getByRole('button', { name: 'Réessayer' }));
    await waitFor(() => expect(lease).toHaveBeenCalledTimes(2));
  });

  it('stops the video locally before ending, and keeps the dialog open when the end fails', async () => {
    const source = provider(() => context(), {
      endSession: vi.fn(async () => {
        throw new Error('refusé');
      }),
    });
    render(<TechnicianConsole provider={source} />);
    await waitFor(() => expect(endButton()).toBeEnabled());
    await userEvent.click(endButton());
    const dialog = screen.getByRole('dialog', { name: 'Terminer l’assistance ?' });
    expect(dialog).toHaveTextContent('Le flux sera coupé localement, puis Tuvik devra confirmer la clôture et conserver l’historique.');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
    // Said in the dialog, where the technician is, not behind its backdrop; once alone.
    const failure = await within(dialog).findByRole('alert');
    expect(failure).toHaveTextContent('La fin d’assistance n’a pas été confirmée par Tuvik. Les commandes restent désactivées.');
    expect(screen.getAllByText(/La fin d’assistance n’a pas été confirmée/)).toHaveLength(1);
    expect(dialog).toHaveAttribute('open');
    expect(source.endSession).toHaveBeenCalledWith('session-1');
    // Once the dialog is left, the failure stays in the console's warning.
    await userEvent.click(within(dialog).getByRole('button', { name: 'Continuer l’assistance' }));
    const warning = screen.getByText('La fin d’assistance n’a pas été confirmée par Tuvik. Les commandes restent désactivées.');
    expect(warning.closest('[role="alert"]')).toHaveClass('notice');
    expect(within(viewer()).getByText('Le flux a été coupé localement.')).toBeInTheDocument();
    expect(within(viewer()).getByRole('button', { name: 'Réessayer' })).toBeInTheDocument();
  });

  it('closes the dialog when the end succeeds', async () => {
    const source = provider(() => context());
    render(<TechnicianConsole provider={source} />);
    await waitFor(() => expect(endButton()).toBeEnabled());
    await userEvent.click(endButton());
    const dialog = screen.getByRole('dialog');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
    await waitFor(() => expect(dialog).not.toHaveAttribute('open'));
  });

  it('asks the channel for the video of a viewable session and says so when it cannot start', async () => {
    // jsdom has no peer connection, so the start fails after the lease.
    const transport = new ScriptedTransport(async () => testLease());
    const lease = vi.spyOn(transport, 'lease');
    render(<TechnicianConsole provider={provider(() => context())} transport={transport} />);
    expect(await within(viewer()).findByText('La connexion au flux distant n’a pas abouti.')).toBeInTheDocument();
    expect(lease).toHaveBeenCalledWith('session-1', expect.any(AbortSignal));
  });

  it('never asks the channel for a session without consent or screen view', async () => {
    const transport = new ScriptedTransport();
    const lease = vi.spyOn(transport, 'lease');
    const noView = session({ capabilities: [{ key: 'SCREEN_VIEW', implemented: true, enabled: false, authorized: true }] });
    const { unmount } = render(<TechnicianConsole provider={provider(() => context({ session: noView }))} transport={transport} />);
    await within(strip()).findByText('Mme Durand');
    unmount();
    render(<TechnicianConsole provider={provider(() => context({ session: session({ consentedAt: null }) }))} transport={transport} />);
    await within(strip()).findByText('En attente');
    expect(lease).not.toHaveBeenCalled();
  });

  it('its parts are regions of the main area of the page, not landmarks of their own', async () => {
    render(
      <main>
        <TechnicianConsole />
      </main>,
    );
    await screen.findByText('La connexion technicien Tuvik ID doit être reliée au serveur.');
    expect(screen.queryByRole('banner')).toBeNull();
    expect(screen.queryByRole('complementary')).toBeNull();
    expect(screen.getAllByRole('main')).toHaveLength(1);
    for (const name of ['Compte technicien', 'Console technicien', 'Session', 'Intervention', 'Écran distant du client'])
      expect(screen.getByRole('region', { name })).toBeInTheDocument();
  });
});

describe('TechnicianConsole at rest', () => {
  const LOAD_MS = 2_500;

  /** Lets `polls` loads go by, one at a time, and gives how many commits React made meanwhile. */
  async function commitsOver(polls: number, commits: () => number) {
    const before = commits();
    // One act per load: an act draws the updates it saw together, once, when it ends.
    for (let i = 0; i < polls; i++) await act(async () => vi.advanceTimersByTime(LOAD_MS));
    return commits() - before;
  }

  function renderCounted(source: ConsoleProvider) {
    let commits = 0;
    const view = render(
      <Profiler id="console" onRender={() => (commits += 1)}>
        <TechnicianConsole provider={source} />
      </Profiler>,
    );
    return { view, commits: () => commits };
  }

  // A session that is not yet active: no clock of its own ticks on screen.
  const waiting = context({ session: session({ status: 'WAITING_CONSENT', consentedAt: null }) });
  const answer = (value: ConsoleContext) => () => structuredClone(value);

  it.each([
    {
      name: 'the built-in provider',
      load: () => unavailableConsoleProvider.load(new AbortController().signal),
      before: 'La connexion technicien Tuvik ID doit être reliée au serveur.',
      change: () => context({ connected: false, authorization: null, session: null, error: 'Maintenance Tuvik en cours.' }),
      after: 'Maintenance Tuvik en cours.',
    },
    {
      name: 'an authorised session waiting for consent',
      load: answer(waiting),
      before: 'Mme Durand',
      change: answer({ ...waiting, session: { ...waiting.session!, clientName: 'M. Petit' } }),
      after: 'M. Petit',
    },
    {
      name: 'an active session whose start cannot be read',
      load: answer(context({ session: session({ startedAt: 'hier' }) })),
      before: 'Mme Durand',
      change: answer(context({ session: session({ startedAt: 'hier', clientName: 'M. Petit' }) })),
      after: 'M. Petit',
    },
    {
      name: 'a link that stays down',
      load: (): ConsoleContext => {
        throw new Error('network');
      },
      before: 'La connexion Tuvik est interrompue.',
      change: answer(waiting),
      after: 'Liaison Tuvik disponible',
    },
  ])('with $name, equal answers commit nothing and a new one is drawn', async ({ load, before, change, after }) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let next: () => Promise<ConsoleContext> | ConsoleContext = load;
    const source = provider(() => next());
    const { view, commits } = renderCounted(source);
    // The client's name is both in the strip and in the sidebar.
    expect(await screen.findAllByText(before)).not.toHaveLength(0);
    // React may render once more before it skips an update that changes nothing.
    await commitsOver(2, commits);
    const shown = view.container.innerHTML;

    // 20 s of loads, each answer a fresh object saying the same.
    expect(await commitsOver(8, commits)).toBe(0);
    expect(source.load).toHaveBeenCalledTimes(11);
    expect(view.container.innerHTML).toBe(shown);

    next = change;
    expect(await commitsOver(1, commits)).toBeGreaterThan(0);
    expect(screen.getAllByText(after)).not.toHaveLength(0);
    expect(screen.queryByText(before)).toBeNull();
  });

  const CLOCK = ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] as const;
  const expiring = (ms: number, session: ConsoleSession | null) => {
    const value = context({ session });
    value.authorization!.expiresAt = new Date(Date.now() + ms).toISOString();
    return value;
  };

  it.each([
    { name: 'with no session', session: null, gone: null },
    { name: 'with a session waiting for consent', session: waiting.session, gone: 'Mme Durand' },
  ])('an authorisation $name is shown expired once its time has passed, with no load after it', async ({ session: held, gone }) => {
    vi.useFakeTimers({ toFake: [...CLOCK] });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    const first = expiring(10_000, held);
    let loads = 0;
    // The first load answers; every later one hangs, so no load comes after it.
    const source = provider(() => (loads++ === 0 ? structuredClone(first) : new Promise<ConsoleContext>(() => {})));
    render(<TechnicianConsole provider={source} />);
    // The first load's answer (testing-library's waits need the real timers).
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Louis Martin')).toBeInTheDocument();
    expect(screen.queryByText(UNAUTHORISED)).toBeNull();
    if (gone) expect(screen.getAllByText(gone)).not.toHaveLength(0);

    await act(async () => vi.advanceTimersByTime(9_000));
    expect(screen.queryByText(UNAUTHORISED)).toBeNull();
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(screen.getByText(UNAUTHORISED)).toBeInTheDocument();
    if (gone) expect(screen.queryByText(gone)).toBeNull();
    expect(source.load).toHaveBeenCalledTimes(2);
  });

  it('draws nothing for equal answers before and after an authorisation expires, and draws its expiry', async () => {
    vi.useFakeTimers({ toFake: [...CLOCK] });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    const same = expiring(30_000, null);
    const source = provider(() => structuredClone(same));
    const { view, commits } = renderCounted(source);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('Louis Martin')).toBeInTheDocument();
    await commitsOver(2, commits);
    const shown = view.container.innerHTML;
    // 20 s of equal answers while it holds.
    expect(await commitsOver(8, commits)).toBe(0);
    expect(view.container.innerHTML).toBe(shown);
    // It expires between two loads.
    expect(await commitsOver(2, commits)).toBeGreaterThan(0);
    expect(screen.getByText(UNAUTHORISED)).toBeInTheDocument();
    const expired = view.container.innerHTML;
    // As after the first answer, React may render once more before it skips equal updates.
    await commitsOver(2, commits);
    expect(view.container.innerHTML).toBe(expired);
    expect(await commitsOver(8, commits)).toBe(0);
    expect(view.container.innerHTML).toBe(expired);
  });
});
