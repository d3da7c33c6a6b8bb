// The placeholder brand images, drawn at any size: the page's logo and icon (prepare-assets.mjs)
// and the Windows program's icon images (icon-images.mjs) come from the same drawing.
import { deflateSync } from 'node:zlib';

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
export function png(size, channels, pixel) {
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

export function logoPixel(u, v) {
  return mark(u, v) ? white : blue;
}

// The icon: the mark on a blue rounded square, transparent around it.
export function iconPixel(u, v) {
  if (!insideRoundedSquare(u, v, 0.22)) return [0, 0, 0, 0];
  return [...(mark(u, v) ? white : blue), 255];
}
