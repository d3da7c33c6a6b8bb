// Writes the files the page serves as they are: the Geist font (from its npm package),
// its licence, and the placeholder brand images drawn here. Run before every build,
// test and dev server; it rewrites a file only when its content changed.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'generated-public');
const require = createRequire(import.meta.url);
const fontPackage = dirname(require.resolve('@fontsource-variable/geist/package.json'));

function put(path, bytes) {
  const target = join(out, path);
  mkdirSync(dirname(target), { recursive: true });
  if (existsSync(target) && Buffer.compare(readFileSync(target), bytes) === 0) return;
  writeFileSync(target, bytes);
}

put('fonts/geist-latin.woff2', readFileSync(join(fontPackage, 'files', 'geist-latin-wght-normal.woff2')));
put('fonts/OFL.txt', readFileSync(join(fontPackage, 'LICENSE')));

// --- PNG writing -----------------------------------------------------------------
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function png(size, channels, pixel) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = channels === 4 ? 6 : 2;
  const rows = Buffer.alloc(size * (size * channels + 1));
  let at = 0;
  for (let y = 0; y < size; y += 1) {
    rows[at++] = 0;
    for (let x = 0; x < size; x += 1) {
      const rgba = pixel((x + 0.5) / size, (y + 0.5) / size);
      for (let c = 0; c < channels; c += 1) rows[at++] = rgba[c];
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The brand mark: a white ring with a bar through its centre, on the brand blue.
const blue = [0x17, 0x69, 0xff];
const white = [0xff, 0xff, 0xff];
function mark(u, v) {
  const dx = u - 0.5;
  const dy = v - 0.5;
  const r = Math.hypot(dx, dy);
  const ring = r > 0.2 && r < 0.29;
  const bar = Math.abs(dx) < 0.045 && Math.abs(dy) < 0.2;
  return ring || bar;
}
function insideRoundedSquare(u, v, radius) {
  const cx = Math.min(Math.max(u, radius), 1 - radius);
  const cy = Math.min(Math.max(v, radius), 1 - radius);
  return Math.hypot(u - cx, v - cy) <= radius;
}

put('tuvik-logo.png', png(512, 3, (u, v) => (mark(u, v) ? white : blue)));
put(
  'tuvik-kadrel-icon.png',
  png(128, 4, (u, v) => {
    if (!insideRoundedSquare(u, v, 0.22)) return [0, 0, 0, 0];
    return [...(mark(u, v) ? white : blue), 255];
  }),
);
