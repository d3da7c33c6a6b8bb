import type { AccountProfile, ProfileService } from '../../shared/records';
import { objectsOf, textsOf } from '../../shared/read';

const DISPLAY_NAMES: Record<string, string> = {
  'client.core': 'Mon Tuvik',
  academy: 'Tuvik Academy',
  art: 'Tuvik Art',
  'tuvik-art': 'Tuvik Art',
  remote: 'Assistance à distance',
  secure: 'Tuvik Secure',
  equipment: 'Équipements',
  assistance: 'Assistance',
};

export function serviceDisplayName(module: unknown): string {
  return typeof module === 'string' && Object.prototype.hasOwnProperty.call(DISPLAY_NAMES, module)
    ? DISPLAY_NAMES[module]
    : 'Service Tuvik';
}

/** A service counts as active when it is ACTIVE and its module is among the entitlements. */
export function isActiveService(service: ProfileService, entitlements: string[]): boolean {
  return service.status === 'ACTIVE' && typeof service.module === 'string' && entitlements.includes(service.module);
}

export function profileServices(profile: AccountProfile): { services: ProfileService[]; entitlements: string[] } {
  return { services: objectsOf<ProfileService>(profile.services), entitlements: textsOf(profile.entitlements) };
}
