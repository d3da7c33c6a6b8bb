import { GuidanceOverlayPage } from './overlay/GuidanceOverlayPage';
import { MainShell } from './shell/MainShell';

/** True when the page is the guidance overlay ("index.html?overlay=guide"). */
export function isOverlayPage(search: string): boolean {
  return new URLSearchParams(search).get('overlay') === 'guide';
}

/** Marks the document before anything is drawn, so the overlay's transparent styles apply at once. */
export function markDocument(search: string, root: HTMLElement = document.documentElement): boolean {
  const overlay = isOverlayPage(search);
  if (overlay) root.setAttribute('data-tuvik-overlay', 'true');
  return overlay;
}

export function PageRoot({ overlay }: { overlay: boolean }) {
  return overlay ? <GuidanceOverlayPage /> : <MainShell />;
}
