// The operating system the application runs on, as the page's texts name it. The texts are
// written for Windows; the build information of the core says which system this build is
// for ("systemName"), and every text then names that one instead. Outside the application,
// or before the build information is read, the texts stay as written.
import { useSyncExternalStore } from 'react';

export const WRITTEN_SYSTEM_NAME = 'Windows';

let current = WRITTEN_SYSTEM_NAME;
const listeners = new Set<() => void>();

/** Takes the system's name from a `kadrel_build_info` reply; anything else is ignored. */
export function rememberSystemName(buildInfo: unknown): void {
  if (typeof buildInfo !== 'object' || buildInfo === null) return;
  const name = (buildInfo as { systemName?: unknown }).systemName;
  if (typeof name !== 'string' || name.trim() === '' || name === current) return;
  current = name;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** The system's name, re-rendering when the build information tells it. */
export function useSystemName(): string {
  return useSyncExternalStore(subscribe, () => current, () => current);
}

/** The text with the system it names replaced by `system`. */
export function namingSystem(text: string, system: string): string {
  return system === WRITTEN_SYSTEM_NAME ? text : text.replaceAll(WRITTEN_SYSTEM_NAME, system);
}
