// The fake core as one classic script, for the browser to run at document start in
// place of the shell's injected bridge.
import { bundleScript } from './browser';

export function fakeCoreScript(): Promise<string> {
  return bundleScript('../src/dev/fakeCore.ts', 'KadrelFakeCore');
}
