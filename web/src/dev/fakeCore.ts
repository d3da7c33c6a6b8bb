// An in-memory stand-in for the native core, for running the page in a plain browser
// (`npm run dev`, then `?scenario=<name>`) and for the end-to-end tests. It answers
// the page's commands from a small state that its named scenarios prepare. It is
// loaded only by the development server and the tests; release builds never carry it.
import type { KadrelIpc } from '../shared/bridge';
import type {
  AccountProfile,
  AuthSnapshot,
  DiagnosticEvent,
  HealthSnapshot,
  Notice,
  Preferences,
  RemoteRuntimeSnapshot,
  Section,
  UpdateSnapshot,
} from '../shared/records';

export const SCENARIOS = [
  'signed-out',
  'connected',
  'alerts',
  'update-ready',
  'waiting-consent',
  'active-session',
  'technician',
] as const;
export type ScenarioName = (typeof SCENARIOS)[number];

const GIB = 1_073_741_824;
const HOUR = 3_600_000;

interface FakeState {
  auth: AuthSnapshot;
  profile: AccountProfile;
  health: HealthSnapshot;
  preferences: Preferences;
  notices: Notice[];
  update: UpdateSnapshot;
  runtime: RemoteRuntimeSnapshot;
  enrolled: boolean;
  journal: DiagnosticEvent[];
}

export interface FakeCore {
  ipc: KadrelIpc;
  state: FakeState;
  emit(event: string, payload: unknown): void;
  /** Replaces the answer of one command, for tests that need a refusal or a hang. */
  override(command: string, answer: (args: Record<string, unknown>) => unknown): void;
}

function profileFor(scenario: ScenarioName): AccountProfile {
  return {
    user: { id: 'u-1', name: 'Camille Martin', email: 'camille.martin@exemple.fr' },
    organization: { name: 'Atelier Martin', membershipRole: 'OWNER' },
    organizations: [],
    services: [
      { id: 's-1', module: 'client.core', status: 'ACTIVE' },
      { id: 's-2', module: 'academy', status: 'ACTIVE' },
      { id: 's-3', module: 'art', status: 'SUSPENDED' },
      { id: 's-4', module: 'remote', status: 'ACTIVE' },
    ],
    entitlements: ['client.core', 'academy', 'remote'],
    equipment: [
      { id: 'eq-1', name: 'PC du bureau' },
      { id: 'eq-2', name: 'Portable de Camille' },
    ],
    devices: scenario === 'connected' ? [] : [{ id: 'dev-1', equipmentId: 'eq-1', name: 'PC-BUREAU', unattendedEnabled: false }],
    permissions: [],
    shortcuts: { academy: true, art: true },
    appointments: [{ id: 'a-1', title: 'Bilan de sauvegarde', startAt: '2030-04-12T09:30:00Z' }],
    documents: [
      { id: 'd-1', name: 'Facture mars' },
      { id: 'd-2', name: 'Contrat Mon Tuvik' },
    ],
    technician: { available: scenario === 'technician' },
  };
}

function healthFor(scenario: ScenarioName, now: number): HealthSnapshot {
  const enrolled = scenario !== 'connected' && scenario !== 'signed-out';
  const alerts =
    scenario === 'alerts'
      ? [
          { id: 'al-1', type: 'STORAGE_CRITICAL', volumeId: 'C:', severity: 'CRITICAL' },
          { id: 'al-2', type: 'BACKUP_NOT_CONFIGURED', volumeId: null, severity: 'WARNING' },
        ]
      : [];
  return {
    simulation: scenario === 'alerts' ? 'STORAGE_CRITICAL' : null,
    health:
      scenario === 'signed-out'
        ? null
        : {
            schemaVersion: 1,
            deviceName: 'PC-BUREAU',
            windowsVersion: 'Windows 10.0.22631',
            architecture: 'x86_64',
            uptimeSeconds: 3725,
            memoryTotalBytes: 16 * GIB,
            memoryAvailableBytes: 7.4 * GIB,
            collectedAtMs: now - 60_000,
            volumes: [
              {
                id: 'C:',
                kind: 'FIXED',
                totalBytes: 476 * GIB,
                freeBytes: scenario === 'alerts' ? 9.5 * GIB : 212.3 * GIB,
                freePercent: scenario === 'alerts' ? 2 : 44.6,
              },
              { id: 'D:', kind: 'FIXED', totalBytes: 931 * GIB, freeBytes: 640 * GIB, freePercent: 68.74 },
            ],
            unavailableVolumes: 0,
            backupConfigured: false,
            backupStatus: 'NOT_CONFIGURED',
            backupLastAttemptAtMs: null,
            backupLastSuccessAtMs: null,
            backupLastFailureAtMs: null,
            backupBytesProcessed: null,
            backupErrorCode: null,
            protectionStatus: 'UNKNOWN',
          },
    deviceId: enrolled ? 'dev-1' : null,
    connected: enrolled,
    lastSentAtMs: enrolled ? now - 120_000 : null,
    nextRetryAtMs: null,
    error: null,
    trayAvailable: true,
    notificationError: null,
    alerts,
  };
}

function notice(id: string, title: string, section: Section, createdAtMs: number, read: boolean): Notice {
  return { id, title, message: '', backendId: null, ownerUserId: null, readSynced: false, section, createdAtMs, read };
}

function sessionFor(scenario: ScenarioName): RemoteRuntimeSnapshot['session'] {
  if (scenario !== 'waiting-consent' && scenario !== 'active-session') return null;
  return {
    id: 'sess-1',
    status: scenario === 'waiting-consent' ? 'WAITING_CONSENT' : 'ACTIVE',
    accessType: 'VIEW',
    expiresAt: null,
    consentedAt: null,
    startedAt: null,
    requestId: 'req-1',
    interventionId: 'int-1',
    technicianName: 'Sophie Laurent',
    guidanceGrantId: null,
    guidanceConsentedAtMs: null,
  };
}

export function createFakeCore(name: string | null, now = Date.now()): FakeCore {
  const scenario: ScenarioName = (SCENARIOS as readonly string[]).includes(name ?? '')
    ? (name as ScenarioName)
    : 'connected';
  const signedIn = scenario !== 'signed-out';
  const profile = profileFor(scenario);
  const state: FakeState = {
    auth: { signedIn, connected: signedIn, pending: false, error: null, profile: signedIn ? profile : null },
    profile,
    health: healthFor(scenario, now),
    preferences: {
      version: 1,
      autostart: true,
      assistanceNotifications: true,
      healthNotifications: true,
      updateNotifications: true,
      informationNotifications: true,
      automaticUpdates: true,
      healthSharingEnabled: true,
      notificationsEnabled: true,
      collectionIntervalSeconds: 300,
      backupReminderSnoozedUntilMs: 0,
    },
    notices: [
      ...(scenario === 'waiting-consent'
        ? [notice('n-3', 'Une intervention Tuvik nécessite votre accord.', 'Assistance', now - 30_000, false)]
        : []),
      ...(scenario === 'update-ready'
        ? [notice('n-2', 'Une mise à jour Tuvik Kadrel est prête', 'Paramètres', now - HOUR, false)]
        : []),
      ...(scenario === 'alerts'
        ? [notice('n-4', 'Prévoir de libérer de l’espace sur cet ordinateur.', 'Stockage', now - 2 * HOUR, false)]
        : []),
      notice('n-1', 'Tuvik Kadrel continue de fonctionner en arrière-plan.', 'Accueil', now - 26 * HOUR, true),
    ],
    update:
      scenario === 'update-ready'
        ? { status: 'READY', version: '0.3.1', lastCheckAtMs: now - 10 * 60_000, error: null }
        : { status: '', version: null, lastCheckAtMs: null, error: null },
    runtime: {
      serverConnected: signedIn,
      lastHeartbeatAt: signedIn ? String(now - 5_000) : null,
      transportEnabled: scenario === 'active-session',
      session: sessionFor(scenario),
      lastError: null,
      capturePaused: false,
      locallyStopped: false,
    },
    enrolled: scenario !== 'connected' && scenario !== 'signed-out',
    journal: [
      { atMs: now - 5 * 60_000, event: 'TRAY', outcome: 'READY', status: null },
      { atMs: now - 4 * 60_000, event: 'COLLECT', outcome: 'OK', status: null },
      { atMs: now - 3 * 60_000, event: 'HEALTH_HTTP', outcome: 'RECEIVED', status: 200 },
      { atMs: now - 3 * 60_000, event: 'HEALTH_SEND', outcome: 'ACCEPTED', status: null },
    ],
  };

  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextListener = 1;
  const emit = (event: string, payload: unknown) => {
    for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
  };
  const journal = (event: string, outcome: string, status: number | null = null) => {
    state.journal = [...state.journal, { atMs: Date.now(), event, outcome, status }].slice(-100);
  };
  const needConnected = (sentence: string) => {
    if (!state.auth.connected) throw sentence;
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    kadrel_auth_snapshot: () => state.auth,
    kadrel_build_info: () => ({
      appVersion: '0.3.0',
      environment: 'recette',
      label: 'Version de test / Recette',
      serverOrigin: 'https://recette.tuvik.example',
      healthProtocol: 1,
      apiVersion: 1,
      simulatorAvailable: true,
    }),
    kadrel_computer_info: () => ({
      name: 'PC-BUREAU',
      os: 'Windows',
      architecture: 'x86_64',
      logicalProcessors: 8,
      memoryTotal: 16 * GIB,
      memoryAvailable: 7.4 * GIB,
      diskTotal: 476 * GIB,
      diskAvailable: 212.3 * GIB,
      disk: 'C:\\',
    }),
    kadrel_begin_login: () => {
      if (state.auth.pending) throw 'Une connexion est déjà en cours.';
      state.auth = { ...state.auth, pending: true, error: null };
      setTimeout(() => {
        if (!state.auth.pending) return;
        state.auth = { signedIn: true, connected: true, pending: false, error: null, profile: state.profile };
      }, 1500);
      return null;
    },
    kadrel_logout: () => {
      state.auth = { signedIn: false, connected: false, pending: false, error: null, profile: null };
      return null;
    },
    kadrel_refresh: () => state.auth,
    kadrel_health_snapshot: () => state.health,
    kadrel_preferences: () => state.preferences,
    kadrel_set_preferences: (args) => {
      const next = args.preferences as Preferences;
      if (!next || typeof next !== 'object') throw 'Préférences invalides.';
      if (next.backupReminderSnoozedUntilMs !== state.preferences.backupReminderSnoozedUntilMs)
        needConnected('Connectez-vous avec Tuvik ID pour enregistrer ces préférences.');
      state.preferences = { ...next };
      return state.preferences;
    },
    kadrel_notifications: () => state.notices,
    kadrel_notification_open: (args) => {
      const found = state.notices.find((n) => n.id === args.id);
      if (!found) return null;
      state.notices = state.notices.map((n) => (n.id === found.id ? { ...n, read: true } : n));
      setTimeout(() => emit('kadrel:navigate', found.section), 50);
      return null;
    },
    kadrel_test_notification: () => {
      state.notices = [notice(`n-${Date.now()}`, 'Votre notification Tuvik fonctionne.', 'Paramètres', Date.now(), false), ...state.notices];
      return null;
    },
    kadrel_quit: () => null,
    kadrel_pilot_action: (args) => {
      const action = String(args.action);
      if (action !== 'STOP') needConnected('Connectez le compte pilote à la recette.');
      if (action === 'TOAST') {
        state.notices = [
          notice(`n-${Date.now()}`, 'Notification de test / Recette. Aucun accès à distance n’est démarré.', 'Stockage', Date.now(), false),
          ...state.notices,
        ];
      } else {
        state.health = { ...state.health, simulation: action === 'STOP' ? null : action };
      }
      journal('PILOT_SCENARIO', 'CHANGED');
      return null;
    },
    kadrel_diagnostics: () => state.journal,
    kadrel_update_snapshot: () => state.update,
    kadrel_update_check: () => {
      journal('UPDATE_CHECK', 'CHECKED');
      state.update = { ...state.update, status: state.update.status === 'READY' ? 'READY' : 'UP_TO_DATE', lastCheckAtMs: Date.now() };
      return state.update;
    },
    kadrel_update_install: () => {
      throw 'Installation non confirmée.';
    },
    kadrel_open_portal: () => null,
    kadrel_associate: (args) => {
      needConnected('Connectez-vous avec Tuvik ID.');
      if (state.enrolled) throw 'Cet ordinateur est déjà associé à Tuvik. Sa révocation doit précéder tout changement.';
      state.enrolled = true;
      state.profile = {
        ...state.profile,
        devices: [{ id: 'dev-1', equipmentId: String(args.equipmentId), name: 'PC-BUREAU', unattendedEnabled: false }],
      };
      state.health = { ...state.health, deviceId: 'dev-1' };
      state.auth = { ...state.auth, profile: state.profile };
      return null;
    },
    kadrel_api: (args) => {
      needConnected('Connectez-vous avec Tuvik ID.');
      switch (args.resource) {
        case 'academy':
          return {
            programs: [
              {
                id: 'p-1',
                title: 'Bien démarrer avec votre ordinateur',
                description: 'Les gestes essentiels pour travailler sereinement.',
                modules: [
                  {
                    id: 'm-1',
                    title: 'Organiser ses fichiers',
                    lessons: [
                      { id: 'l-1', title: 'Créer des dossiers clairs' },
                      { id: 'l-2', title: 'Retrouver un document' },
                    ],
                  },
                ],
              },
            ],
          };
        case 'art':
          return {
            configured: true,
            works: [
              { id: 'w-1', title: 'Marines d’automne', year: 2023, visibility: 'PRIVATE' },
              { id: 'w-2', title: 'Carnet de croquis', year: 0, visibility: 'SHARED' },
            ],
          };
        case 'support':
          return { id: 'req-2' };
        case 'remote-policy': {
          const body = args.body as { enabled: boolean };
          state.profile = {
            ...state.profile,
            devices: (state.profile.devices ?? []).map((d) => ({ ...d, unattendedEnabled: body.enabled })),
          };
          state.auth = { ...state.auth, profile: state.profile };
          return { message: body.enabled ? 'Préférence enregistrée.' : 'Accord retiré.' };
        }
        case 'remote-consent':
          return {};
        default:
          throw 'Demande incorrecte.';
      }
    },
    get_enrollment_state: () =>
      state.enrolled ? { deviceId: 'dev-1', serverBase: 'https://recette.tuvik.example', publicKey: 'clé' } : null,
    get_device_identity: () => ({
      deviceId: 'dev-1',
      deviceName: 'PC-BUREAU',
      os: 'windows',
      osVersion: '10.0.22631',
      architecture: 'x86_64',
      appVersion: '0.3.0',
      role: 'agent',
      capabilities: [],
    }),
    get_remote_runtime: () => state.runtime,
    stop_local_session: () => {
      if (!state.runtime.session) throw 'Aucune assistance à arrêter.';
      state.runtime = { ...state.runtime, capturePaused: true, locallyStopped: true };
      return state.runtime;
    },
    set_capture_paused: (args) => {
      if (state.runtime.session?.status !== 'ACTIVE') throw 'Aucune session Agent ACTIVE.';
      state.runtime = { ...state.runtime, capturePaused: args.paused === true };
      return state.runtime;
    },
    guidance_snapshot: () => {
      throw 'Command guidance_snapshot not allowed by ACL';
    },
  };

  const ipc: KadrelIpc = {
    invoke(command, args = {}) {
      const body = commands[command];
      if (!body) return Promise.reject(`Command ${command} not found`);
      return new Promise((resolve, reject) => {
        // Replies arrive after a short while, as they do from the native side.
        setTimeout(() => {
          try {
            resolve(structuredClone(body(args)));
          } catch (refusal) {
            reject(refusal);
          }
        }, 15);
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(_event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
  };

  return {
    ipc,
    state,
    emit,
    override: (command, answer) => {
      commands[command] = answer;
    },
  };
}

declare global {
  interface Window {
    __kadrelFake?: FakeCore;
  }
}

/** Installs the fake core as the page's bridge. */
export function installFakeCore(target: Window, scenario: string | null): FakeCore {
  const core = createFakeCore(scenario);
  target.__kadrelIpc = core.ipc;
  target.__kadrelFake = core;
  return core;
}
