// Records that no page should trust, for the browser tests and the page switch measure: the
// same spoiled value put in the fake core's every outside text, number and time.

/**
 * Records that no page should trust: the same spoiled value in every text that comes from the
 * back end or the computer, in every number and in every time.
 */
export interface Hostile {
  /** Every text from outside: names, titles, messages, versions, errors. */
  text: unknown;
  /** Every count and size. */
  number: unknown;
  /** Every time in milliseconds. */
  time: unknown;
  /** Every date-time text. */
  dateText: unknown;
  /** The start of the running session. */
  started: unknown;
}

const SANE = { number: 17_179_869_184, time: Date.parse('2030-04-12T09:30:00Z'), dateText: '2030-04-12T09:30:00Z' };

export const HOSTILE: Array<[string, Hostile]> = [
  ['a 48-character e-mail address', { ...SANE, text: 'camille.martin.dupont.assistances@exemple.pme.fr', started: null }],
  ['10,000 unbroken characters', { ...SANE, text: 'Wm'.repeat(5_000), started: null }],
  ['right-to-left texts', { ...SANE, text: 'שלום לכולם מטוביק', started: null }],
  [
    'values of the wrong types',
    { text: { html: '<b>x</b>' }, number: 'beaucoup', time: 'hier', dateText: 42, started: ['2030'] },
  ],
  [
    'times thousands of years away',
    { ...SANE, text: 'Texte', time: 8.64e15, dateText: '+275760-09-13T00:00:00.000Z', started: '1000-01-01T00:00:00Z' },
  ],
  ['numbers beyond any size', { ...SANE, text: 'Texte', number: 1e308, started: null }],
];

/** Puts the hostile values in the fake core's records before the page reads them. */
export function spoilCore(h: Hostile): void {
  type Anything = Record<string, any>;
  const core = (window as unknown as { __kadrelFake: { state: Anything; override(c: string, a: (args: Anything) => unknown): void } })
    .__kadrelFake;
  const s = core.state;
  const t = h.text;
  s.profile = {
    ...s.profile,
    user: { id: 'u-1', name: t, email: t },
    organization: { name: t, membershipRole: 'OWNER' },
    equipment: [{ id: 'eq-1', name: t }],
    devices: [{ id: 'dev-1', equipmentId: 'eq-1', name: t, unattendedEnabled: false }],
    appointments: [
      { id: 'a-1', title: t, startAt: '2030-04-12T09:30:00Z' },
      { id: 'a-2', title: t, startAt: h.dateText },
    ],
    documents: [{ id: 'd-1', name: t }],
    technician: { available: true },
  };
  s.auth = { ...s.auth, error: t, profile: s.profile };
  const record = s.health.health;
  s.health = {
    ...s.health,
    simulation: t,
    lastSentAtMs: h.time,
    error: t,
    notificationError: t,
    alerts: [{ id: 'al-1', type: 'STORAGE_WARNING', volumeId: t, severity: 'WARNING' }],
    health: {
      ...record,
      deviceName: t,
      windowsVersion: t,
      architecture: t,
      uptimeSeconds: h.number,
      memoryTotalBytes: h.number,
      memoryAvailableBytes: h.number,
      collectedAtMs: h.time,
      unavailableVolumes: h.number,
      backupStatus: 'SUCCESS',
      backupLastSuccessAtMs: h.time,
      volumes: [{ id: t, kind: 'FIXED', totalBytes: h.number, freeBytes: h.number, freePercent: h.number }, ...record.volumes],
    },
  };
  s.notices = [
    { id: 'n-9', title: t, message: t, backendId: null, ownerUserId: null, readSynced: false, section: 'Accueil', createdAtMs: h.time, read: false },
    ...s.notices,
  ];
  s.runtime = { ...s.runtime, session: { ...s.runtime.session, technicianName: t, startedAt: h.started } };
  s.update = { status: 'READY', version: t, lastCheckAtMs: h.time, error: t };
  s.journal = [...s.journal, { atMs: h.time, event: t, outcome: t, status: h.number }];
  core.override('kadrel_build_info', () => ({
    appVersion: t,
    environment: 'recette',
    label: t,
    serverOrigin: t,
    healthProtocol: h.number,
    apiVersion: h.number,
    simulatorAvailable: true,
  }));
  core.override('get_device_identity', () => ({
    deviceId: t,
    deviceName: t,
    os: 'windows',
    osVersion: t,
    architecture: 'x86_64',
    appVersion: t,
    role: 'agent',
    capabilities: [],
  }));
  core.override('kadrel_api', (args) =>
    args.resource === 'academy'
      ? { programs: [{ id: 'p', title: t, description: t, modules: [{ id: 'm', title: t, lessons: [{ id: 'l-1', title: t }] }] }] }
      : args.resource === 'art'
        ? { configured: true, works: [{ id: 'w', title: t, year: t, visibility: 'PRIVATE' }] }
        : {},
  );
}

