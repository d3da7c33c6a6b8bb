// Serves the built page the way the desktop shell does: exact paths of the build
// folder, the document for anything else, and every HTML response with the page's
// content security policy plus the hash of its script bundle.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, relative, sep } from 'node:path';

export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; media-src 'self' blob:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function walk(root: string, dir = root, found = new Map<string, Buffer>()): Map<string, Buffer> {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(root, path, found);
    else found.set(`/${relative(root, path).split(sep).join('/')}`, readFileSync(path));
  }
  return found;
}

/** The policy as the shell sends it: the configured one with the bundle hashes added to script-src. */
export function policyWithHashes(files: Map<string, Buffer>): string {
  const hashes = [...files.entries()]
    .filter(([key]) => key.startsWith('/assets/') && key.endsWith('.js'))
    .map(([, bytes]) => `'sha256-${createHash('sha256').update(bytes.toString('utf8').replace(/\r\n/g, '\n')).digest('base64')}'`);
  return POLICY.replace("script-src 'self'", ["script-src 'self'", ...hashes].join(' '));
}

export async function serveDist(dist: string): Promise<{ origin: string; server: Server; files: Map<string, Buffer> }> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`No built page in ${dist}: run "npm run build" first.`);
  const files = walk(dist);
  const policy = policyWithHashes(files);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://page.local').pathname.replace(/(.)\/$/, '$1'));
    const key = [path, `${path}.html`, `${path}/index.html`, '/index.html'].find((k) => files.has(k))!;
    const headers: Record<string, string> = { 'content-type': TYPES[extname(key)] ?? 'application/octet-stream' };
    if (key.endsWith('.html')) headers['content-security-policy'] = policy;
    response.writeHead(200, headers);
    response.end(files.get(key));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return { origin: `http://127.0.0.1:${port}`, server, files };
}
