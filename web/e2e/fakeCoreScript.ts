// The fake core as one classic script, for the browser to run at document start in
// place of the shell's injected bridge.
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

export async function fakeCoreScript(): Promise<string> {
  const entry = fileURLToPath(new URL('../src/dev/fakeCore.ts', import.meta.url));
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    publicDir: false,
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ['iife'], name: 'KadrelFakeCore', fileName: () => 'fake-core.js' },
    },
  });
  const outputs = Array.isArray(result) ? result : [result];
  for (const output of outputs) {
    if ('output' in output) {
      const chunk = output.output.find((item) => item.type === 'chunk');
      if (chunk && chunk.type === 'chunk') return chunk.code;
    }
  }
  throw new Error('The fake core could not be bundled.');
}
