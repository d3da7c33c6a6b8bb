// A stand-in for the browser's peer connection and a scripted signalling channel,
// for the viewer's unit tests (jsdom has no WebRTC).
import type { SignalMessage, SignalTransport, TransportLease } from './signalling';

export class FakeTrack {
  stopped = false;
  private listeners: Array<() => void> = [];
  constructor(readonly kind: 'video' | 'audio') {}
  stop() {
    this.stopped = true;
  }
  addEventListener(_type: 'ended', listener: () => void) {
    this.listeners.push(listener);
  }
  end() {
    for (const l of this.listeners) l();
  }
}

export class FakeMediaStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks() {
    return this.tracks;
  }
}

export class FakePeer {
  connectionState: RTCPeerConnectionState = 'new';
  ontrack: ((event: { track: FakeTrack }) => void) | null = null;
  onicecandidate: ((event: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ondatachannel: ((event: { channel: { close(): void } }) => void) | null = null;
  closed = false;
  restarts = 0;
  remote: string[] = [];
  added: RTCIceCandidateInit[] = [];
  receivers: Array<{ track: FakeTrack }> = [];
  failRemote = false;
  constructor(readonly configuration: RTCConfiguration) {}
  addTransceiver(kind: string, init: RTCRtpTransceiverInit) {
    this.transceiver = { kind, direction: init.direction };
    return { setCodecPreferences: () => undefined };
  }
  transceiver: { kind: string; direction?: string } | null = null;
  getReceivers() {
    return this.receivers;
  }
  close() {
    this.closed = true;
  }
  restartIce() {
    this.restarts += 1;
  }
  async setRemoteDescription(description: RTCSessionDescriptionInit) {
    if (this.failRemote) throw new Error('bad sdp');
    this.remote.push(description.sdp ?? '');
  }
  async addIceCandidate(candidate: RTCIceCandidateInit) {
    this.added.push(candidate);
  }
  async createAnswer() {
    return { type: 'answer' as const, sdp: `answer to ${this.remote.at(-1)?.slice(0, 10)}` };
  }
  async setLocalDescription() {}
  // Test drivers
  setState(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  addTrack(kind: 'video' | 'audio') {
    const track = new FakeTrack(kind);
    this.receivers.push({ track });
    this.ontrack?.({ track });
    return track;
  }
}

export function testLease(overrides: Partial<TransportLease> = {}): TransportLease {
  return {
    sessionId: 'session-1',
    connectionId: 'conn-1',
    expiresAt: new Date(Date.now() + 60_000).toISOString(),
    iceServers: [{ urls: 'stun:stun.example' }],
    ...overrides,
  };
}

export class ScriptedTransport implements SignalTransport {
  published: SignalMessage[] = [];
  ended = 0;
  failPublish = false;
  deliver: (message: unknown) => void = () => undefined;
  breakChannel: (reason: unknown) => void = () => undefined;
  constructor(public leaseReply: () => Promise<unknown> = async () => testLease()) {}
  lease() {
    return this.leaseReply() as Promise<TransportLease>;
  }
  async publish(message: SignalMessage) {
    if (this.failPublish) throw new Error('channel down');
    this.published.push(message);
  }
  subscribe(_lease: TransportLease, onMessage: (m: unknown) => void, onError: (r: unknown) => void) {
    this.deliver = onMessage;
    this.breakChannel = onError;
    return () => {
      this.ended += 1;
    };
  }
}
