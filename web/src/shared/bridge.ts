// The page's only road to the native core. The shell injects `window.__kadrelIpc` at
// document start in every window that has a bridge; in a plain browser (and in the
// login windows) it is absent, and every wrapper group then refuses with its own
// sentence without calling anything.

import type {
  ApiResource,
  AuthSnapshot,
  BuildInfo,
  ComputerInfo,
  DeviceIdentityRecord,
  DiagnosticEvent,
  EnrollmentState,
  HealthSnapshot,
  Notice,
  PilotActionCode,
  Preferences,
  RemoteRuntimeSnapshot,
} from './records';
import { PUBLIC_SITE_ORIGIN, STAGING_BACKEND_ORIGIN } from './settings';

export interface KadrelIpc {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  // The overlay window's report of a frame it painted (absent outside that window's shell).
  painted?(frame: unknown): Promise<void>;
}

declare global {
  interface Window {
    __kadrelIpc?: KadrelIpc;
  }
}

function ipc(): KadrelIpc | undefined {
  const value = typeof window === 'undefined' ? undefined : window.__kadrelIpc;
  return value && typeof value.invoke === 'function' ? value : undefined;
}

/** True when the page runs inside the application, with the shell's bridge present. */
export function isInsideApp(): boolean {
  return ipc() !== undefined;
}

/**
 * Hands one command to the shell. The promise rejects with the core's French
 * sentence (a string). Callers test `isInsideApp` first, or use a wrapper group.
 */
export function callNative<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = ipc();
  if (!bridge) return Promise.reject(new Error('Ouvrez Tuvik Kadrel sur Windows.'));
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (thrown) {
    return Promise.reject(thrown);
  }
}

function grouped(outsideText: string) {
  return function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    if (!isInsideApp()) return Promise.reject(new Error(outsideText));
    return callNative<T>(command, args ?? {});
  };
}

export const AGENT_OUTSIDE_TEXT = 'Ouvrez Tuvik Kadrel sur Windows pour relier cet ordinateur.';
export const ACCOUNT_OUTSIDE_TEXT = 'Ouvrez Tuvik Kadrel sur Windows pour utiliser cette fonction.';
export const HEALTH_OUTSIDE_TEXT = 'Ouvrez Tuvik Kadrel sur Windows.';
export const PILOT_OUTSIDE_TEXT = 'Ouvrez Tuvik Kadrel sur Windows.';

const agent = grouped(AGENT_OUTSIDE_TEXT);
const account = grouped(ACCOUNT_OUTSIDE_TEXT);
const health = grouped(HEALTH_OUTSIDE_TEXT);
const pilot = grouped(PILOT_OUTSIDE_TEXT);

export const agentBridge = {
  identity: () => agent<DeviceIdentityRecord>('get_device_identity'),
  enrollment: () => agent<EnrollmentState | null>('get_enrollment_state'),
  snapshot: () => agent<RemoteRuntimeSnapshot>('get_remote_runtime'),
  stop: () => agent<RemoteRuntimeSnapshot>('stop_local_session'),
  pause: (paused: boolean) => agent<RemoteRuntimeSnapshot>('set_capture_paused', { paused }),
};

export const accountBridge = {
  buildInfo: () => account<BuildInfo>('kadrel_build_info'),
  snapshot: () => account<AuthSnapshot>('kadrel_auth_snapshot'),
  refresh: () => account<AuthSnapshot>('kadrel_refresh'),
  login: () => account<null>('kadrel_begin_login'),
  logout: () => account<null>('kadrel_logout'),
  computer: () => account<ComputerInfo>('kadrel_computer_info'),
  associate: (equipmentId: string) => account<null>('kadrel_associate', { equipmentId }),
  api: <T = unknown>(resource: ApiResource, body?: object | null) =>
    account<T>('kadrel_api', { resource, body: body ?? null }),
};

export const healthBridge = {
  snapshot: () => health<HealthSnapshot>('kadrel_health_snapshot'),
  preferences: () => health<Preferences>('kadrel_preferences'),
  setPreferences: (preferences: Preferences) => health<Preferences>('kadrel_set_preferences', { preferences }),
  testNotification: () => health<null>('kadrel_test_notification'),
  notifications: () => health<Notice[]>('kadrel_notifications'),
  openNotification: (id: string) => health<null>('kadrel_notification_open', { id }),
  quit: () => health<null>('kadrel_quit'),
};

export const pilotBridge = {
  action: (action: PilotActionCode) => pilot<null>('kadrel_pilot_action', { action }),
  diagnostics: () => pilot<DiagnosticEvent[]>('kadrel_diagnostics'),
};

/**
 * Tells the shell that the page has painted the frame named `frame`. Only the overlay
 * window's shell takes it, and only for the frame it waits for; it never reaches the core.
 */
export function reportPainted(frame: unknown): Promise<void> {
  const bridge = ipc();
  if (!bridge || typeof bridge.painted !== 'function') return Promise.resolve();
  return bridge.painted(frame);
}

/** Stops listening to one event: the page's own registry first, then the shell's. */
export async function unlistenEvent(event: string, eventId: number): Promise<void> {
  const bridge = ipc();
  if (!bridge) return;
  await bridge.unlisten(event, eventId);
}

/**
 * Subscribes to one native event; resolves with a function that ends the
 * subscription. Handlers receive the event's payload only.
 */
export async function listenEvent(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>> {
  const bridge = ipc();
  if (!bridge) throw new Error(HEALTH_OUTSIDE_TEXT);
  const eventId = await bridge.listen(event, handler);
  let stopped = false;
  return () => {
    if (stopped) return Promise.resolve();
    stopped = true;
    return unlistenEvent(event, eventId);
  };
}

/**
 * Listens for as long as a view lives: returns the cleanup for an effect. When the
 * view has gone before the shell confirmed the subscription, the subscription is
 * ended as soon as the confirmation arrives; a failed subscription is ignored.
 */
export function listenWhileMounted(event: string, handler: (payload: unknown) => void): () => void {
  let gone = false;
  let stop: (() => Promise<void>) | null = null;
  listenEvent(event, (payload) => {
    if (!gone) handler(payload);
  }).then(
    (stopFn) => {
      if (gone) void stopFn().catch(() => undefined);
      else stop = stopFn;
    },
    () => undefined,
  );
  return () => {
    gone = true;
    if (stop) void stop().catch(() => undefined);
  };
}

export const PORTAL_LINK_REFUSED = 'Lien Tuvik incorrect.';
export const PORTAL_HOME_MISSING = 'L’adresse de Mon Tuvik doit être configurée par Tuvik.';

/** The paths the portal links accept: "/", "/mon-tuvik" or "/mon-tuvik/…" with safe characters. */
export function isPortalPath(path: string): boolean {
  if (path === '/' || path === '/mon-tuvik') return true;
  return /^\/mon-tuvik\/[A-Za-z0-9_/-]+$/.test(path);
}

function openOutside(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** Opens a page of "Mon Tuvik": inside the application in the system browser. */
export async function openPortalLink(path = '/mon-tuvik'): Promise<void> {
  if (!isPortalPath(path)) throw new Error(PORTAL_LINK_REFUSED);
  if (isInsideApp()) {
    await callNative('kadrel_open_portal', { path });
    return;
  }
  openOutside(PUBLIC_SITE_ORIGIN + path);
}

/** The portal home of an origin, or null when the origin is not a plain https origin. */
export function portalHomeUrl(origin: string): string | null {
  if (origin === '') return null;
  let url: URL;
  try {
    url = new URL(origin);
  } catch {
    return null;
  }
  if (url.username !== '' || url.password !== '' || url.search !== '' || url.hash !== '') return null;
  // A bare "?" or "#" leaves search and hash empty but still marks the address.
  if (origin.includes('?') || origin.includes('#')) return null;
  if (url.protocol !== 'https:') return null;
  return `${url.origin}/mon-tuvik`;
}

/** Opens the portal home from the assistance views. */
export async function openPortalHome(enrollment?: EnrollmentState | null): Promise<void> {
  if (isInsideApp()) {
    await callNative('kadrel_open_portal', { path: '/mon-tuvik' });
    return;
  }
  const home = portalHomeUrl(enrollment ? enrollment.serverBase : STAGING_BACKEND_ORIGIN);
  if (home === null) throw new Error(PORTAL_HOME_MISSING);
  openOutside(home);
}
