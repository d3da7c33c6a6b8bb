// One receive-only video connection to the client's screen, negotiated over the given
// signalling channel. Everything runs on the page's script thread; every callback
// first checks that its attempt is still the current one, so nothing of a stopped or
// replaced attempt can touch the next.

import { isObject } from '../shared/read';
import {
  CANDIDATE_TOO_LARGE,
  LEASE_INVALID,
  MAX_CANDIDATE_LENGTH,
  MAX_HELD_CANDIDATES,
  MAX_OFFER_LENGTH,
  MAX_SDP_MID_LENGTH,
  SIGNAL_INVALID,
  SIGNAL_TOO_LARGE,
  TOO_MANY_CANDIDATES,
  VIDEO_REFUSED,
  isSequence,
  type SignalMessage,
  type SignalTransport,
  type TransportLease,
} from './signalling';

export type ViewerState = 'CONNECTING' | 'CONNECTED' | 'RECONNECTING' | 'ERROR' | 'STOPPED';

export interface RemoteVideoViewerOptions {
  transport: SignalTransport;
  /** Whether the video may run now; asked at every step. */
  permitted: () => boolean;
  onStream: (stream: MediaStream | null) => void;
  onState: (state: ViewerState) => void;
  /** Builds the peer connection; the browser's own by default. */
  createPeerConnection?: (configuration: RTCConfiguration) => RTCPeerConnection;
}

const WATCH_MS = 250;

class SignalFailure extends Error {}

function checkLease(lease: unknown, sessionId: string, now: number): TransportLease | null {
  if (!isObject(lease)) return null;
  if (lease.sessionId !== sessionId) return null;
  if (typeof lease.connectionId !== 'string' || lease.connectionId === '') return null;
  const expires = typeof lease.expiresAt === 'string' ? Date.parse(lease.expiresAt) : Number.NaN;
  if (!(expires > now)) return null;
  const iceServers = Array.isArray(lease.iceServers) ? (lease.iceServers as RTCIceServer[]) : [];
  return { sessionId, connectionId: lease.connectionId, expiresAt: lease.expiresAt as string, iceServers };
}

/** The ICE candidate of a message, checked against the limits. */
function readCandidate(value: unknown): RTCIceCandidateInit {
  if (!isObject(value) || typeof value.candidate !== 'string') throw new SignalFailure(SIGNAL_INVALID);
  if (value.candidate.length > MAX_CANDIDATE_LENGTH) throw new SignalFailure(CANDIDATE_TOO_LARGE);
  const mid = value.sdpMid;
  if (mid !== undefined && mid !== null) {
    if (typeof mid !== 'string') throw new SignalFailure(SIGNAL_INVALID);
    if (mid.length > MAX_SDP_MID_LENGTH) throw new SignalFailure(CANDIDATE_TOO_LARGE);
  }
  return value as RTCIceCandidateInit;
}

export class RemoteVideoViewer {
  private readonly options: RemoteVideoViewerOptions;
  private controller: AbortController | null = null;
  private peer: RTCPeerConnection | null = null;
  private unsubscribe: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private stream: MediaStream | null = null;
  private lastSequence = -1;
  private held: RTCIceCandidateInit[] = [];
  private offerApplied = false;
  private queue: Promise<void> = Promise.resolve();

  constructor(options: RemoteVideoViewerOptions) {
    this.options = options;
  }

  /** Opens the video of a session; fails with an internal text. */
  async start(sessionId: string): Promise<void> {
    if (this.controller || this.peer) this.stop();
    const { transport, permitted } = this.options;
    if (!permitted()) throw new Error(VIDEO_REFUSED);
    const controller = new AbortController();
    this.controller = controller;
    const live = () => this.controller === controller && !controller.signal.aborted;
    this.options.onState('CONNECTING');
    try {
      const leased = await transport.lease(sessionId, controller.signal);
      if (!live()) return;
      const lease = checkLease(leased, sessionId, Date.now());
      if (!lease || !permitted()) throw new Error(LEASE_INVALID);
      this.open(lease, controller, live);
    } catch (reason) {
      if (!live()) return;
      this.fail();
      throw reason instanceof Error ? reason : new Error(String(reason));
    }
  }

  /** Ends everything the viewer holds and reports "STOPPED". */
  stop(): void {
    this.controller?.abort();
    this.controller = null;
    const unsubscribe = this.unsubscribe;
    this.unsubscribe = null;
    if (unsubscribe) {
      try {
        unsubscribe();
      } catch {
        // The channel is being left; a failure to leave it changes nothing here.
      }
    }
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    const peer = this.peer;
    this.peer = null;
    if (peer) {
      peer.ontrack = null;
      peer.onicecandidate = null;
      peer.onconnectionstatechange = null;
      peer.ondatachannel = null;
      for (const receiver of peer.getReceivers()) receiver.track?.stop();
      peer.close();
    }
    this.stream?.getTracks().forEach((track) => track.stop());
    this.stream = null;
    this.held = [];
    this.offerApplied = false;
    this.lastSequence = -1;
    this.queue = Promise.resolve();
    this.options.onStream(null);
    this.options.onState('STOPPED');
  }

  private fail(): void {
    this.stop();
    this.options.onState('ERROR');
  }

  private open(lease: TransportLease, controller: AbortController, live: () => boolean): void {
    const { transport, permitted, onStream, onState } = this.options;
    const create = this.options.createPeerConnection ?? ((configuration) => new RTCPeerConnection(configuration));
    const peer = create({ iceServers: lease.iceServers, bundlePolicy: 'max-bundle' });
    this.peer = peer;
    const current = () => live() && this.peer === peer;
    const base = { sessionId: lease.sessionId, connectionId: lease.connectionId };
    const publish = (message: SignalMessage) =>
      transport.publish(message, controller.signal).catch(() => {
        if (live()) this.fail();
      });

    const transceiver = peer.addTransceiver('video', { direction: 'recvonly' });
    const codecs = globalThis.RTCRtpReceiver?.getCapabilities?.('video')?.codecs ?? [];
    const h264 = codecs.filter((codec) => codec.mimeType.toLowerCase() === 'video/h264');
    if (h264.length > 0) transceiver.setCodecPreferences(h264);

    peer.ondatachannel = (event) => event.channel.close();

    peer.ontrack = (event) => {
      const track = event.track;
      if (!current()) {
        track.stop();
        return;
      }
      if (!permitted() || track.kind !== 'video') {
        this.stop();
        return;
      }
      this.stream?.getTracks().forEach((old) => old.stop());
      this.stream = new MediaStream([track]);
      track.addEventListener('ended', () => {
        if (current()) this.fail();
      });
      if (peer.connectionState === 'connected') onStream(this.stream);
    };

    peer.onicecandidate = (event) => {
      if (!current() || !permitted() || !event.candidate) return;
      void publish({ ...base, kind: 'ICE', candidate: event.candidate.toJSON() });
    };

    peer.onconnectionstatechange = () => {
      if (!current()) return;
      if (!permitted()) {
        this.stop();
        return;
      }
      switch (peer.connectionState) {
        case 'connected':
          if (this.stream) onStream(this.stream);
          onState('CONNECTED');
          break;
        case 'failed':
        case 'disconnected':
          onStream(null);
          onState('RECONNECTING');
          peer.restartIce();
          void publish({ ...base, kind: 'RESTART' });
          break;
        case 'closed':
          this.stop();
          break;
        default:
          break;
      }
    };

    const expires = Date.parse(lease.expiresAt);
    this.timer = setInterval(() => {
      if (!live()) return;
      if (!permitted() || Date.now() >= expires) this.stop();
    }, WATCH_MS);

    const onMessage = (message: unknown) => {
      if (!live() || !isObject(message)) return;
      if (message.sessionId !== lease.sessionId || message.connectionId !== lease.connectionId) return;
      const sequence = message.sequence;
      if (!isSequence(sequence) || sequence <= this.lastSequence) return;
      this.lastSequence = sequence;
      this.queue = this.queue.then(() => this.handle(message, peer, current, base, publish));
    };
    const onError = () => {
      if (live()) this.fail();
    };
    const end = transport.subscribe(lease, onMessage, onError, controller.signal);
    // The attempt may have ended while the subscription was set up.
    if (live()) this.unsubscribe = end;
    else end();
  }

  private async handle(
    message: Record<string, unknown>,
    peer: RTCPeerConnection,
    current: () => boolean,
    base: { sessionId: string; connectionId: string },
    publish: (message: SignalMessage) => Promise<void>,
  ): Promise<void> {
    const { permitted } = this.options;
    const go = () => current() && permitted();
    if (!go()) return;
    try {
      switch (message.kind) {
        case 'END':
        case 'PAUSE':
          this.stop();
          return;
        case 'ICE': {
          const candidate = readCandidate(message.candidate);
          if (this.offerApplied) await peer.addIceCandidate(candidate);
          else if (this.held.length >= MAX_HELD_CANDIDATES) throw new SignalFailure(TOO_MANY_CANDIDATES);
          else this.held.push(candidate);
          return;
        }
        case 'OFFER': {
          if (typeof message.sdp !== 'string') throw new SignalFailure(SIGNAL_INVALID);
          if (message.sdp.length > MAX_OFFER_LENGTH) throw new SignalFailure(SIGNAL_TOO_LARGE);
          await peer.setRemoteDescription({ type: 'offer', sdp: message.sdp });
          this.offerApplied = true;
          const held = this.held;
          this.held = [];
          for (const candidate of held) await peer.addIceCandidate(candidate);
          if (!go()) return;
          const answer = await peer.createAnswer();
          await peer.setLocalDescription(answer);
          if (!go()) return;
          await publish({ ...base, kind: 'ANSWER', sdp: answer.sdp ?? '' });
          return;
        }
        default:
          return;
      }
    } catch {
      if (current()) this.fail();
    }
  }
}
