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
});
