import { describe, expect, it, vi } from 'vitest';
import {
  accountBridge,
  agentBridge,
  healthBridge,
  isInsideApp,
  listenEvent,
  listenWhileMounted,
  openPortalHome,
  openPortalLink,
  pilotBridge,
  portalHomeUrl,
} from './bridge';
import { installFakeBridge } from '../test/fakeBridge';

describe('in-app detection', () => {
  it('follows the presence of the shell bridge', () => {
    expect(isInsideApp()).toBe(false);
    installFakeBridge();
    expect(isInsideApp()).toBe(true);
  });
});

describe('wrapper groups', () => {
  it.each([
    ['agentBridge.snapshot', () => agentBridge.snapshot(), 'Ouvrez Tuvik Kadrel sur Windows pour relier cet ordinateur.'],
    ['accountBridge.login', () => accountBridge.login(), 'Ouvrez Tuvik Kadrel sur Windows pour utiliser cette fonction.'],
    ['healthBridge.testNotification', () => healthBridge.testNotification(), 'Ouvrez Tuvik Kadrel sur Windows.'],
    ['pilotBridge.action', () => pilotBridge.action('STOP'), 'Ouvrez Tuvik Kadrel sur Windows.'],
  ])('outside the application %s refuses with an error carrying its group text', async (_name, call, text) => {
    const error = await call().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(text);
  });

  it.each([
    [() => agentBridge.identity(), 'get_device_identity', {}],
    [() => agentBridge.pause(true), 'set_capture_paused', { paused: true }],
    [() => accountBridge.associate('eq-1'), 'kadrel_associate', { equipmentId: 'eq-1' }],
    [() => accountBridge.api('academy'), 'kadrel_api', { resource: 'academy', body: null }],
    [() => accountBridge.api('support', { message: 'x' }), 'kadrel_api', { resource: 'support', body: { message: 'x' } }],
    [() => healthBridge.openNotification('n1'), 'kadrel_notification_open', { id: 'n1' }],
    [() => pilotBridge.action('TOAST'), 'kadrel_pilot_action', { action: 'TOAST' }],
  ])('inside the application sends the command with its arguments', async (call, command, args) => {
    const fake = installFakeBridge({ [command]: () => null });
    await call();
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it('passes a native refusal through unchanged', async () => {
    installFakeBridge({ kadrel_refresh: () => Promise.reject('Connexion indisponible.') });
    await expect(accountBridge.refresh()).rejects.toBe('Connexion indisponible.');
  });
});

describe('events', () => {
  it('delivers payloads until the stop function runs', async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    const stop = await listenEvent('kadrel:navigate', (p) => seen.push(p));
    fake.emit('kadrel:navigate', 'Stockage');
    await stop();
    fake.emit('kadrel:navigate', 'Accueil');
    expect(seen).toEqual(['Stockage']);
    expect(fake.listenerCount('kadrel:navigate')).toBe(0);
  });

  it('removes a listener whose view ended before the subscription was confirmed', async () => {
    const fake = installFakeBridge();
    let confirm: (id: number) => void = () => undefined;
    const original = window.__kadrelIpc!;
    const unlisten = vi.spyOn(original, 'unlisten');
    window.__kadrelIpc = { ...original, listen: () => new Promise<number>((r) => (confirm = r)), unlisten };
    const handler = vi.fn();
    const cleanup = listenWhileMounted('kadrel:navigate', handler);
    cleanup();
    confirm(7);
    await vi.waitFor(() => expect(unlisten).toHaveBeenCalledWith('kadrel:navigate', 7));
    expect(fake.calls).toEqual([]);
  });
});

describe('portal links', () => {
  it.each(['/', '/mon-tuvik', '/mon-tuvik/rendez-vous', '/mon-tuvik/academy/lecons/l_1-A'])(
    'inside the application opens %s through the core',
    async (path) => {
      const fake = installFakeBridge({ kadrel_open_portal: () => null });
      await openPortalLink(path);
      expect(fake.calls).toEqual([{ command: 'kadrel_open_portal', args: { path } }]);
    },
  );

  it('defaults to the portal home', async () => {
    const fake = installFakeBridge({ kadrel_open_portal: () => null });
    await openPortalLink();
    expect(fake.callsOf('kadrel_open_portal')).toEqual([{ path: '/mon-tuvik' }]);
  });

  it.each(['/mon-tuvik/', '/mon-tuvik/a.b', '/mon-tuvik/a b', '/mon-tuvik/a?b', '/mon-tuvik/a#b', '/autre', '', 'mon-tuvik'])(
    'refuses %j before any native call',
    async (path) => {
      const fake = installFakeBridge({ kadrel_open_portal: () => null });
      await expect(openPortalLink(path)).rejects.toThrow('Lien Tuvik incorrect.');
      expect(fake.calls).toEqual([]);
    },
  );

  it('outside the application opens the public site without opener or referrer', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openPortalLink('/');
    expect(open).toHaveBeenCalledWith('https://www.tuvik.example/', '_blank', 'noopener,noreferrer');
  });

  it('portal home outside the application uses the enrollment origin or refuses', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openPortalHome({ deviceId: 'd', serverBase: 'https://a.example:8443/x', publicKey: 'k' });
    expect(open).toHaveBeenCalledWith('https://a.example:8443/mon-tuvik', '_blank', 'noopener,noreferrer');
    await expect(openPortalHome({ deviceId: 'd', serverBase: 'http://a.example', publicKey: 'k' })).rejects.toThrow(
      'L’adresse de Mon Tuvik doit être configurée par Tuvik.',
    );
  });

  it.each([
    ['https://tuvik.example', 'https://tuvik.example/mon-tuvik'],
    ['https://tuvik.example/chemin/', 'https://tuvik.example/mon-tuvik'],
    ['', null],
    ['pas une adresse', null],
    ['http://tuvik.example', null],
    ['https://moi@tuvik.example', null],
    ['https://moi:secret@tuvik.example', null],
    ['https://tuvik.example/?a=1', null],
    ['https://tuvik.example/?', null],
    ['https://tuvik.example/#x', null],
  ])('portalHomeUrl(%j) is %j', (origin, expected) => {
    expect(portalHomeUrl(origin)).toBe(expected);
  });
});
