// The records the page receives from the native core and sends to it. Keys and
// spellings are those of the core's JSON. Fields the back end owns are typed as
// optional: the core passes the bootstrap document through as the back end sent it,
// so the page reads them through the guards of `read.ts`.

export type Section =
  | 'Accueil'
  | 'Stockage'
  | 'Sauvegardes'
  | 'Protection'
  | 'Assistance'
  | 'Paramètres'
  | 'Notifications';

export const SECTIONS: readonly Section[] = [
  'Accueil',
  'Stockage',
  'Sauvegardes',
  'Protection',
  'Assistance',
  'Paramètres',
  'Notifications',
];

export interface ProfileUser {
  id?: string;
  name?: string;
  email?: string;
}

export interface ProfileOrganization {
  name?: string;
  membershipRole?: string;
}

export interface ProfileService {
  id?: string;
  module?: string;
  status?: string;
}

export interface ProfileDevice {
  id?: string;
  equipmentId?: string;
  name?: string;
  unattendedEnabled?: boolean;
}

export interface ProfileEquipment {
  id?: string;
  name?: string;
}

export interface ProfileAppointment {
  id?: string;
  title?: string;
  startAt?: string;
}

export interface ProfileDocument {
  id?: string;
  name?: string;
}

export interface AccountProfile {
  user?: ProfileUser;
  organization?: ProfileOrganization | null;
  organizations?: unknown[];
  services?: ProfileService[];
  entitlements?: string[];
  devices?: ProfileDevice[];
  equipment?: ProfileEquipment[];
  permissions?: unknown[];
  shortcuts?: { academy?: boolean; art?: boolean } | null;
  appointments?: ProfileAppointment[];
  documents?: ProfileDocument[];
  technician?: { available?: boolean };
}

export interface AuthSnapshot {
  signedIn: boolean;
  connected: boolean;
  pending: boolean;
  error: string | null;
  profile: AccountProfile | null;
}

export const EMPTY_AUTH: AuthSnapshot = Object.freeze({
  signedIn: false,
  connected: false,
  pending: false,
  error: null,
  profile: null,
}) as AuthSnapshot;

export interface ComputerInfo {
  name: string;
  os: string;
  architecture: string;
  logicalProcessors: number | null;
  memoryTotal: number | null;
  memoryAvailable: number | null;
  diskTotal: number | null;
  diskAvailable: number | null;
  disk: string;
}

export interface BuildInfo {
  appVersion: string;
  environment: string;
  label: string;
  serverOrigin: string;
  healthProtocol: number | null;
  apiVersion: number | null;
  simulatorAvailable: boolean;
  /** The system the build runs on, as texts name it ("Windows", "Linux"); absent from older cores. */
  systemName?: string;
}

export interface Volume {
  id: string;
  kind: string;
  totalBytes: number | null;
  freeBytes: number | null;
  freePercent: number | null;
}

export interface DeviceHealth {
  schemaVersion: number;
  deviceName: string;
  windowsVersion: string;
  architecture: string;
  uptimeSeconds: number | null;
  memoryTotalBytes: number | null;
  memoryAvailableBytes: number | null;
  collectedAtMs: number | null;
  volumes: Volume[];
  unavailableVolumes: number | null;
  backupConfigured: boolean | null;
  backupStatus: string;
  backupLastAttemptAtMs: number | null;
  backupLastSuccessAtMs: number | null;
  backupLastFailureAtMs: number | null;
  backupBytesProcessed: number | null;
  backupErrorCode: string | null;
  protectionStatus: string;
}

export interface Alert {
  id: string;
  type: string;
  volumeId: string | null;
  severity: string;
}

export interface HealthSnapshot {
  simulation: string | null;
  health: DeviceHealth | null;
  deviceId: string | null;
  connected: boolean;
  lastSentAtMs: number | null;
  nextRetryAtMs: number | null;
  error: string | null;
  trayAvailable: boolean;
  notificationError: string | null;
  alerts: Alert[];
}

export interface Preferences {
  version: number;
  autostart: boolean;
  assistanceNotifications: boolean;
  healthNotifications: boolean;
  updateNotifications: boolean;
  informationNotifications: boolean;
  automaticUpdates: boolean;
  healthSharingEnabled: boolean;
  notificationsEnabled: boolean;
  collectionIntervalSeconds: number;
  backupReminderSnoozedUntilMs: number;
}

export interface Notice {
  id: string;
  title: string;
  message: string;
  backendId: string | null;
  ownerUserId: string | null;
  readSynced: boolean;
  section: Section;
  createdAtMs: number | null;
  read: boolean;
}

export type UpdateStatus =
  | ''
  | 'CHECKING'
  | 'DOWNLOADING'
  | 'READY'
  | 'UP_TO_DATE'
  | 'WAITING_ASSISTANCE'
  | 'OFFLINE'
  | 'ERROR'
  | 'INSTALLING';

export interface UpdateSnapshot {
  status: UpdateStatus | string;
  version: string | null;
  lastCheckAtMs: number | null;
  error: string | null;
}

export interface DiagnosticEvent {
  atMs: number;
  event: string;
  outcome: string;
  status: number | null;
}

export type SessionStatus =
  | 'REQUESTED'
  | 'ASSIGNED'
  | 'WAITING_CONSENT'
  | 'AUTHORIZED'
  | 'ACTIVE'
  | 'ENDED'
  | 'DECLINED'
  | 'REVOKED'
  | 'EXPIRED';

export interface AgentRemoteSession {
  id: string;
  status: SessionStatus | string;
  accessType: string | null;
  expiresAt: string | null;
  consentedAt: string | null;
  startedAt: string | null;
  requestId: string | null;
  interventionId: string | null;
  technicianName: string | null;
  guidanceGrantId: string | null;
  guidanceConsentedAtMs: number | null;
}

export interface RemoteRuntimeSnapshot {
  serverConnected: boolean;
  lastHeartbeatAt: string | null;
  transportEnabled: boolean;
  session: AgentRemoteSession | null;
  lastError: string | null;
  capturePaused: boolean;
  locallyStopped: boolean;
}

export interface DeviceCapability {
  key: string;
  implemented: boolean;
  requiresConsent: boolean;
  enabled: boolean;
  authorized: boolean;
}

export interface DeviceIdentityRecord {
  deviceId: string;
  deviceName: string;
  os: string;
  osVersion: string;
  architecture: string;
  appVersion: string;
  role: string;
  capabilities: DeviceCapability[];
}

export interface EnrollmentState {
  deviceId: string;
  serverBase: string;
  publicKey: string;
}

export type GuideItemKind = 'POINTER' | 'HALO' | 'ARROW' | 'RECTANGLE' | 'VISUAL_CLICK' | 'MESSAGE' | 'STEP';

export interface GuideItem {
  id: string;
  kind: GuideItemKind;
  x: number;
  y: number;
  endX?: number;
  endY?: number;
  text?: string;
  step?: number;
}

export interface GuideFrame {
  sessionId: string;
  grantId: string;
  monitorId: string;
  mode: string;
  consentRecorded: boolean;
  sequence: number;
  expiresAtMs: number;
  items: GuideItem[];
}

// Replies of `kadrel_api`, as the page reads them.
export interface AcademyLesson {
  id?: string;
  title?: string;
}
export interface AcademyModule {
  id?: string;
  title?: string;
  lessons?: AcademyLesson[];
}
export interface AcademyProgram {
  id?: string;
  title?: string;
  description?: string;
  modules?: AcademyModule[];
}
export interface AcademyReply {
  programs?: AcademyProgram[];
}
export interface ArtWork {
  id?: string;
  title?: string;
  year?: number | string | null;
  visibility?: string;
}
export interface ArtReply {
  configured?: boolean;
  works?: ArtWork[];
}

// Bodies the page sends through `kadrel_api`.
export type SupportCategory =
  | 'ordinateur'
  | 'internet'
  | 'imprimante'
  | 'email'
  | 'smartphone'
  | 'logiciel'
  | 'securite'
  | 'sauvegarde'
  | 'autre';

export interface SupportRequest {
  category: SupportCategory;
  message: string;
  equipmentId?: string;
  remoteProposal: boolean;
}

export interface RemotePolicyRequest {
  enabled: boolean;
  acknowledged: boolean;
}

export interface RemoteConsentRequest {
  sessionId: string;
  action: 'accept' | 'decline' | 'end';
  mode?: 'VIEW';
}

export type PilotActionCode =
  | 'STORAGE_WARNING'
  | 'STORAGE_CRITICAL'
  | 'BACKUP_NOT_CONFIGURED'
  | 'DEVICE_OFFLINE'
  | 'TOAST'
  | 'STOP';

export type ApiResource = 'academy' | 'art' | 'support' | 'remote-consent' | 'remote-policy';
