import type { AccountProfile, ProfileDevice, ProfileEquipment } from '../shared/records';
import type { AccountModel, HealthModel } from './models';
import type { CurrentPage } from './pages';

/** What the shell hands to every page. */
export interface ShellView {
  account: AccountModel;
  health: HealthModel;
  /** The account profile, only while the account is connected. */
  profile: AccountProfile | null;
  /** The profile's device whose id is the health snapshot's device id. */
  thisDevice: ProfileDevice | null;
  /** The profile's equipment of that device. */
  thisEquipment: ProfileEquipment | null;
  setPage(page: CurrentPage): void;
  /** Records that a portal link of the shell failed. */
  portalFailed(): void;
}
