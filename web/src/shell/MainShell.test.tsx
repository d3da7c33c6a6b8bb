import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Profiler } from 'react';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { CURRENT_PAGE_KEY, MainShell } from './MainShell';
import { installFakeBridge, never, type Handler } from '../test/fakeBridge';
import { createFakeCore } from '../dev/fakeCore';
import type { AuthSnapshot, Notice } from '../shared/records';

const signedOut: AuthSnapshot = { signedIn: false, connected: false, pending: false, error: null, profile: null };

function notice(id: string, title: string, read: boolean, section = 'Stockage'): Notice {
  return {
    id,
    title,
    message: '',
    backendId: null,
    ownerUserId: null,
    readSynced: false,
    section: section as Notice['section'],
    createdAtMs: new Date(2025, 0, 9, 10, 0, 0).getTime(),
    read,
  };
}

/** The commands every shell render needs, answered with quiet values. */
function baseHandlers(): Record<string, Handler> {
  return {
    kadrel_auth_snapshot: () => signedOut,
    kadrel_computer_info: () => null,
    kadrel_build_info: () => null,
    kadrel_health_snapshot: () => null,
    kadrel_preferences: () => null,
    kadrel_notifications: () => [],
    get_remote_runtime: () => ({ session: null, locallyStopped: false, transportEnabled: false }),
  };
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

describe('main shell', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it('polls the account every second, health every 15 s and the banner every 5 s, and stops when gone', async () => {
    const fake = installFakeBridge(baseHandlers());
    const view = render(<MainShell />);
    await flush();
    const count = (c: string) => fake.callsOf(c).length;
    expect([count('kadrel_auth_snapshot'), count('kadrel_health_snapshot'), count('get_remote_runtime')]).toEqual([1, 1, 1]);
    expect([count('kadrel_computer_info'), count('kadrel_build_info')]).toEqual([1, 1]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15_000);
    });
    expect(count('kadrel_auth_snapshot')).toBe(16);
    expect(count('kadrel_health_snapshot')).toBe(2);
    expect(count('kadrel_preferences')).toBe(2);
    expect(count('kadrel_notifications')).toBe(2);
    expect(count('get_remote_runtime')).toBe(4);
    expect([count('kadrel_computer_info'), count('kadrel_build_info')]).toEqual([1, 1]);
    view.unmount();
    const before = fake.calls.length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(fake.calls.length).toBe(before);
  });

  it('reads nothing while the window is hidden, and everything at once when it is shown again', async () => {
    const fake = installFakeBridge(baseHandlers());
    let hidden = false;
    const visibility = vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    const turn = async (to: boolean) => {
      hidden = to;
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
        await vi.advanceTimersByTimeAsync(0);
      });
    };
    try {
      render(<MainShell />);
      await flush();
      const polled = ['kadrel_auth_snapshot', 'kadrel_health_snapshot', 'kadrel_preferences', 'kadrel_notifications', 'get_remote_runtime'];
      const counts = () => polled.map((c) => fake.callsOf(c).length);
      await turn(true);
      const whileHidden = counts();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(60_000);
      });
      expect(counts()).toEqual(whileHidden);
      await turn(false);
      expect(counts()).toEqual(whileHidden.map((n) => n + 1));
      // And the periods start afresh from the showing.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5_000);
      });
      expect(counts()).toEqual(whileHidden.map((n, i) => n + 1 + [5, 0, 0, 0, 1][i]));
    } finally {
      visibility.mockRestore();
    }
  });

  it('outside the application shows the preview banner and calls nothing', async () => {
    render(<MainShell />);
    await flush();
    expect(screen.getByText(/Aperçu web\. La connexion et les informations/)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Se connecter avec Tuvik ID/ })).toBeDisabled();
    expect(screen.getByText('Connexion Tuvik ID requise')).toBeInTheDocument();
  });

  it('shows a failed account poll as one French sentence and keeps the last account', async () => {
    const fake = installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    fake.handle('kadrel_auth_snapshot', () => Promise.reject('Connexion indisponible.'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(screen.getByRole('alert')).toHaveTextContent('L’application native est indisponible.');
  });

  it('a rejected sign-in shows the core sentence; a hanging poll does not freeze the page', async () => {
    const fake = installFakeBridge(baseHandlers());
    fake.handle('kadrel_auth_snapshot', never);
    fake.handle('kadrel_begin_login', () => Promise.reject('Tuvik est injoignable. Aucune action n’est confirmée.'));
    render(<MainShell />);
    await flush();
    await userEvent.click(screen.getByRole('button', { name: /Se connecter avec Tuvik ID/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Tuvik est injoignable. Aucune action n’est confirmée.');
    await userEvent.click(screen.getByRole('button', { name: 'Mon compte' }));
    expect(screen.getByRole('heading', { name: 'Votre Tuvik ID' })).toBeInTheDocument();
    // The hanging poll is not called again while it is in flight.
    expect(fake.callsOf('kadrel_auth_snapshot').length).toBe(1);
  });

  it('signs in from pending to connected through the account poll', async () => {
    const core = createFakeCore('signed-out');
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    await userEvent.click(await screen.findByRole('button', { name: /Se connecter avec Tuvik ID/ }));
    expect(await screen.findByRole('button', { name: /Connexion en cours…/ })).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Annuler' })).toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2600);
    });
    expect(await screen.findByRole('heading', { name: 'Bonjour Camille' })).toBeInTheDocument();
    expect(screen.getByText('Tuvik ID connecté')).toBeInTheDocument();
    expect(screen.queryByText('Votre compte Tuvik vous attend.')).not.toBeInTheDocument();
  });

  it('clears the account display as soon as a sign-out starts', async () => {
    const core = createFakeCore('connected');
    core.override('kadrel_logout', never);
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    expect(await screen.findByRole('heading', { name: 'Bonjour Camille' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Mon compte' }));
    await userEvent.click(screen.getByRole('button', { name: 'Se déconnecter de Tuvik Kadrel' }));
    expect(screen.queryByText('camille.martin@exemple.fr')).not.toBeInTheDocument();
    expect(screen.getByText('Connexion Tuvik ID requise')).toBeInTheDocument();
  });

  it('a signed-in account with a suspended connection shows no profile data', async () => {
    const core = createFakeCore('connected');
    core.state.auth = { ...core.state.auth, connected: false };
    window.__kadrelIpc = core.ipc;
    render(<MainShell />);
    expect(await screen.findByText('Connexion suspendue')).toBeInTheDocument();
    expect(screen.getByText(/Les services en ligne sont suspendus/)).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Tout Tuvik, sur votre ordinateur.');
    await userEvent.click(screen.getByRole('button', { name: 'Services' }));
    expect(screen.getByText('Connectez-vous avec votre Tuvik ID')).toBeInTheDocument();
  });
});

describe('navigation and notification panel', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it.each([
    ['Stockage', 'Votre stockage, en clair.'],
    ['Paramètres', 'Vos préférences'],
    ['Assistance', 'Besoin d’aide ?'],
  ])('"kadrel:navigate" with %s shows that page', async (section, title) => {
    const fake = installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    act(() => fake.emit('kadrel:navigate', section));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent(title);
  });

  it.each([['Mon compte'], ['accueil'], ['<img src=x>'], [42], [null], [{ page: 'Stockage' }]])(
    '"kadrel:navigate" with %j, not a known section, changes nothing',
    async (payload) => {
      const fake = installFakeBridge(baseHandlers());
      render(<MainShell />);
      await flush();
      act(() => fake.emit('kadrel:navigate', 'Protection'));
      act(() => fake.emit('kadrel:navigate', payload));
      expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('La sécurité, en toute clarté.');
    },
  );

  it('counts unread notices, opens one and closes the panel', async () => {
    const fake = installFakeBridge({
      ...baseHandlers(),
      kadrel_notifications: () => [notice('n1', 'Espace à surveiller', false), notice('n2', 'Ancienne', true)],
      kadrel_notification_open: () => null,
    });
    render(<MainShell />);
    const button = await screen.findByRole('button', { name: 'Notifications · 1' });
    await userEvent.click(button);
    const panel = screen.getByRole('region', { name: 'Centre de notifications' });
    expect(within(panel).getByRole('heading', { name: 'Notifications Tuvik' })).toBeInTheDocument();
    expect(within(panel).getByText('Espace à surveiller').closest('.unread')).not.toBeNull();
    expect(within(panel).getByText('Ancienne').closest('.unread')).toBeNull();
    expect(within(panel).getAllByText('09/01/2025 →')).toHaveLength(2);
    const before = fake.callsOf('kadrel_notifications').length;
    await userEvent.click(within(panel).getByText('Espace à surveiller'));
    expect(fake.callsOf('kadrel_notification_open')).toEqual([{ id: 'n1' }]);
    expect(screen.queryByRole('region', { name: 'Centre de notifications' })).not.toBeInTheDocument();
    await flush();
    expect(fake.callsOf('kadrel_notifications').length).toBe(before + 1);
  });

  it('"Notifications" shows only the panel; the top button cannot hide it and "Fermer" returns home', async () => {
    const fake = installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    act(() => fake.emit('kadrel:navigate', 'Notifications'));
    expect(screen.getByText('Aucune notification pour le moment.')).toBeInTheDocument();
    // No page body: the panel's heading is the view's only title.
    expect(screen.getAllByRole('heading', { level: 1 }).map((h) => h.textContent)).toEqual(['Notifications Tuvik']);
    expect(document.querySelector('.kadrel-heading')).toBeNull();
    expect(screen.getByRole('navigation').querySelector('.selected')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Notifications' }));
    await userEvent.click(screen.getByRole('button', { name: 'Notifications' }));
    expect(screen.getByRole('region', { name: 'Centre de notifications' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Fermer' }));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Tout Tuvik, sur votre ordinateur.');
  });

  it('a malformed notice list or health snapshot reads as empty', async () => {
    installFakeBridge({
      ...baseHandlers(),
      kadrel_notifications: () => ({ entries: 'x' }),
      kadrel_health_snapshot: () => ({ deviceId: null, connected: false, alerts: 'rien', health: { volumes: null } }),
    });
    render(<MainShell />);
    await flush();
    await userEvent.click(screen.getByRole('button', { name: 'Notifications' }));
    expect(screen.getByText('Aucune notification pour le moment.')).toBeInTheDocument();
  });

  it('the selected navigation button is marked as the current page', async () => {
    installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    await userEvent.click(screen.getByRole('button', { name: 'Sauvegardes' }));
    const selected = screen.getByRole('button', { name: 'Sauvegardes' });
    expect(selected).toHaveClass('selected');
    expect(selected).toHaveAttribute('aria-current', 'page');
  });

  // The application loads the page again in the same window when its web process ended; the
  // window's session keeps the current page, which a browser's preview does not.
  it.each([
    ['inside the application, the page it showed', true, 'Paramètres'],
    ['outside the application, Accueil', false, 'Accueil'],
  ])('loaded again in the same window, the shell shows %s', async (_name, inside, expected) => {
    const show = async () => {
      if (inside) installFakeBridge(baseHandlers());
      const view = render(<MainShell />);
      await flush();
      return view;
    };
    const first = await show();
    await userEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Paramètres' }));
    first.unmount();
    delete window.__kadrelIpc;
    await show();
    expect(within(screen.getByRole('navigation')).getByRole('button', { name: expected })).toHaveAttribute(
      'aria-current',
      'page',
    );
  });

  it.each([['Paramètres'], ['Notifications']])('a page kept as %s comes back; anything else is Accueil', async (kept) => {
    for (const [stored, expected] of [
      [kept, kept],
      ['Réglages', 'Accueil'],
      ['', 'Accueil'],
    ]) {
      window.sessionStorage.setItem(CURRENT_PAGE_KEY, stored);
      installFakeBridge(baseHandlers());
      const view = render(<MainShell />);
      await flush();
      const current = within(screen.getByRole('navigation')).queryByRole('button', { current: 'page' });
      if (expected === 'Notifications') {
        expect(current).toBeNull();
        expect(screen.getByRole('region', { name: 'Centre de notifications' })).toBeInTheDocument();
      } else {
        expect(current).toHaveAccessibleName(expected);
      }
      view.unmount();
    }
  });
});

describe('for keyboard and screen-reader users', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  it('the notifications button says whether the panel is open and which one it controls; unread notices say so', async () => {
    installFakeBridge({
      ...baseHandlers(),
      kadrel_notifications: () => [notice('n1', 'Espace à surveiller', false), notice('n2', 'Ancienne', true)],
    });
    render(<MainShell />);
    const button = await screen.findByRole('button', { name: 'Notifications · 1' });
    expect(button).toHaveAttribute('aria-expanded', 'false');
    await userEvent.click(button);
    expect(button).toHaveAttribute('aria-expanded', 'true');
    const panel = screen.getByRole('region', { name: 'Centre de notifications' });
    expect(button.getAttribute('aria-controls')).toBe(panel.id);
    const rows = within(panel).getAllByRole('button').filter((b) => b.classList.contains('kadrel-list-row'));
    expect(rows.map((r) => r.textContent?.startsWith('Non lue'))).toEqual([true, false]);
    expect(rows[0]).toHaveAccessibleName(/^Non lue\s: Espace à surveiller/);
  });

  it('a skip link moves the focus past the navigation to the page, without changing the address', async () => {
    installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    const before = window.location.href;
    await userEvent.tab();
    const skip = screen.getByRole('link', { name: 'Aller au contenu principal' });
    expect(document.activeElement).toBe(skip);
    await userEvent.keyboard('{Enter}');
    expect(document.activeElement).toBe(screen.getByRole('main'));
    expect(window.location.href).toBe(before);
  });

  it('home cards are headings holding a named button, which opens the page', async () => {
    installFakeBridge(baseHandlers());
    render(<MainShell />);
    await flush();
    const heading = screen.getByRole('heading', { level: 3, name: 'Stockage' });
    const open = within(heading).getByRole('button', { name: 'Stockage' });
    expect(open).toHaveAccessibleDescription(/Faites de la place/);
    expect(document.querySelectorAll('button h3, button h2')).toHaveLength(0);
    await userEvent.click(open);
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Votre stockage, en clair.');
  });
});

describe('at rest', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  /** The DOM changes under the shell while `run` goes on: each as its kind and what it touched. */
  async function changesDuring(container: HTMLElement, run: () => Promise<void>) {
    const seen: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        seen.push(r.type === 'characterData' ? `text ${r.target.textContent}` : `${r.type} ${r.attributeName ?? ''}`);
      }
    });
    observer.observe(container, { subtree: true, childList: true, attributes: true, characterData: true });
    await run();
    await flush();
    observer.disconnect();
    return seen;
  }

  const wait = (ms: number) => async () => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };

  it.each([['Accueil'], ['Mon ordinateur']])(
    'on %s, polls that bring nothing new leave the page untouched and a collection changes only its texts',
    async (page) => {
      const core = createFakeCore('connected');
      window.__kadrelIpc = core.ipc;
      const view = render(<MainShell />);
      expect(await screen.findByRole('heading', { name: 'Bonjour Camille' })).toBeInTheDocument();
      await userEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: page }));
      await wait(1_000)();
      const brand = view.container.querySelector('.kadrel-brand img');

      // 30 s: 30 account polls, 6 banner polls, 2 health polls, all with the same data.
      expect(await changesDuring(view.container, wait(30_000))).toEqual([]);

      const health = core.state.health.health!;
      core.state.health = {
        ...core.state.health,
        health: {
          ...health,
          collectedAtMs: (health.collectedAtMs ?? 0) + 300_000,
          uptimeSeconds: (health.uptimeSeconds ?? 0) + 3_600,
          memoryAvailableBytes: (health.memoryAvailableBytes ?? 0) / 2,
        },
      };
      const changes = await changesDuring(view.container, wait(15_000));
      expect(changes.length).toBeGreaterThan(0);
      // Text nodes updated in place: no element made again, no attribute touched, the
      // images kept (a new element would be laid out, decoded and painted again).
      expect(changes.filter((c) => !c.startsWith('text '))).toEqual([]);
      expect(view.container.querySelector('.kadrel-brand img')).toBe(brand);
    },
  );

  it('on Assistance with the technician console, polls that bring nothing new commit nothing', async () => {
    window.__kadrelIpc = createFakeCore('technician').ipc;
    let commits = 0;
    const view = render(
      <Profiler id="shell" onRender={() => (commits += 1)}>
        <MainShell />
      </Profiler>,
    );
    expect(await screen.findByRole('heading', { name: 'Bonjour Camille' })).toBeInTheDocument();
    await userEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Assistance' }));
    expect(await screen.findByText('La connexion technicien Tuvik ID doit être reliée au serveur.')).toBeInTheDocument();
    await wait(3_000)();
    const before = commits;

    // 20 s, a second per act (an act draws what it saw once, as it ends): 20 account polls,
    // 10 session view polls, 4 banner polls, 8 console loads and a health poll, all alike.
    const changes = await changesDuring(view.container, async () => {
      for (let second = 0; second < 20; second++) await wait(1_000)();
    });
    expect(changes).toEqual([]);
    expect(commits - before).toBe(0);
  });
});
