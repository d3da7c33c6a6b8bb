// The video viewer as one classic script, defining the global `KadrelVideo`, for the
// browser to run in a blank page.
import { bundleScript } from './browser';

export function videoViewerScript(): Promise<string> {
  return bundleScript('../src/video/RemoteVideoViewer.ts', 'KadrelVideo');
}
