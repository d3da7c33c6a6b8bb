import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RemoteVideoViewer, type ViewerState } from './RemoteVideoViewer';
import { FakeMediaStream, FakePeer, ScriptedTransport, testLease } from './testPeer';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function setup(options: { leaseReply?: () => Promise<unknown> } = {}) {
  const transport = new ScriptedTransport(options.leaseReply);
  const states: ViewerState[] = [];
  const streams: Array<FakeMediaStream | null> = [];
  const peers: FakePeer[] = [];
  let permitted = true;
  const viewer = new RemoteVideoViewer({
    transport,
    permitted: () => permitted,
    onStream: (stream) => streams.push(stream as unknown as FakeMediaStream | null),
    onState: (state) => states.push(state),
    createPeerConnection: (configuration) => {
      const peer = new FakePeer(configuration);
      peers.push(peer);
      return peer as unknown as RTCPeerConnection;
    },
  });
  let sequence = 0;
  const send = (message: Record<string, unknown>) =>
    transport.deliver({ sessionId: 'session-1', connectionId: 'conn-1', sequence: sequence++, ...message });
  return {
    transport,
    viewer,
    states,
    streams,
    peers,
    peer: () => peers.at(-1)!,
    send,
    setSequence: (next: number) => void (sequence = next),
    setPermitted: (value: boolean) => void (permitted = value),
  };
}

const ice = (text: string, sdpMid: string | null = '0') => ({ candidate: text, sdpMid, sdpMLineIndex: 0 });

beforeEach(() => {
  vi.stubGlobal('MediaStream', FakeMediaStream);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('RemoteVideoViewer start', () => {
  it('opens one receive-only video transceiver with the lease’s servers', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    expect(t.states).toEqual(['CONNECTING']);
    expect(t.peer().configuration).toEqual({ iceServers: [{ urls: 'stun:stun.example' }], bundlePolicy: 'max-bundle' });
    expect(t.peer().transceiver).toEqual({ kind: 'video', direction: 'recvonly' });
  });

  it('refuses to start without permission, before anything runs', async () => {
    const t = setup();
    t.setPermitted(false);
    await expect(t.viewer.start('session-1')).rejects.toThrow('Accès vidéo refusé.');
    expect(t.states).toEqual([]);
    expect(t.peers).toHaveLength(0);
  });

  it.each([
    ['of another session', testLease({ sessionId: 'session-2' })],
    ['without a connection id', testLease({ connectionId: '' })],
    ['already expired', testLease({ expiresAt: new Date(Date.now() - 1).toISOString() })],
    ['with an unreadable expiry', testLease({ expiresAt: 'bientôt' })],
    ['that is not a record', 'lease'],
  ])('fails on a lease %s', async (_name, lease) => {
    const t = setup({ leaseReply: async () => lease });
    await expect(t.viewer.start('session-1')).rejects.toThrow('Autorisation transport invalide.');
    expect(t.states).toEqual(['CONNECTING', 'STOPPED', 'ERROR']);
    expect(t.peers).toHaveLength(0);
  });

  it('fails when the lease is refused', async () => {
    const t = setup({ leaseReply: () => Promise.reject(new Error('refused')) });
    await expect(t.viewer.start('session-1')).rejects.toThrow();
    expect(t.states.at(-1)).toBe('ERROR');
  });

  it('first stops a running attempt, whose late replies are then ignored', async () => {
    let release: (lease: unknown) => void = () => undefined;
    const t = setup({ leaseReply: () => new Promise((resolve) => (release = resolve)) });
    const first = t.viewer.start('session-1');
    const releaseFirst = release;
    t.transport.leaseReply = async () => testLease();
    await t.viewer.start('session-1');
    releaseFirst(testLease());
    await expect(first).resolves.toBeUndefined();
    expect(t.peers).toHaveLength(1);
    expect(t.states).toEqual(['CONNECTING', 'STOPPED', 'CONNECTING']);
  });
});

describe('RemoteVideoViewer signalling', () => {
  it('answers an offer, adding the candidates held before it in arrival order', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    t.send({ kind: 'ICE', candidate: ice('a') });
    t.send({ kind: 'ICE', candidate: ice('b') });
    t.send({ kind: 'OFFER', sdp: 'v=0 offer' });
    t.send({ kind: 'ICE', candidate: ice('c') });
    await flush();
    expect(t.peer().remote).toEqual(['v=0 offer']);
    expect(t.peer().added.map((c) => c.candidate)).toEqual(['a', 'b', 'c']);
    expect(t.transport.published).toEqual([
      { sessionId: 'session-1', connectionId: 'conn-1', kind: 'ANSWER', sdp: 'answer to v=0 offer' },
    ]);
  });

  it('publishes its own candidates', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    t.peer().onicecandidate?.({ candidate: { toJSON: () => ice('local') } });
    t.peer().onicecandidate?.({ candidate: null });
    await flush();
    expect(t.transport.published).toEqual([{ sessionId: 'session-1', connectionId: 'conn-1', kind: 'ICE', candidate: ice('local') }]);
  });

  it('handles only strictly increasing sequences, and starts afresh after a stop', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    t.send({ kind: 'OFFER', sdp: 'offer' });
    for (const [sequence, text] of [
      [3, 'three'],
      [2, 'two'],
      [5, 'five'],
    ] as const) {
      t.setSequence(sequence);
      t.send({ kind: 'ICE', candidate: ice(text) });
    }
    await flush();
    expect(t.peer().added.map((c) => c.candidate)).toEqual(['three', 'five']);

    t.viewer.stop();
    await t.viewer.start('session-1');
    t.setSequence(0);
    t.send({ kind: 'OFFER', sdp: 'again' });
    await flush();
    expect(t.peer().remote).toEqual(['again']);
  });

  it.each([
    ['not a record', 'OFFER'],
    ['another session', { sessionId: 'session-2', connectionId: 'conn-1', sequence: 1, kind: 'END' }],
    ['another connection', { sessionId: 'session-1', connectionId: 'conn-2', sequence: 1, kind: 'END' }],
    ['no sequence', { sessionId: 'session-1', connectionId: 'conn-1', kind: 'END' }],
    ['a negative sequence', { sessionId: 'session-1', connectionId: 'conn-1', sequence: -1, kind: 'END' }],
    ['a fractional sequence', { sessionId: 'session-1', connectionId: 'conn-1', sequence: 1.5, kind: 'END' }],
    ['a sequence as text', { sessionId: 'session-1', connectionId: 'conn-1', sequence: '1', kind: 'END' }],
    ['an unsafe sequence', { sessionId: 'session-1', connectionId: 'conn-1', sequence: 2 ** 53, kind: 'END' }],
    ['an unknown kind', { sessionId: 'session-1', connectionId: 'conn-1', sequence: 1, kind: 'HELLO' }],
  ])('ignores a message with %s', async (_name, message) => {
    const t = setup();
    await t.viewer.start('session-1');
    t.transport.deliver(message);
    await flush();
    expect(t.states).toEqual(['CONNECTING']);
  });

  it.each([
    ['a candidate of 8,192 characters', { kind: 'ICE', candidate: ice('x'.repeat(8_192)) }, false],
    ['a candidate of 8,193 characters', { kind: 'ICE', candidate: ice('x'.repeat(8_193)) }, true],
    ['an sdpMid of 128 characters', { kind: 'ICE', candidate: ice('x', 'm'.repeat(128)) }, false],
    ['an sdpMid of 129 characters', { kind: 'ICE', candidate: ice('x', 'm'.repeat(129)) }, true],
    ['a null sdpMid', { kind: 'ICE', candidate: ice('x', null) }, false],
    ['an offer of 131,072 characters', { kind: 'OFFER', sdp: 'o'.repeat(131_072) }, false],
    ['an offer of 131,073 characters', { kind: 'OFFER', sdp: 'o'.repeat(131_073) }, true],
    ['an offer without sdp', { kind: 'OFFER' }, true],
    ['an ICE message without a candidate', { kind: 'ICE' }, true],
    ['a candidate without its text', { kind: 'ICE', candidate: { sdpMid: '0' } }, true],
  ])('%s', async (_name, message, fails) => {
    const t = setup();
    await t.viewer.start('session-1');
    expect(() => t.send(message)).not.toThrow();
    await flush();
    expect(t.states.at(-1)).toBe(fails ? 'ERROR' : 'CONNECTING');
  });

  it('holds 256 candidates before the offer and fails on the 257th', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    for (let i = 0; i < 256; i += 1) t.send({ kind: 'ICE', candidate: ice(`c${i}`) });
    await flush();
    expect(t.states).toEqual(['CONNECTING']);
    t.send({ kind: 'ICE', candidate: ice('one too many') });
    await flush();
    expect(t.states).toEqual(['CONNECTING', 'STOPPED', 'ERROR']);
  });

  it('fails when an offer cannot be applied', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    t.peer().failRemote = true;
    t.send({ kind: 'OFFER', sdp: 'garbage' });
    await flush();
    expect(t.states.at(-1)).toBe('ERROR');
    expect(t.peer().closed).toBe(true);
  });

  it.each(['END', 'PAUSE'])('stops without error on %s', async (kind) => {
    const t = setup();
    await t.viewer.start('session-1');
    t.send({ kind });
    await flush();
    expect(t.states).toEqual(['CONNECTING', 'STOPPED']);
    expect(t.transport.ended).toBe(1);
  });

  it.each([
    ['a publish fails', (t: ReturnType<typeof setup>) => {
      t.transport.failPublish = true;
      t.send({ kind: 'OFFER', sdp: 'offer' });
    }],
    ['the subscription breaks', (t: ReturnType<typeof setup>) => t.transport.breakChannel(new Error('cut'))],
  ])('fails when %s', async (_name, act) => {
    const t = setup();
    await t.viewer.start('session-1');
    act(t);
    await flush();
    expect(t.states).toEqual(['CONNECTING', 'STOPPED', 'ERROR']);
  });
});

describe('RemoteVideoViewer connection', () => {
  it('publishes the stream when connected, withdraws it and restarts ICE when the link drops', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    const track = t.peer().addTrack('video');
    expect(t.streams).toEqual([]);
    t.peer().setState('connected');
    expect(t.streams.at(-1)?.tracks).toEqual([track]);
    t.peer().setState('disconnected');
    await flush();
    expect(t.streams.at(-1)).toBeNull();
    expect(t.peer().restarts).toBe(1);
    expect(t.transport.published.at(-1)).toEqual({ sessionId: 'session-1', connectionId: 'conn-1', kind: 'RESTART' });
    t.peer().setState('connected');
    expect(t.states).toEqual(['CONNECTING', 'CONNECTED', 'RECONNECTING', 'CONNECTED']);

    const peer = t.peer();
    t.viewer.stop();
    expect(track.stopped).toBe(true);
    expect(peer.closed).toBe(true);
    expect(peer.onconnectionstatechange).toBeNull();
    expect(t.streams.at(-1)).toBeNull();
    expect(t.states.at(-1)).toBe('STOPPED');
  });

  it('replaces the stream by each new video track, stopping the old one', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    t.peer().setState('connected');
    const first = t.peer().addTrack('video');
    const second = t.peer().addTrack('video');
    expect(first.stopped).toBe(true);
    expect(t.streams.at(-1)?.tracks).toEqual([second]);
  });

  it.each([
    ['an audio track arrives', (p: FakePeer) => void p.addTrack('audio'), 'STOPPED'],
    ['the connection closes', (p: FakePeer) => p.setState('closed'), 'STOPPED'],
    ['the video track ends', (p: FakePeer) => p.addTrack('video').end(), 'ERROR'],
  ])('when %s', async (_name, act, last) => {
    const t = setup();
    await t.viewer.start('session-1');
    act(t.peer());
    expect(t.states.at(-1)).toBe(last);
  });

  it('closes every data channel the remote side opens', async () => {
    const t = setup();
    await t.viewer.start('session-1');
    const channel = { close: vi.fn() };
    t.peer().ondatachannel?.({ channel });
    expect(channel.close).toHaveBeenCalled();
  });

  it.each([
    ['the lease expires', (_t: ReturnType<typeof setup>) => vi.setSystemTime(Date.now() + 60_000)],
    ['the permission lapses', (t: ReturnType<typeof setup>) => t.setPermitted(false)],
  ])('stops within 250 ms, without error, when %s', async (_name, lapse) => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const t = setup();
    await t.viewer.start('session-1');
    vi.advanceTimersByTime(250);
    expect(t.states).toEqual(['CONNECTING']);
    lapse(t);
    vi.advanceTimersByTime(250);
    expect(t.states).toEqual(['CONNECTING', 'STOPPED']);
  });
});
