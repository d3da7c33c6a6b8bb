// The video viewer as one classic script, defining the global `KadrelVideo`, for the
// browser to run in a blank page.
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

export async function videoViewerScript(): Promise<string> {
  const entry = fileURLToPath(new URL('../src/video/RemoteVideoViewer.ts', import.meta.url));
  const result = await build({
    configFile: false,
    logLevel: 'silent',
    publicDir: false,
    build: {
      write: false,
      minify: false,
      lib: { entry, formats: ['iife'], name: 'KadrelVideo', fileName: () => 'video.js' },
    },
  });
  for (const output of Array.isArray(result) ? result : [result]) {
    if ('output' in output) {
      const chunk = output.output.find((item) => item.type === 'chunk');
      if (chunk && chunk.type === 'chunk') return chunk.code;
    }
  }
  throw new Error('The video viewer could not be bundled.');
}
