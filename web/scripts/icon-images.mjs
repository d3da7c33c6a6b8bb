// Writes the Windows program's icon images, one PNG with alpha per size, into the folder given:
//   node scripts/icon-images.mjs <folder>
// The build packs them into the program's icon (src/platform/windows/CMakeLists.txt).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { iconPixel, png } from './brand.mjs';

const sizes = [16, 20, 24, 32, 40, 48, 64, 128, 256];
const folder = process.argv[2];
if (!folder) {
  console.error('usage: node scripts/icon-images.mjs <folder>');
  process.exit(2);
}
mkdirSync(folder, { recursive: true });
for (const size of sizes) writeFileSync(join(folder, `icon-${size}.png`), png(size, 4, iconPixel));
