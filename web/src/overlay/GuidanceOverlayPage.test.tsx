import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { GuidanceOverlayPage } from './GuidanceOverlayPage';

const NOW = 1_800_000_000_000;

const frame = (overrides: Record<string, unknown> = {}) => ({
  sessionId: 'session-1',
  grantId: 'grant-1',
  monitorId: 'display-1',
  mode: 'GUIDE',
  consentRecorded: true,
  sequence: 1,
  expiresAtMs: NOW + 1_000,
  items: [
    { id: 'msg', kind: 'MESSAGE', x: 0.95, y: 0.95, text: '<img src=x onerror=alert(1)>\nLigne 2' },
    { id: 'step', kind: 'STEP', x: 0.1, y: 0.2, text: 'Cliquez ici' },
    { id: 'p', kind: 'POINTER', x: 0.5, y: 0.5 },
  ],
  ...overrides,
});

const label = () => screen.queryByLabelText('Indications du technicien en mode Guide');

/** Lets real time and the faked frames run until `done` holds (waitFor polls with the faked setInterval). */
async function until(done: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !done(); i++) {
    await act(async () => {
      vi.advanceTimersByTime(20);
      await new Promise((resolve) => setTimeout(resolve, 5));
    });
  }
  expect(done()).toBe(true);
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('GuidanceOverlayPage', () => {
  it('draws the current frame, its messages as text, placed within the layer', async () => {
    installFakeBridge({ guidance_snapshot: () => frame() });
    const { container } = render(<GuidanceOverlayPage />);
    await waitFor(() => expect(label()).not.toBeNull());

    const boxes = container.querySelectorAll<HTMLElement>('.guide-message');
    expect(boxes).toHaveLength(2);
    expect(boxes[0].textContent).toBe('<img src=x onerror=alert(1)>\nLigne 2');
    expect(container.querySelector('img')).toBeNull();
    expect([boxes[0].style.left, boxes[0].style.top]).toEqual(['70%', '80%']);
    expect(boxes[1].querySelector('strong')?.textContent).toBe('Étape 1');
    // Messages and steps add no vector shape; the pointer does.
    expect([...container.querySelectorAll('[data-kind]')].map((e) => e.getAttribute('data-kind'))).toEqual(['POINTER']);
    expect(screen.getByText('Tuvik vous guide · Vous gardez la main')).toBeInTheDocument();
  });

  it('reads the snapshot again at every event, ignoring its payload', async () => {
    let current: unknown = frame();
    const bridge = installFakeBridge({ guidance_snapshot: () => current });
    render(<GuidanceOverlayPage />);
    await waitFor(() => expect(label()).not.toBeNull());
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(1));

    current = null;
    act(() => bridge.emit('tuvik-guidance', frame({ sequence: 9 })));
    await waitFor(() => expect(label()).toBeNull());
    expect(bridge.callsOf('guidance_snapshot')).toHaveLength(2);

    current = frame({ sequence: 2, items: [] });
    act(() => bridge.emit('tuvik-guidance', 'not even a frame'));
    await waitFor(() => expect(label()).not.toBeNull());
  });

  it.each([
    ['a malformed frame', { ...frame(), items: [{ id: 'x', kind: 'MESSAGE', x: 0.1, y: 0.1, text: null }] }],
    ['a refused read', 'REFUSE'],
    ['a message longer than the page allows in its own units', frame({ sequence: 2, items: [
      { id: 'm', kind: 'MESSAGE', x: 0.1, y: 0.1, text: '\u{1F600}'.repeat(300) },
    ] })],
  ])('clears the drawing on %s, and tells the shell it draws nothing', async (_name, next) => {
    let current: unknown = frame();
    const bridge = installFakeBridge({
      guidance_snapshot: () => {
        if (current === 'REFUSE') throw 'Guide indisponible.';
        return current;
      },
    });
    render(<GuidanceOverlayPage />);
    await waitFor(() => expect(label()).not.toBeNull());
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(1));
    await until(() => bridge.painted.length === 1);
    current = next;
    act(() => bridge.emit('tuvik-guidance', null));
    await waitFor(() => expect(label()).toBeNull());
    await until(() => bridge.painted.length === 2);
    expect(bridge.painted.map((report) => report.frame)).toEqual([['session-1', 'grant-1', 1], null]);
  });

  it('clears the drawing when the frame expires without any event', async () => {
    const bridge = installFakeBridge({ guidance_snapshot: () => frame({ expiresAtMs: NOW + 250 }) });
    render(<GuidanceOverlayPage />);
    await waitFor(() => expect(label()).not.toBeNull());
    act(() => vi.advanceTimersByTime(200));
    expect(label()).not.toBeNull();
    act(() => vi.advanceTimersByTime(100));
    expect(label()).toBeNull();
    await until(() => bridge.painted.some((report) => report.frame === null));
  });

  it('says nothing of a clear while it has drawn nothing', async () => {
    const bridge = installFakeBridge({ guidance_snapshot: () => null });
    render(<GuidanceOverlayPage />);
    await until(() => bridge.callsOf('guidance_snapshot').length === 1);
    act(() => bridge.emit('tuvik-guidance', null));
    await until(() => bridge.callsOf('guidance_snapshot').length === 2);
    expect(bridge.painted).toEqual([]);
  });

  it('keeps the newer frame when an older read answers last', async () => {
    const pending: Array<(value: unknown) => void> = [];
    const bridge = installFakeBridge({
      guidance_snapshot: () => new Promise((resolve) => pending.push(resolve)),
    });
    render(<GuidanceOverlayPage />);
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(1));
    act(() => bridge.emit('tuvik-guidance', null));
    expect(pending).toHaveLength(2);
    await act(async () => pending[1](frame({ grantId: 'grant-2', sequence: 1 })));
    expect(label()).not.toBeNull();
    await act(async () => pending[0](null));
    expect(label()).not.toBeNull();
  });

  it('reads the frame once it listens, and tells the shell what it painted at every reply', async () => {
    const bridge = installFakeBridge({ guidance_snapshot: () => frame() });
    const ipc = window.__kadrelIpc!;
    const listen = ipc.listen.bind(ipc);
    ipc.listen = (event, handler) => {
      expect(bridge.callsOf('guidance_snapshot')).toHaveLength(0);
      return listen(event, handler);
    };
    render(<GuidanceOverlayPage />);
    const painted = (count: number) => until(() => bridge.painted.length === count);
    await painted(1);
    expect(bridge.painted[0].frame).toEqual(['session-1', 'grant-1', 1]);
    // The same frame again (the core handing it to the page anew): reported again, unchanged.
    act(() => bridge.emit('tuvik-guidance', null));
    await painted(2);
    expect(bridge.painted[1].frame).toEqual(['session-1', 'grant-1', 1]);
  });

  it('checks for expiry only while a frame is drawn', async () => {
    let current: unknown = null;
    const bridge = installFakeBridge({ guidance_snapshot: () => current });
    render(<GuidanceOverlayPage />);
    await until(() => bridge.callsOf('guidance_snapshot').length === 1);
    expect(vi.getTimerCount()).toBe(0);
    current = frame();
    act(() => bridge.emit('tuvik-guidance', null));
    await waitFor(() => expect(label()).not.toBeNull());
    act(() => vi.advanceTimersByTime(40));  // the paint report's frames are over
    expect(vi.getTimerCount()).toBe(1);
    current = null;
    act(() => bridge.emit('tuvik-guidance', null));
    await waitFor(() => expect(label()).toBeNull());
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops listening when it goes, and reads nothing outside the application', async () => {
    const bridge = installFakeBridge({ guidance_snapshot: () => null });
    const { unmount } = render(<GuidanceOverlayPage />);
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(1));
    unmount();
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(0));

    delete window.__kadrelIpc;
    const { container } = render(<GuidanceOverlayPage />);
    expect(container).toBeEmptyDOMElement();
  });

  it('ends a subscription confirmed only after the page has gone', async () => {
    const bridge = installFakeBridge({ guidance_snapshot: () => null });
    const ipc = window.__kadrelIpc!;
    let confirm: (() => void) | null = null;
    const listen = ipc.listen.bind(ipc);
    ipc.listen = (event, handler) =>
      new Promise((resolve) => {
        confirm = () => void listen(event, handler).then(resolve);
      });
    const { unmount } = render(<GuidanceOverlayPage />);
    unmount();
    await act(async () => confirm!());
    await waitFor(() => expect(bridge.listenerCount('tuvik-guidance')).toBe(0));
  });
});
