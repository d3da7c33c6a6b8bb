import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RemoteRuntimeSnapshot } from '../shared/records';
import { installFakeBridge, never, type Handler } from '../test/fakeBridge';
import { RemoteSessionView } from './RemoteSessionView';
import { AssistanceBanner } from '../pages/assistance/AssistanceBanner';

const GENERIC = 'L’action n’a pas abouti. Réessayez ; aucune autorisation n’a été ajoutée.';

function runtime(session: Record<string, unknown> | null, overrides: Partial<RemoteRuntimeSnapshot> = {}) {
  return {
    serverConnected: true,
    lastHeartbeatAt: '1800000000000',
    transportEnabled: true,
    session: session && {
      id: 'session-1',
      accessType: 'VIEW',
      expiresAt: null,
      consentedAt: null,
      startedAt: null,
      requestId: null,
      interventionId: null,
      technicianName: 'Camille',
      guidanceGrantId: null,
      guidanceConsentedAtMs: null,
      guidanceFrame: null,
      ...session,
    },
    lastError: null,
    capturePaused: false,
    locallyStopped: false,
    ...overrides,
  };
}

function setup(snapshot: unknown, handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    get_device_identity: () => ({ deviceId: 'dev-42', deviceName: 'PC du salon', osVersion: 'Windows 11', appVersion: '0.3.0' }),
    get_enrollment_state: () => ({ deviceId: 'dev-42', serverBase: 'https://tuvik.example', publicKey: 'k' }),
    get_remote_runtime: () => snapshot,
    stop_local_session: () => snapshot,
    set_capture_paused: () => snapshot,
    kadrel_api: () => null,
    ...handlers,
  });
  const view = render(<RemoteSessionView />);
  return { bridge, view };
}

afterEach(() => {
  vi.useRealTimers();
});

const title = async () => (await screen.findByRole('heading', { level: 2 })).textContent;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('RemoteSessionView', () => {
  it.each([
    ['REQUESTED', 'Demande reçue', 'Votre demande est en attente du démarrage par Tuvik.', []],
    ['ASSIGNED', 'Votre technicien est attribué', 'Votre demande est en attente du démarrage par Tuvik.', []],
    [
      'WAITING_CONSENT',
      'Votre autorisation est nécessaire',
      'Votre technicien souhaite vous assister sur cet ordinateur. Acceptez ou refusez cette demande dans Mon Tuvik.',
      ['Autoriser cette assistance', 'Refuser'],
    ],
    [
      'AUTHORIZED',
      'Préparation de la session',
      'Votre accord a été reçu par Tuvik. La session autorisée est en préparation.',
      [],
    ],
    [
      'ACTIVE',
      'Assistance Tuvik en cours',
      'Vous gardez le contrôle de l’accès à cet ordinateur.',
      ['Masquer temporairement mon écran', 'Arrêter l’assistance'],
    ],
    ['ENDED', 'Assistance terminée', 'Retrouvez votre compte rendu dans Mon Tuvik lorsqu’il sera publié.', ['Ouvrir Mon Tuvik']],
    ['DECLINED', 'Assistance refusée', 'Retrouvez votre compte rendu dans Mon Tuvik lorsqu’il sera publié.', ['Ouvrir Mon Tuvik']],
    ['REVOKED', 'Accès révoqué', 'Retrouvez votre compte rendu dans Mon Tuvik lorsqu’il sera publié.', ['Ouvrir Mon Tuvik']],
    ['EXPIRED', 'La demande a expiré', 'Retrouvez votre compte rendu dans Mon Tuvik lorsqu’il sera publié.', ['Ouvrir Mon Tuvik']],
    ['PAUSED_BY_SERVER', 'État de l’assistance indisponible', 'Votre demande est en attente du démarrage par Tuvik.', []],
  ])('status %s', async (status, heading, paragraph, actions) => {
    const { view } = setup(runtime({ status }));
    expect(await title()).toBe(heading);
    expect(screen.getByText(paragraph)).toBeInTheDocument();
    const card = view.container.querySelector('article.session-card')!;
    expect(card.classList.contains('is-active')).toBe(status === 'ACTIVE');
    const shown = [...card.querySelectorAll('.actions button')].filter((b) => !b.closest('dialog'));
    expect(shown.map((b) => b.textContent)).toEqual(actions);
    expect(card.querySelector('.session-totals') !== null).toBe(['ACTIVE', 'ENDED', 'DECLINED', 'REVOKED', 'EXPIRED'].includes(status));
  });

  it('shows the fallbacks of the core snapshot for an active session', async () => {
    const { bridge } = setup(runtime({ status: 'ACTIVE', technicianName: '' }));
    await title();
    expect(screen.getByText('En cours d’attribution')).toBeInTheDocument();
    expect(screen.getByText('Prestation à confirmer dans Mon Tuvik')).toBeInTheDocument();
    expect(screen.getByText('À retrouver dans Mon Tuvik')).toBeInTheDocument();
    expect(screen.getByText('En attente du tarif Tuvik')).toBeInTheDocument();
    expect(screen.getByText('Le partage distant n’est pas encore disponible')).toBeInTheDocument();
    const hide = button('Masquer temporairement mon écran');
    // Focusable but inert, with its hint read out and shown.
    expect(hide).toHaveAttribute('aria-disabled', 'true');
    expect(hide).not.toBeDisabled();
    expect(hide).toHaveAccessibleDescription('Disponible avec le transport écran autorisé');
    expect(hide.title).toBe('Disponible avec le transport écran autorisé');
    hide.focus();
    expect(document.activeElement).toBe(hide);
    await userEvent.click(hide);
    expect(bridge.callsOf('set_capture_paused')).toEqual([]);
    expect(screen.getByText('—')).toBeInTheDocument();
  });

  it('shows the final figures and the plan when the back end gives them', async () => {
    setup(
      runtime({
        status: 'ENDED',
        elapsedSeconds: 3_725,
        service: 'LESSON',
        immediate: true,
        billing: { estimatedCents: 100, finalCents: 0, planName: 'Forfait Sérénité' },
      }),
    );
    await title();
    expect(screen.getByText('Durée finale')).toBeInTheDocument();
    expect(screen.getByText('01:02:05')).toBeInTheDocument();
    expect(screen.getByText('Durée fournie par Tuvik')).toBeInTheDocument();
    expect(screen.getByText(/^0,00.€$/)).toBeInTheDocument();
    expect(screen.getByText('Forfait Sérénité')).toBeInTheDocument();
    expect(screen.getByText('Cours à distance')).toBeInTheDocument();
    expect(screen.getByText('Assistance immédiate')).toBeInTheDocument();
  });

  // The core pauses the capture when it stops a session on this computer, so a stop
  // must win over the pause everywhere on the card.
  it.each([
    ['shared', {}, 'Assistance Tuvik en cours', 'Écran partagé', ['Masquer temporairement mon écran', 'Arrêter l’assistance'], false],
    ['paused', { capturePaused: true }, 'Assistance Tuvik en cours', 'Capture temporairement masquée', ['Reprendre le partage', 'Arrêter l’assistance'], false],
    ['stopped', { locallyStopped: true }, 'L’assistance est arrêtée sur cet ordinateur', 'Capture arrêtée', ['Ouvrir Mon Tuvik'], null],
    ['stopped and paused', { locallyStopped: true, capturePaused: true }, 'L’assistance est arrêtée sur cet ordinateur', 'Capture arrêtée', ['Ouvrir Mon Tuvik'], null],
    ['disconnected', { serverConnected: false }, 'Connexion interrompue', 'Le partage distant n’est pas encore disponible', ['Masquer temporairement mon écran', 'Arrêter l’assistance'], true],
    ['disconnected and paused', { serverConnected: false, capturePaused: true }, 'Connexion interrompue', 'Capture temporairement masquée', ['Reprendre le partage', 'Arrêter l’assistance'], false],
    ['without transport', { transportEnabled: false }, 'Assistance Tuvik en cours', 'Le partage distant n’est pas encore disponible', ['Masquer temporairement mon écran', 'Arrêter l’assistance'], true],
  ])('an active session %s', async (_name, overrides, heading, line, buttons, pauseDisabled) => {
    const capabilities = [{ key: 'SCREEN_VIEW', implemented: true, enabled: true, authorized: true }];
    setup(runtime({ status: 'ACTIVE', capabilities }, overrides));
    expect(await title()).toBe(heading);
    expect(document.querySelector('.sharing-status strong')?.textContent).toBe(line);
    const card = screen.getByRole('article');
    expect(within(card).getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
    if (pauseDisabled !== null) {
      const pause = within(card).getAllByRole('button')[0];
      expect(pause.getAttribute('aria-disabled') === 'true').toBe(pauseDisabled);
    }
  });

  it.each([
    ['Autoriser cette assistance', { sessionId: 'session-1', action: 'accept', mode: 'VIEW' }],
    ['Refuser', { sessionId: 'session-1', action: 'decline', mode: 'VIEW' }],
  ])('"%s" sends the consent answer through kadrel_api', async (label, body) => {
    const { bridge } = setup(runtime({ status: 'WAITING_CONSENT' }));
    await title();
    const polls = bridge.callsOf('get_remote_runtime').length;
    await userEvent.click(button(label));
    await waitFor(() => expect(bridge.callsOf('kadrel_api')).toEqual([{ resource: 'remote-consent', body }]));
    await waitFor(() => expect(bridge.callsOf('get_remote_runtime').length).toBeGreaterThan(polls));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  describe('a waiting consent', () => {
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    beforeEach(() => {
      scrolled.length = 0;
      Element.prototype.scrollIntoView = function (this: Element) {
        scrolled.push(this);
      };
    });
    afterEach(() => {
      Element.prototype.scrollIntoView = original;
    });

    it.each([
      ['WAITING_CONSENT', true],
      ['ACTIVE', false],
      ['AUTHORIZED', false],
    ])('a %s session is brought into view and focused: %s', async (status, wanted) => {
      const { bridge } = setup(runtime({ status }));
      await title();
      const card = screen.getByRole('article');
      // The card's effects run after the heading is drawn, and late on a loaded machine: its
      // listener to the core comes in the same pass as the focus, so wait for that.
      await waitFor(() => expect(bridge.listenerCount('kadrel:navigate')).toBe(1));
      expect(document.activeElement === card).toBe(wanted);
      expect(scrolled).toEqual(wanted ? [card] : []);
      if (wanted) expect(card).toHaveAccessibleName('Votre autorisation est nécessaire');
    });

    it('comes back into view and focus each time the core calls the Assistance section', async () => {
      const { bridge } = setup(runtime({ status: 'WAITING_CONSENT' }));
      await title();
      const card = screen.getByRole('article');
      // The card listens to the core once it is drawn: wait for that, not for a while.
      await waitFor(() => expect(bridge.listenerCount('kadrel:navigate')).toBe(1));
      expect(document.activeElement).toBe(card);
      button('Refuser').focus();
      act(() => bridge.emit('kadrel:navigate', 'Stockage'));
      expect(document.activeElement).toBe(button('Refuser'));
      act(() => bridge.emit('kadrel:navigate', 'Assistance'));
      expect(document.activeElement).toBe(card);
      expect(scrolled).toEqual([card, card]);
    });

    it('takes the focus when a shown session starts waiting for consent', async () => {
      let snapshot = runtime({ status: 'ASSIGNED' });
      const { bridge } = setup(null, { get_remote_runtime: () => snapshot });
      expect(await title()).toBe('Votre technicien est attribué');
      await waitFor(() => expect(bridge.listenerCount('kadrel:navigate')).toBe(1));
      expect(document.activeElement).toBe(document.body);
      snapshot = runtime({ status: 'WAITING_CONSENT' });
      // The next poll, two seconds later, brings the request.
      await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('article')));
      expect(screen.getByRole('article')).toHaveAccessibleName('Votre autorisation est nécessaire');
    });
  });

  it('keeps authorising unavailable while not connected, with its reason, but not refusing', async () => {
    const { bridge } = setup(runtime({ status: 'WAITING_CONSENT' }, { serverConnected: false }));
    await title();
    const allow = button('Autoriser cette assistance');
    // Focusable but inert, with its reason read out and shown, as the hide button.
    expect(allow).toHaveAttribute('aria-disabled', 'true');
    expect(allow).toHaveAccessibleDescription('Disponible lorsque la liaison serveur est rétablie');
    expect(screen.getByText('Disponible lorsque la liaison serveur est rétablie')).toBeVisible();
    await userEvent.click(allow);
    expect(bridge.callsOf('kadrel_api')).toEqual([]);
    expect(button('Refuser')).toBeEnabled();
  });

  it('shows the generic text when the back end refuses the consent, not its own', async () => {
    setup(runtime({ status: 'WAITING_CONSENT' }), {
      kadrel_api: () => {
        throw 'Refus du serveur.';
      },
    });
    await title();
    await userEvent.click(button('Autoriser cette assistance'));
    expect((await screen.findByRole('alert')).textContent).toContain(GENERIC);
    expect(screen.queryByText('Refus du serveur.')).toBeNull();
  });

  it('keeps the buttons disabled and refuses a second action while one runs', async () => {
    const { bridge } = setup(runtime({ status: 'WAITING_CONSENT' }), { kadrel_api: never });
    await title();
    await userEvent.click(button('Refuser'));
    await waitFor(() => expect(button('Refuser')).toBeDisabled());
    expect(button('Autoriser cette assistance')).toBeDisabled();
    expect(bridge.callsOf('kadrel_api')).toHaveLength(1);
  });

  it.each([
    ['hides the screen', {}, 'Masquer temporairement mon écran', true],
    ['resumes sharing', { capturePaused: true }, 'Reprendre le partage', false],
  ])('pause button %s', async (_name, overrides, label, paused) => {
    const capabilities = [{ key: 'SCREEN_VIEW', implemented: true, enabled: true, authorized: true }];
    const { bridge } = setup(runtime({ status: 'ACTIVE', capabilities }, overrides));
    await title();
    await userEvent.click(button(label));
    await waitFor(() => expect(bridge.callsOf('set_capture_paused')).toEqual([{ paused }]));
  });

  it('stops locally first, then tells the back end, after confirmation', async () => {
    const { bridge } = setup(runtime({ status: 'ACTIVE' }));
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog', { name: 'Arrêter l’assistance ?' });
    expect(within(dialog).getByRole('button', { name: 'Continuer l’assistance' })).toHaveFocus();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
    await waitFor(() => expect(dialog).not.toHaveAttribute('open'));
    const order = bridge.calls.map((c) => c.command).filter((c) => c === 'stop_local_session' || c === 'kadrel_api');
    expect(order).toEqual(['stop_local_session', 'kadrel_api']);
    expect(bridge.callsOf('kadrel_api')[0]).toEqual({ resource: 'remote-consent', body: { sessionId: 'session-1', action: 'end' } });
  });

  it('keeps the dialog open with the generic text when the end message fails', async () => {
    const { bridge } = setup(runtime({ status: 'ACTIVE' }), {
      kadrel_api: () => {
        throw 'Serveur injoignable.';
      },
    });
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
    expect((await screen.findByRole('alert')).textContent).toContain(GENERIC);
    expect(dialog).toHaveAttribute('open');
    expect(bridge.callsOf('stop_local_session')).toHaveLength(1);
  });

  it('sends no end message when the local stop fails', async () => {
    const { bridge } = setup(runtime({ status: 'ACTIVE' }), {
      stop_local_session: () => {
        throw 'Arrêt impossible.';
      },
    });
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    await userEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Arrêter' }));
    await screen.findByRole('alert');
    expect(bridge.callsOf('kadrel_api')).toHaveLength(0);
  });

  it('reads "Arrêt…" while the stop runs and ignores Escape until it ends', async () => {
    setup(runtime({ status: 'ACTIVE' }), { stop_local_session: never });
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
    const busy = await within(dialog).findByRole('button', { name: 'Arrêt…' });
    expect(busy).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: 'Continuer l’assistance' })).toBeDisabled();
    await userEvent.keyboard('{Escape}');
    expect(dialog).toHaveAttribute('open');
  });

  it('closes the dialog on Escape when idle, without stopping', async () => {
    const { bridge } = setup(runtime({ status: 'ACTIVE' }));
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog');
    await userEvent.keyboard('{Escape}');
    expect(dialog).not.toHaveAttribute('open');
    expect(bridge.callsOf('stop_local_session')).toHaveLength(0);
  });

  // Escape once Tab has left the dialog's buttons reaches it as the browser's own cancel.
  it.each([
    ['closes the dialog when idle', false],
    ['keeps it open while the stop runs', true],
  ])('the dialog’s own cancel %s', async (_name, busy) => {
    const { bridge } = setup(runtime({ status: 'ACTIVE' }), busy ? { stop_local_session: never } : {});
    await title();
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog');
    if (busy) {
      await userEvent.click(within(dialog).getByRole('button', { name: 'Arrêter' }));
      await within(dialog).findByRole('button', { name: 'Arrêt…' });
    }
    const cancel = new Event('cancel', { cancelable: true });
    act(() => {
      dialog.dispatchEvent(cancel);
    });
    expect(cancel.defaultPrevented).toBe(true);
    if (busy) expect(dialog).toHaveAttribute('open');
    else expect(dialog).not.toHaveAttribute('open');
    expect(bridge.callsOf('stop_local_session')).toHaveLength(busy ? 1 : 0);
  });

  it('drops the card on a failed poll and keeps the warning after later successes', async () => {
    let fail = true;
    const { bridge } = setup(null, {
      get_remote_runtime: () => {
        if (fail) throw 'Pont indisponible.';
        return runtime({ status: 'REQUESTED' });
      },
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('La liaison avec l’application est indisponible.');
    // While the link is down nothing is known of a session, nor of the screen's privacy.
    expect(screen.queryByText(/Aucune session|reste privé/)).toBeNull();
    expect(screen.queryByRole('article')).toBeNull();
    fail = false;
    await userEvent.click(within(alert).getByRole('button', { name: 'Réessayer' }));
    expect(await title()).toBe('Demande reçue');
    expect(screen.getByRole('alert')).toBeInTheDocument();
    expect(bridge.callsOf('get_remote_runtime').length).toBeGreaterThanOrEqual(2);
  });

  it('shows the computer facts, or its own texts when they cannot be read', async () => {
    setup(runtime(null));
    expect(await screen.findByText('PC du salon')).toBeInTheDocument();
    expect(screen.getByText('Appareil associé à Tuvik')).toBeInTheDocument();
    expect(screen.getByText('dev-42').closest('code')).not.toBeNull();
    expect(screen.getByText('Disponible')).toBeInTheDocument();
  });

  it('says so when the identity cannot be read', async () => {
    setup(runtime(null), {
      get_enrollment_state: () => {
        throw 'Lecture impossible.';
      },
    });
    expect((await screen.findByRole('alert')).textContent).toContain('Les informations de cet ordinateur ne sont pas accessibles.');
    expect(screen.getByText('Votre ordinateur')).toBeInTheDocument();
    expect(screen.getByText('La liaison avec Tuvik reste à configurer.')).toBeInTheDocument();
    expect(screen.getByText('Aperçu web')).toBeInTheDocument();
  });

  it('polls every two seconds, never with two reads in flight', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let calls = 0;
    setup(null, {
      get_remote_runtime: () => {
        calls += 1;
        return calls === 1 ? runtime({ status: 'REQUESTED' }) : never();
      },
    });
    expect(await title()).toBe('Demande reçue');
    act(() => vi.advanceTimersByTime(2_000));
    expect(calls).toBe(2);
    act(() => vi.advanceTimersByTime(6_000));
    expect(calls).toBe(2);
  });

  it('opens the portal, and says so when it cannot', async () => {
    let refuse = true;
    const { bridge } = setup(runtime({ status: 'ENDED' }), {
      kadrel_open_portal: () => {
        if (refuse) throw 'Adresse absente.';
        return null;
      },
    });
    await title();
    await userEvent.click(button('Ouvrir Mon Tuvik'));
    expect((await screen.findByRole('alert')).textContent).toContain(
      'L’adresse de Mon Tuvik n’est pas encore configurée. Contactez Tuvik pour relier cet ordinateur.',
    );
    refuse = false;
    await userEvent.click(button('Ouvrir Mon Tuvik'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(bridge.callsOf('kadrel_open_portal')).toEqual([{ path: '/mon-tuvik' }, { path: '/mon-tuvik' }]);
  });

  // Hours are not capped: 360,000 s reads 100:00:00, whether the back end gives it or the
  // clock counts it.
  it.each([
    ['given for an ended session', { status: 'ENDED', elapsedSeconds: 360_000 }, 'Durée finale', 'Durée fournie par Tuvik'],
    [
      'counted for a session started 100 hours ago',
      { status: 'ACTIVE', startedAt: '2026-03-01T08:00:00Z' },
      'Durée affichée',
      'La durée officielle est conservée par Tuvik.',
    ],
  ])('shows a duration of 100 hours %s', async (_case, session, caption, line) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    setup(runtime(session));
    const figure = await screen.findByText('100:00:00');
    const block = figure.parentElement!;
    expect(within(block).getByText(caption)).toBeInTheDocument();
    expect(figure.nextElementSibling).toHaveTextContent(line);
    vi.useRealTimers();
  });

  it('counts the displayed duration up every second while active', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    setup(runtime({ status: 'ACTIVE', startedAt: '2026-03-05T11:59:00Z' }));
    expect(await screen.findByText('00:01:00')).toBeInTheDocument();
    // The clock starts in an effect of the drawn card: let the effects run before moving time.
    await act(async () => undefined);
    act(() => vi.advanceTimersByTime(2_000));
    expect(screen.getByText('00:01:02')).toBeInTheDocument();
    vi.useRealTimers();
  });

  it('stops the clock while the window is hidden and shows the right duration at once when shown', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(Date.parse('2026-03-05T12:00:00Z'));
    let hidden = false;
    const visibility = vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    const turn = (to: boolean) =>
      act(() => {
        hidden = to;
        document.dispatchEvent(new Event('visibilitychange'));
      });
    try {
      const { bridge } = setup(runtime({ status: 'ACTIVE', startedAt: '2026-03-05T11:59:00Z' }));
      expect(await screen.findByText('00:01:00')).toBeInTheDocument();
      await act(async () => undefined);
      turn(true);
      const reads = bridge.callsOf('get_remote_runtime').length;
      act(() => vi.advanceTimersByTime(10_000));
      expect(screen.getByText('00:01:00')).toBeInTheDocument();
      expect(bridge.callsOf('get_remote_runtime').length).toBe(reads);
      turn(false);
      expect(screen.getByText('00:01:10')).toBeInTheDocument();
      expect(bridge.callsOf('get_remote_runtime').length).toBe(reads + 1);
    } finally {
      visibility.mockRestore();
      vi.useRealTimers();
    }
  });

  it('reads nothing outside the application and shows the preview notice', () => {
    render(<RemoteSessionView />);
    expect(
      screen.getByText('Aperçu de l’interface. La liaison à votre appareil fonctionne dans l’application installée.'),
    ).toBeInTheDocument();
    expect(screen.getByText('Aucune session à distance en cours. Votre écran reste privé.')).toBeInTheDocument();
  });
});

describe('a failed action, where the user acted', () => {
  const refuse = () => {
    throw 'Refus du cœur.';
  };
  const paused = { capturePaused: true };

  // Each action, the command that fails, and the buttons clicked: the failure shows inside the
  // open dialog, or else right after the row of buttons that ran the action.
  it.each([
    ['a stop', 'stop_local_session', {}, ['Arrêter l’assistance', 'Arrêter'], 'Arrêter', true],
    ['a stop whose end message fails', 'kadrel_api', {}, ['Arrêter l’assistance', 'Arrêter'], 'Arrêter', true],
    ['a consent', 'kadrel_api', { status: 'WAITING_CONSENT' }, ['Autoriser cette assistance'], 'Autoriser cette assistance', false],
    ['a refusal', 'kadrel_api', { status: 'WAITING_CONSENT' }, ['Refuser'], 'Refuser', false],
    ['a resume', 'set_capture_paused', paused, ['Reprendre le partage'], 'Reprendre le partage', false],
  ])('%s is said in one announced line, where the focus stays', async (_name, command, over, clicks, focused, inDialog) => {
    const { status = 'ACTIVE', ...overrides } = over as { status?: string; capturePaused?: boolean };
    setup(runtime({ status }, overrides), { [command]: refuse });
    await title();
    for (const name of clicks) {
      const dialog = document.querySelector('dialog[open]') as HTMLElement | null;
      await userEvent.click(dialog ? within(dialog).getByRole('button', { name }) : button(name));
    }
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe(GENERIC);
    // One announcement only: nothing is said above the card.
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    const dialog = screen.getByRole('dialog', { hidden: true });
    if (inDialog) {
      expect(dialog).toHaveAttribute('open');
      expect(dialog.contains(alert)).toBe(true);
    } else {
      expect(dialog.contains(alert)).toBe(false);
      expect(alert.previousElementSibling).toHaveClass('actions');
    }
    await waitFor(() => expect(document.activeElement).toHaveTextContent(focused));
  });

  it('a failure from before the dialog opened is not said in it', async () => {
    setup(runtime({ status: 'ACTIVE' }, { capturePaused: true }), { set_capture_paused: refuse });
    await title();
    await userEvent.click(button('Reprendre le partage'));
    await screen.findByRole('alert');
    await userEvent.click(button('Arrêter l’assistance'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('is said above when the card has gone with the session', async () => {
    let session: Record<string, unknown> | null = { status: 'WAITING_CONSENT' };
    setup(null, {
      get_remote_runtime: () => runtime(session),
      kadrel_api: () => {
        session = null;
        throw 'Session terminée.';
      },
    });
    await title();
    await userEvent.click(button('Refuser'));
    await waitFor(() => expect(screen.queryByRole('article')).toBeNull());
    const alert = screen.getByRole('alert');
    expect(alert).toHaveClass('notice');
    expect(alert.textContent).toContain(GENERIC);
  });
});

describe('the session view and the assistance banner', () => {
  // The periods of the polls never come in these tests: every read is one that an action asked for.
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] }));

  function core() {
    let state = runtime({ status: 'ACTIVE' });
    return installFakeBridge({
      get_device_identity: () => ({ deviceId: 'dev-42', deviceName: 'PC du salon' }),
      get_enrollment_state: () => null,
      get_remote_runtime: () => state,
      stop_local_session: () => {
        state = { ...state, capturePaused: true, locallyStopped: true };
        return state;
      },
      kadrel_api: () => null,
    });
  }

  it('a stop from the card hides the banner at once', async () => {
    core();
    render(
      <>
        <AssistanceBanner />
        <RemoteSessionView />
      </>,
    );
    expect(await screen.findByRole('status')).toHaveTextContent('Assistance Tuvik en cours');
    await userEvent.click(button('Arrêter l’assistance'));
    await userEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Arrêter' }));
    expect(await title()).toBe('L’assistance est arrêtée sur cet ordinateur');
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Terminer la session' })).toBeNull());
  });

  it('a stop from the banner turns the card to stopped at once', async () => {
    core();
    render(
      <>
        <AssistanceBanner />
        <RemoteSessionView />
      </>,
    );
    expect(await title()).toBe('Assistance Tuvik en cours');
    await userEvent.click(await screen.findByRole('button', { name: 'Terminer la session' }));
    await waitFor(() => expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('L’assistance est arrêtée sur cet ordinateur'));
  });
});
