import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/react';
import { usePolling } from './usePolling';

function Poller({ poll, period, enabled = true }: { poll: () => Promise<unknown>; period: number; enabled?: boolean }) {
  usePolling(poll, period, enabled);
  return null;
}

describe('usePolling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('polls at once and at each period', async () => {
    const poll = vi.fn(() => Promise.resolve());
    render(<Poller poll={poll} period={1000} />);
    expect(poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(poll).toHaveBeenCalledTimes(4);
  });

  it('skips turns while the previous call is in flight, and resumes after it settles', async () => {
    let settle: () => void = () => undefined;
    const poll = vi.fn(() => new Promise<void>((r) => (settle = r)));
    render(<Poller poll={poll} period={1000} />);
    await vi.advanceTimersByTimeAsync(5000);
    expect(poll).toHaveBeenCalledTimes(1);
    settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(poll).toHaveBeenCalledTimes(2);
  });

  it('keeps polling after a rejected call', async () => {
    const poll = vi.fn(() => Promise.reject('Santé indisponible.'));
    render(<Poller poll={poll} period={1000} />);
    await vi.advanceTimersByTimeAsync(2000);
    expect(poll).toHaveBeenCalledTimes(3);
  });

  it('sleeps while the document is hidden and polls at once when it is shown again', async () => {
    let hidden = true;
    const visibility = vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    const show = (shown: boolean) => {
      hidden = !shown;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    try {
      const poll = vi.fn(() => Promise.resolve());
      const view = render(<Poller poll={poll} period={1000} />);
      // Built while hidden: nothing until shown.
      await vi.advanceTimersByTimeAsync(5000);
      expect(poll).not.toHaveBeenCalled();
      show(true);
      expect(poll).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(2000);
      expect(poll).toHaveBeenCalledTimes(3);
      show(false);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(poll).toHaveBeenCalledTimes(3);
      // A second "shown" without a hiding between reads nothing more.
      show(true);
      show(true);
      expect(poll).toHaveBeenCalledTimes(4);
      view.unmount();
      show(false);
      show(true);
      await vi.advanceTimersByTimeAsync(5000);
      expect(poll).toHaveBeenCalledTimes(4);
    } finally {
      visibility.mockRestore();
    }
  });

  it('beats the polls of whole seconds together on one clock, none later than its period', async () => {
    const times = (calls: number[]) => vi.fn(() => (calls.push(Date.now()), Promise.resolve()));
    const start = Date.now();
    const account: number[] = [];
    const banner: number[] = [];
    const health: number[] = [];
    const view = render(<Poller poll={times(account)} period={1000} />);
    await vi.advanceTimersByTimeAsync(300);
    // Joined between two beats: at once, then on the account's beats.
    const later = render(
      <>
        <Poller poll={times(banner)} period={5000} />
        <Poller poll={times(health)} period={15_000} />
      </>,
    );
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(31_000);
    const since = (calls: number[]) => calls.map((t) => t - start);
    expect(since(banner)).toEqual([300, 5000, 10_000, 15_000, 20_000, 25_000, 30_000]);
    expect(since(health)).toEqual([300, 15_000, 30_000]);
    for (const t of [...banner.slice(1), ...health.slice(1)]) expect(account).toContain(t);
    // A period that is no whole number of beats keeps a timer of its own.
    const own: number[] = [];
    const odd = render(<Poller poll={times(own)} period={2500} />);
    expect(vi.getTimerCount()).toBe(2);
    odd.unmount();
    later.unmount();
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops when the view goes away, and never starts when disabled', async () => {
    const poll = vi.fn(() => Promise.resolve());
    const view = render(<Poller poll={poll} period={1000} />);
    view.unmount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(poll).toHaveBeenCalledTimes(1);
    const idle = vi.fn(() => Promise.resolve());
    render(<Poller poll={idle} period={1000} enabled={false} />);
    await vi.advanceTimersByTimeAsync(5000);
    expect(idle).not.toHaveBeenCalled();
  });
});
