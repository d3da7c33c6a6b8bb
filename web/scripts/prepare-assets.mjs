// Writes the files the page serves as they are: the Geist font (from its npm package),
// its licence, and the placeholder brand images drawn here. Run before every build,
// test and dev server; it rewrites a file only when its content changed.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { iconPixel, logoPixel, png } from './brand.mjs';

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

put('tuvik-logo.png', png(512, 3, logoPixel));
put('tuvik-kadrel-icon.png', png(128, 4, iconPixel));
