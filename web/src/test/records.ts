// Whole records as the core sends them, for tests that need one and change a field or two.
import type { BuildInfo, DeviceHealth, Preferences } from '../shared/records';

export const sampleBuild: BuildInfo = {
  appVersion: '0.3.0',
  environment: 'recette',
  label: 'Version de test / Recette',
  serverOrigin: 'https://recette.tuvik.example',
  healthProtocol: 1,
  apiVersion: 1,
  simulatorAvailable: true,
};

export function samplePreferences(over: Partial<Preferences> = {}): Preferences {
  return {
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
    ...over,
  };
}

/** A health record collected at `collectedAtMs` (1,800,000,000,000 unless changed). */
export function sampleHealth(over: Partial<DeviceHealth> = {}): DeviceHealth {
  return {
    schemaVersion: 1,
    deviceName: 'PC',
    windowsVersion: 'Windows 10.0.22631',
    architecture: 'x86_64',
    uptimeSeconds: 3725,
    memoryTotalBytes: 0,
    memoryAvailableBytes: 0,
    collectedAtMs: 1_800_000_000_000,
    volumes: [],
    unavailableVolumes: 0,
    backupConfigured: null,
    backupStatus: 'SUCCESS',
    backupLastAttemptAtMs: null,
    backupLastSuccessAtMs: null,
    backupLastFailureAtMs: null,
    backupBytesProcessed: null,
    backupErrorCode: null,
    protectionStatus: 'VERIFIED',
    ...over,
  };
}
