// The records and limits of the signalling channel through which the video viewer
// negotiates its connection. The channel itself is given to the viewer.

export interface TransportLease {
  sessionId: string;
  connectionId: string;
  /** Date-time text; the lease may not be used from then on. */
  expiresAt: string;
  iceServers: RTCIceServer[];
}

export type SignalKind = 'OFFER' | 'ANSWER' | 'ICE' | 'RESTART' | 'END' | 'PAUSE';

export interface SignalMessage {
  sessionId: string;
  connectionId: string;
  /** Incoming messages only: strictly increasing. */
  sequence?: number;
  kind: SignalKind | string;
  sdp?: string;
  candidate?: RTCIceCandidateInit;
}

export interface SignalTransport {
  lease(sessionId: string, signal: AbortSignal): Promise<TransportLease>;
  publish(message: SignalMessage, signal: AbortSignal): Promise<void>;
  /** Starts delivering incoming messages; gives back the function that ends the subscription. */
  subscribe(
    lease: TransportLease,
    onMessage: (message: unknown) => void,
    onError: (reason: unknown) => void,
    signal: AbortSignal,
  ): () => void;
}

export const MAX_CANDIDATE_LENGTH = 8_192;
export const MAX_SDP_MID_LENGTH = 128;
export const MAX_HELD_CANDIDATES = 256;
export const MAX_OFFER_LENGTH = 131_072;

export const VIDEO_REFUSED = 'Accès vidéo refusé.';
export const LEASE_INVALID = 'Autorisation transport invalide.';
export const CANDIDATE_TOO_LARGE = 'Candidat ICE trop volumineux.';
export const TOO_MANY_CANDIDATES = 'Trop de candidats ICE.';
export const SIGNAL_TOO_LARGE = 'Signal trop volumineux.';
export const SIGNAL_INVALID = 'Signal invalide.';

/** A whole number a sequence may take. */
export function isSequence(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}
