import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { installFakeBridge } from '../test/fakeBridge';
import { ACCOUNT_POLL_MS, useAccountModel } from './models';

const signedOut = () => ({ signedIn: false, connected: false, pending: false, error: null, profile: null });

describe('the account poll at rest', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    delete window.__kadrelIpc;
  });

  it('renders again only when a reply differs from the last one', async () => {
    let reply = signedOut();
    const bridge = installFakeBridge({
      kadrel_auth_snapshot: () => ({ ...reply }),
      kadrel_computer_info: () => ({}),
      kadrel_build_info: () => ({ appVersion: '0.3.0' }),
    });
    let renders = 0;
    const model = renderHook(() => {
      renders += 1;
      return useAccountModel();
    });
    // The first replies (account, computer, build) are drawn once they are in.
    await act(() => vi.advanceTimersByTimeAsync(ACCOUNT_POLL_MS));
    await act(() => vi.advanceTimersByTimeAsync(ACCOUNT_POLL_MS));
    const settled = renders;
    const first = model.result.current.auth;

    // Equal replies, each a fresh object: nothing to draw.
    await act(() => vi.advanceTimersByTimeAsync(5 * ACCOUNT_POLL_MS));
    expect(bridge.callsOf('kadrel_auth_snapshot').length).toBeGreaterThanOrEqual(6);
    expect(renders).toBe(settled);
    expect(model.result.current.auth).toBe(first);

    // A reply that says something new is drawn.
    reply = { ...signedOut(), pending: true };
    await act(() => vi.advanceTimersByTimeAsync(2 * ACCOUNT_POLL_MS));
    expect(renders).toBeGreaterThan(settled);
    expect(model.result.current.auth.pending).toBe(true);
  });

  it('keeps an unchanged answer handed over as the same object without reading or comparing it', async () => {
    // The shell's bridge gives an unchanged answer again as the frozen value it gave before.
    let reply: object = Object.freeze(signedOut());
    installFakeBridge({
      kadrel_auth_snapshot: () => reply,
      kadrel_computer_info: () => ({}),
      kadrel_build_info: () => ({ appVersion: '0.3.0' }),
    });
    let renders = 0;
    const model = renderHook(() => {
      renders += 1;
      return useAccountModel();
    });
    // React may render once more before it skips an update that changes nothing.
    for (let poll = 0; poll < 3; poll++) await act(() => vi.advanceTimersByTimeAsync(ACCOUNT_POLL_MS));
    const settled = renders;
    const first = model.result.current.auth;
    const stringify = vi.spyOn(JSON, 'stringify');
    try {
      await act(() => vi.advanceTimersByTimeAsync(5 * ACCOUNT_POLL_MS));
      expect(stringify).not.toHaveBeenCalled();
    } finally {
      stringify.mockRestore();
    }
    expect(renders).toBe(settled);
    expect(model.result.current.auth).toBe(first);

    reply = Object.freeze({ ...signedOut(), signedIn: true });
    await act(() => vi.advanceTimersByTimeAsync(ACCOUNT_POLL_MS));
    expect(model.result.current.auth.signedIn).toBe(true);
  });
});
