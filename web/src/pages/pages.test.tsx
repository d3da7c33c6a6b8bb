import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { AcademyPage, ArtPage } from './account/AccountPages';
import { serviceDisplayName } from './account/services';
import { AssociationPanel, SupportRequestForm } from './assistance/AssistancePage';
import { AssistanceBanner, BANNER_POLL_MS } from './assistance/AssistanceBanner';
import { UnattendedAssistancePanel } from './assistance/UnattendedAssistancePanel';
import { installFakeBridge, never } from '../test/fakeBridge';
import { wholeText } from '../test/text';
import type { AccountProfile } from '../shared/records';

const SUPPORT_SENT = 'Votre demande est envoyée. Tuvik vous recontactera. Aucune session à distance n’a été démarrée.';

const profile = (role: string | null): AccountProfile => ({
  user: { id: 'u', name: 'Camille', email: 'c@exemple.fr' },
  organization: role ? { name: 'Atelier', membershipRole: role } : null,
  equipment: [
    { id: 'eq-1', name: 'PC du bureau' },
    { id: 'eq-2', name: 'Portable' },
  ],
});

describe('service names', () => {
  it.each([
    ['client.core', 'Mon Tuvik'],
    ['tuvik-art', 'Tuvik Art'],
    ['equipment', 'Équipements'],
    ['inconnu', 'Service Tuvik'],
    ['toString', 'Service Tuvik'],
    [undefined, 'Service Tuvik'],
  ])('%j is shown as %j', (module, name) => {
    expect(serviceDisplayName(module)).toBe(name);
  });
});

describe('academy and art', () => {
  it.each([
    [{}, 'Aucun parcours accessible pour cet espace.'],
    [null, 'Aucun parcours accessible pour cet espace.'],
    [{ programs: 'oops' }, 'Aucun parcours accessible pour cet espace.'],
  ])('an academy reply %j without a list reads as empty', async (reply, text) => {
    installFakeBridge({ kadrel_api: () => reply });
    render(<AcademyPage hasProfile />);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it('draws programmes whose modules or lessons are missing, and refuses an unsafe lesson link', async () => {
    const fake = installFakeBridge({
      kadrel_api: () => ({
        programs: [
          { id: 'p1', title: 'Bases', description: 'Tout commence ici.' },
          { id: 'p2', title: { html: '<b>x</b>' }, modules: [{ id: 'm', title: 'Fichiers' }, { id: 'm2', title: 'Liens', lessons: [{ id: '../x', title: 'Piège' }, null] }] },
        ],
      }),
      kadrel_open_portal: () => null,
    });
    render(<AcademyPage hasProfile />);
    expect(await screen.findByRole('heading', { name: 'Bases' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Fichiers' })).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Piège' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('La leçon n’a pas pu être ouverte.');
    expect(fake.callsOf('kadrel_open_portal')).toEqual([]);
    expect(fake.callsOf('kadrel_api')).toEqual([{ resource: 'academy', body: null }]);
  });

  it('shows a rejected request as the core sentence, and fetches nothing without a profile', async () => {
    const fake = installFakeBridge({ kadrel_api: () => Promise.reject('Votre connexion Tuvik ID a expiré.') });
    const view = render(<ArtPage hasProfile={false} />);
    expect(screen.getByText('Connectez-vous avec votre Tuvik ID')).toBeInTheDocument();
    expect(fake.calls).toEqual([]);
    view.rerender(<ArtPage hasProfile />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Votre connexion Tuvik ID a expiré.');
  });

  it.each([
    [{ configured: false }, 'Tuvik Art n’est pas configuré pour cet espace.'],
    [{ configured: true }, 'Aucune œuvre enregistrée.'],
    [{ configured: true, works: 'x' }, 'Aucune œuvre enregistrée.'],
  ])('an art reply %j shows %j and still offers the link', async (reply, text) => {
    installFakeBridge({ kadrel_api: () => reply });
    render(<ArtPage hasProfile />);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Ouvrir Tuvik Art/ })).toBeInTheDocument();
  });

  it('writes a work without year as " · " and its visibility', async () => {
    installFakeBridge({ kadrel_api: () => ({ configured: true, works: [{ id: 'w', title: 'Esquisse', visibility: 'PRIVATE' }] }) });
    render(<ArtPage hasProfile />);
    expect(await screen.findByText('· Privée')).toBeInTheDocument();
  });
});

describe('support request form', () => {
  async function fill(message: string) {
    fireEvent.change(screen.getByRole('textbox', { name: 'Que se passe-t-il ?' }), { target: { value: message } });
    fireEvent.submit(screen.getByRole('button', { name: /Demander une assistance/ }).closest('form')!);
  }

  it.each([
    ['four characters are not sent', 'abcd', false],
    ['five characters with spaces are sent as typed', '  a  ', true],
    ['3,000 characters are sent', 'x'.repeat(3000), true],
    ['3,001 characters are not sent', 'x'.repeat(3001), false],
  ])('%s', async (_case, message, sent) => {
    const fake = installFakeBridge({ kadrel_api: () => ({}) });
    render(<SupportRequestForm profile={profile('MEMBER')} />);
    await fill(message);
    await act(async () => undefined);
    expect(fake.callsOf('kadrel_api').length).toBe(sent ? 1 : 0);
    if (sent) expect((fake.callsOf('kadrel_api')[0].body as { message: string }).message).toBe(message);
  });

  it('leaves out the equipment key for "Je ne sais pas", and keeps choices after success', async () => {
    const fake = installFakeBridge({ kadrel_api: () => ({}) });
    render(<SupportRequestForm profile={profile('MEMBER')} />);
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Votre besoin' }), 'Imprimante');
    await userEvent.click(screen.getByRole('checkbox'));
    await fill('Ça ne marche plus');
    expect(await screen.findByText(SUPPORT_SENT)).toBeInTheDocument();
    expect(fake.callsOf('kadrel_api')[0]).toEqual({
      resource: 'support',
      body: { category: 'imprimante', message: 'Ça ne marche plus', remoteProposal: true },
    });
    expect(Object.keys(fake.callsOf('kadrel_api')[0].body as object)).not.toContain('equipmentId');
    expect(screen.getByRole('textbox', { name: 'Que se passe-t-il ?' })).toHaveValue('');
    expect(screen.getByRole('combobox', { name: 'Votre besoin' })).toHaveValue('imprimante');
    expect(screen.getByRole('checkbox')).toBeChecked();
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Équipement concerné' }), 'Portable');
    await fill('Encore une panne');
    await screen.findByText(SUPPORT_SENT);
    expect(Object.keys(fake.callsOf('kadrel_api')[1].body as object)).toEqual(['category', 'message', 'equipmentId', 'remoteProposal']);
  });

  it('shows a refusal as received', async () => {
    installFakeBridge({ kadrel_api: () => Promise.reject('Demande trop volumineuse.') });
    render(<SupportRequestForm profile={profile('MEMBER')} />);
    await fill('Bonjour Tuvik');
    expect(await screen.findByText('Demande trop volumineuse.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /Demander une assistance/ })).toBeEnabled();
  });
});

describe('association panel', () => {
  it.each([
    ['OWNER', true],
    ['ADMIN', true],
    ['MEMBER', false],
    [null, false],
  ])('role %j may associate: %s', async (role, may) => {
    installFakeBridge({ get_enrollment_state: () => null });
    render(<AssociationPanel profile={profile(role)} />);
    expect(await screen.findByRole('heading', { name: 'Relier cet ordinateur à Mon Tuvik' })).toBeInTheDocument();
    expect(screen.queryByRole('combobox', { name: 'Équipement' }) !== null).toBe(may);
    expect(screen.queryByText('Le responsable de votre espace doit autoriser cet ordinateur depuis son compte.') !== null).toBe(!may);
  });

  it.each([
    ['an enrolled computer', () => ({ deviceId: 'd', serverBase: 's', publicKey: 'k' })],
    ['a failed read', () => Promise.reject('Association Tuvik locale invalide : x')],
  ])('is hidden for %s', async (_case, answer) => {
    installFakeBridge({ get_enrollment_state: answer });
    const { container } = render(<AssociationPanel profile={profile('OWNER')} />);
    await act(async () => undefined);
    expect(container).toBeEmptyDOMElement();
  });

  it('disappears once associated even when the refresh fails', async () => {
    const fake = installFakeBridge({
      get_enrollment_state: () => null,
      kadrel_associate: () => null,
      kadrel_refresh: () => Promise.reject('Tuvik est injoignable. Aucune action n’est confirmée.'),
    });
    const { container } = render(<AssociationPanel profile={profile('OWNER')} />);
    const button = await screen.findByRole('button', { name: 'Autoriser l’association de ce PC' });
    expect(button).toBeDisabled();
    await userEvent.selectOptions(screen.getByRole('combobox', { name: 'Équipement' }), 'Portable');
    await userEvent.click(button);
    await act(async () => undefined);
    expect(fake.callsOf('kadrel_associate')).toEqual([{ equipmentId: 'eq-2' }]);
    expect(fake.callsOf('kadrel_refresh')).toHaveLength(1);
    expect(container).toBeEmptyDOMElement();
  });

  it('shows an association refusal as received', async () => {
    installFakeBridge({
      get_enrollment_state: () => null,
      kadrel_associate: () => Promise.reject('Cet ordinateur est déjà associé à Tuvik. Sa révocation doit précéder tout changement.'),
    });
    render(<AssociationPanel profile={profile('ADMIN')} />);
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Équipement' }), 'PC du bureau');
    await userEvent.click(screen.getByRole('button', { name: 'Autoriser l’association de ce PC' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Cet ordinateur est déjà associé à Tuvik.');
  });
});

describe('assistance banner', () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => vi.useRealTimers());

  const runtime = (status: string, transportEnabled: boolean, locallyStopped = false) => ({
    serverConnected: true,
    lastHeartbeatAt: null,
    transportEnabled,
    session: { id: 's', status, technicianName: 'Sophie' },
    lastError: null,
    capturePaused: false,
    locallyStopped,
  });

  it.each([
    ['WAITING_CONSENT', false, false, null],
    ['AUTHORIZED', false, false, 'Autorisation d’assistance Tuvik active'],
    ['ACTIVE', true, false, 'Assistance Tuvik en cours'],
    ['ACTIVE', true, true, null],
  ])('%s (transport %s, stopped %s) shows %j', async (status, transport, stopped, title) => {
    installFakeBridge({ get_remote_runtime: () => runtime(status, transport, stopped) });
    const { container } = render(<AssistanceBanner />);
    await act(async () => undefined);
    if (title === null) expect(container).toBeEmptyDOMElement();
    else expect(screen.getByRole('status')).toHaveTextContent(`${title} · Sophie`);
  });

  it.each([[''], ['   '], [null], [{ name: 'Sophie' }]])(
    'with a technician name of %j the title ends without a separator',
    async (technicianName) => {
      installFakeBridge({
        get_remote_runtime: () => ({ ...runtime('AUTHORIZED', false), session: { id: 's', status: 'AUTHORIZED', technicianName } }),
      });
      render(<AssistanceBanner />);
      const title = await screen.findByRole('status');
      expect(title.textContent).toBe('Autorisation d’assistance Tuvik active');
    },
  );

  it('hides at once from the stop reply, without waiting for a read', async () => {
    let reads = 0;
    installFakeBridge({
      // The first read shows the session; later ones never answer.
      get_remote_runtime: () => (reads++ === 0 ? runtime('ACTIVE', true) : never()),
      stop_local_session: () => runtime('ACTIVE', true, true),
    });
    const { container } = render(<AssistanceBanner />);
    await userEvent.click(await screen.findByRole('button', { name: 'Terminer la session' }));
    await waitFor(() => expect(container).toBeEmptyDOMElement());
  });

  it('a failed stop says so next to the button, announced, keeps the stop offered and the focus on it, and reads again', async () => {
    const fake = installFakeBridge({
      get_remote_runtime: () => runtime('ACTIVE', true),
      stop_local_session: () => Promise.reject('État indisponible.'),
    });
    render(<AssistanceBanner />);
    const stop = await screen.findByRole('button', { name: 'Terminer la session' });
    const reads = fake.callsOf('get_remote_runtime').length;
    await userEvent.click(stop);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('La confirmation serveur n’est pas disponible.');
    expect(alert.previousElementSibling).toBe(stop);
    expect(screen.getByRole('status')).toHaveTextContent('Assistance Tuvik en cours · Sophie');
    expect(stop).toBeEnabled();
    expect(document.activeElement).toBe(stop);
    await waitFor(() => expect(fake.callsOf('get_remote_runtime').length).toBeGreaterThan(reads));
    // A second failure is drawn anew, so that it is announced again.
    await userEvent.click(stop);
    const again = await screen.findByRole('alert');
    expect(again).not.toBe(alert);
    expect(again.textContent).toBe('La confirmation serveur n’est pas disponible.');
  });

  it('a read that was under way when the stop answered does not bring the banner back', async () => {
    const stale: Array<(value: unknown) => void> = [];
    let reads = 0;
    installFakeBridge({
      get_remote_runtime: () =>
        reads++ === 0 ? runtime('ACTIVE', true) : new Promise((resolve) => stale.push(resolve)),
      stop_local_session: () => runtime('ACTIVE', true, true),
    });
    const { container } = render(<AssistanceBanner />);
    const stop = await screen.findByRole('button', { name: 'Terminer la session' });
    // The next period's read starts and hangs, with the state from before the stop.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BANNER_POLL_MS);
    });
    expect(stale).toHaveLength(1);
    await userEvent.click(stop);
    await waitFor(() => expect(container).toBeEmptyDOMElement());
    // The read made before the stop answers last, with the session still under way.
    await act(async () => stale[0](runtime('ACTIVE', true)));
    expect(container).toBeEmptyDOMElement();
  });

  it('does not repeat a runtime read that hangs', async () => {
    const fake = installFakeBridge({ get_remote_runtime: never });
    render(<AssistanceBanner />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20_000);
    });
    expect(fake.callsOf('get_remote_runtime')).toHaveLength(1);
  });
});

describe('unattended assistance panel', () => {
  it('keeps the owner button disabled until the box is ticked, then sends the opposite state', async () => {
    const fake = installFakeBridge({ kadrel_api: () => ({ message: 'Préférence enregistrée.' }) });
    const onRefresh = vi.fn();
    render(<UnattendedAssistancePanel deviceId="dev-1" enabled={false} isOwner onRefresh={onRefresh} />);
    const button = screen.getByRole('button', { name: 'Enregistrer ma préférence' });
    expect(button).toBeDisabled();
    await userEvent.click(screen.getByRole('checkbox'));
    await userEvent.click(button);
    expect(await screen.findByText('Préférence enregistrée.')).toBeInTheDocument();
    expect(fake.callsOf('kadrel_api')).toEqual([{ resource: 'remote-policy', body: { enabled: true, acknowledged: true } }]);
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  it('offers revocation without the box, and no controls to a non-owner', () => {
    const { rerender } = render(<UnattendedAssistancePanel deviceId="dev-1" enabled isOwner onRefresh={vi.fn()} />);
    expect(screen.getByRole('button', { name: 'Révoquer cet accord' })).toBeEnabled();
    expect(screen.queryByRole('checkbox')).not.toBeInTheDocument();
    rerender(<UnattendedAssistancePanel deviceId="dev-1" enabled isOwner={false} onRefresh={vi.fn()} />);
    expect(screen.queryByRole('button')).not.toBeInTheDocument();
    expect(
      screen.getByText(wholeText('État enregistré : autorisé par le propriétaire. Vous pouvez retirer cet accord à tout moment.')),
    ).toBeInTheDocument();
  });
});
