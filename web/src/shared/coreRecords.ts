// Readers for the records the core sends. The core builds them itself, but a reply
// is still data from another process: a field of the wrong type (an object where a
// text is expected) would otherwise reach a view and break its drawing. Each reader
// keeps the declared fields that have their expected type and puts a neutral value
// in place of the others; fields it does not declare are kept when they are plain
// values (text, number, boolean, null) and dropped otherwise.
import { isObject, objectsOf, rereading, type Obj } from './read';
import type {
  Alert,
  BuildInfo,
  ComputerInfo,
  DeviceHealth,
  DeviceIdentityRecord,
  EnrollmentState,
  HealthSnapshot,
  Notice,
  Preferences,
  RemoteRuntimeSnapshot,
  UpdateSnapshot,
  Volume,
} from './records';

type Field = (value: unknown) => unknown;

const text: Field = (v) => (typeof v === 'string' ? v : '');
const textOrNull: Field = (v) => (typeof v === 'string' ? v : null);
/** A number the page sends back as it was read (a preference), where 0 stands for none. */
const number: Field = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
/** A number that is shown: one that could not be read is absent, never 0. */
const numberOrNull: Field = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const flag: Field = (v) => v === true;
const flagOrNull: Field = (v) => (typeof v === 'boolean' ? v : null);
/** A read mark: only an explicit false counts as unread. */
const readMark: Field = (v) => v !== false;

function isPlain(value: unknown): boolean {
  return value === null || ['string', 'number', 'boolean'].includes(typeof value);
}

function readFields<T>(reply: Obj, fields: Record<string, Field>): T {
  const out: Obj = {};
  for (const [key, value] of Object.entries(reply)) if (isPlain(value)) out[key] = value;
  for (const [key, read] of Object.entries(fields)) out[key] = read(reply[key]);
  return out as T;
}

/** A flat record of `fields`, or null when the reply is not an object. */
function recordOf<T>(reply: unknown, fields: Record<string, Field>): T | null {
  return isObject(reply) ? readFields<T>(reply, fields) : null;
}

const VOLUME: Record<string, Field> = {
  id: text,
  kind: text,
  totalBytes: numberOrNull,
  freeBytes: numberOrNull,
  freePercent: numberOrNull,
};

const DEVICE_HEALTH: Record<string, Field> = {
  schemaVersion: number,
  deviceName: text,
  windowsVersion: text,
  architecture: text,
  uptimeSeconds: numberOrNull,
  memoryTotalBytes: numberOrNull,
  memoryAvailableBytes: numberOrNull,
  collectedAtMs: numberOrNull,
  unavailableVolumes: numberOrNull,
  backupConfigured: flagOrNull,
  backupStatus: text,
  backupLastAttemptAtMs: numberOrNull,
  backupLastSuccessAtMs: numberOrNull,
  backupLastFailureAtMs: numberOrNull,
  backupBytesProcessed: numberOrNull,
  backupErrorCode: textOrNull,
  protectionStatus: text,
};

const ALERT: Record<string, Field> = { id: text, type: text, volumeId: textOrNull, severity: text };

const HEALTH_SNAPSHOT: Record<string, Field> = {
  simulation: textOrNull,
  deviceId: textOrNull,
  connected: flag,
  lastSentAtMs: numberOrNull,
  nextRetryAtMs: numberOrNull,
  error: textOrNull,
  trayAvailable: flag,
  notificationError: textOrNull,
};

function healthSnapshotOf(reply: unknown): HealthSnapshot | null {
  if (!isObject(reply)) return null;
  const snapshot = readFields<HealthSnapshot>(reply, HEALTH_SNAPSHOT);
  const health = isObject(reply.health) ? reply.health : null;
  snapshot.health = health
    ? {
        ...readFields<DeviceHealth>(health, DEVICE_HEALTH),
        volumes: objectsOf(health.volumes).map((v) => readFields<Volume>(v, VOLUME)),
      }
    : null;
  snapshot.alerts = objectsOf(reply.alerts).map((a) => readFields<Alert>(a, ALERT));
  return snapshot;
}
export const readHealthSnapshot = rereading(healthSnapshotOf);

const PREFERENCES: Record<string, Field> = {
  version: number,
  autostart: flag,
  assistanceNotifications: flag,
  healthNotifications: flag,
  updateNotifications: flag,
  informationNotifications: flag,
  automaticUpdates: flag,
  healthSharingEnabled: flag,
  notificationsEnabled: flag,
  collectionIntervalSeconds: number,
  backupReminderSnoozedUntilMs: number,
};

function preferencesOf(reply: unknown): Preferences | null {
  return recordOf<Preferences>(reply, PREFERENCES);
}
export const readPreferences = rereading(preferencesOf);

const NOTICE: Record<string, Field> = {
  id: text,
  title: text,
  message: text,
  backendId: textOrNull,
  ownerUserId: textOrNull,
  readSynced: flag,
  section: text,
  createdAtMs: numberOrNull,
  read: readMark,
};

function noticesOf(reply: unknown): Notice[] {
  return objectsOf(reply).map((n) => readFields<Notice>(n, NOTICE));
}
export const readNotices = rereading(noticesOf);

function updateSnapshotOf(reply: unknown): UpdateSnapshot | null {
  return recordOf<UpdateSnapshot>(reply, {
    status: text,
    version: textOrNull,
    lastCheckAtMs: numberOrNull,
    error: textOrNull,
  });
}
export const readUpdateSnapshot = rereading(updateSnapshotOf);

export function readBuildInfo(reply: unknown): BuildInfo | null {
  return recordOf<BuildInfo>(reply, {
    appVersion: text,
    environment: text,
    label: text,
    serverOrigin: text,
    healthProtocol: numberOrNull,
    apiVersion: numberOrNull,
    simulatorAvailable: flag,
  });
}

export function readComputerInfo(reply: unknown): ComputerInfo | null {
  return recordOf<ComputerInfo>(reply, {
    name: text,
    os: text,
    architecture: text,
    logicalProcessors: numberOrNull,
    memoryTotal: numberOrNull,
    memoryAvailable: numberOrNull,
    diskTotal: numberOrNull,
    diskAvailable: numberOrNull,
    disk: text,
  });
}

/**
 * The runtime snapshot with its own flags checked. The session stays as received
 * (when it is an object): part of it comes from the back end, and the session views
 * read each of its fields through their own guards.
 */
function runtimeSnapshotOf(reply: unknown): RemoteRuntimeSnapshot | null {
  if (!isObject(reply)) return null;
  const snapshot = readFields<RemoteRuntimeSnapshot>(reply, {
    serverConnected: flag,
    lastHeartbeatAt: textOrNull,
    transportEnabled: flag,
    lastError: textOrNull,
    capturePaused: flag,
    locallyStopped: flag,
  });
  snapshot.session = isObject(reply.session) ? (reply.session as unknown as RemoteRuntimeSnapshot['session']) : null;
  return snapshot;
}
export const readRuntimeSnapshot = rereading(runtimeSnapshotOf);

export function readIdentity(reply: unknown): DeviceIdentityRecord | null {
  if (!isObject(reply)) return null;
  const identity = readFields<DeviceIdentityRecord>(reply, {
    deviceId: text,
    deviceName: text,
    os: text,
    osVersion: text,
    architecture: text,
    appVersion: text,
    role: text,
  });
  identity.capabilities = objectsOf(reply.capabilities) as unknown as DeviceIdentityRecord['capabilities'];
  return identity;
}

export function readEnrollment(reply: unknown): EnrollmentState | null {
  return recordOf<EnrollmentState>(reply, { deviceId: text, serverBase: text, publicKey: text });
}
