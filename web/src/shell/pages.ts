import type { LucideIcon } from 'lucide-react';
import {
  BookOpen,
  Cloud,
  HardDrive,
  Headphones,
  House,
  LayoutGrid,
  Monitor,
  Palette,
  Settings,
  ShieldCheck,
  User,
} from 'lucide-react';
import { SECTIONS, type Section } from '../shared/records';

export type PageName =
  | 'Accueil'
  | 'Mon ordinateur'
  | 'Stockage'
  | 'Sauvegardes'
  | 'Assistance'
  | 'Academy'
  | 'Art'
  | 'Protection'
  | 'Services'
  | 'Mon compte'
  | 'Paramètres';

/** What the shell can show: one of the pages, or the notification panel alone. */
export type CurrentPage = PageName | 'Notifications';

export const NAV_PAGES: ReadonlyArray<{ page: PageName; icon: LucideIcon }> = [
  { page: 'Accueil', icon: House },
  { page: 'Mon ordinateur', icon: Monitor },
  { page: 'Stockage', icon: HardDrive },
  { page: 'Sauvegardes', icon: Cloud },
  { page: 'Assistance', icon: Headphones },
  { page: 'Academy', icon: BookOpen },
  { page: 'Art', icon: Palette },
  { page: 'Protection', icon: ShieldCheck },
  { page: 'Services', icon: LayoutGrid },
  { page: 'Mon compte', icon: User },
  { page: 'Paramètres', icon: Settings },
];

/** True for what the shell can show: a page name, or "Notifications". */
export function isCurrentPage(value: unknown): value is CurrentPage {
  return value === 'Notifications' || NAV_PAGES.some(({ page }) => page === value);
}

/** True for the section names the core may send with "kadrel:navigate". */
export function isSection(value: unknown): value is Section {
  return typeof value === 'string' && (SECTIONS as readonly string[]).includes(value);
}
