// How long a page switch of the shell takes in Debian's Chromium with the hostile records
// (the 10,000 unbroken characters above all) at the window sizes of the browser tests and a
// small high-density window: from the click on a navigation button to the end of the next
// frame, for every page, a few rounds. A measure, not a test: it prints the figures.
//   npm run build && npm run measure:switch
import { fileURLToPath } from 'node:url';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, it } from 'vitest';
import { launchChromium } from './browser';
import { fakeCoreScript } from './fakeCoreScript';
import { HOSTILE, spoilCore } from './hostile';
import { serveDist } from './server';

const PAGES = [
  'Accueil',
  'Mon ordinateur',
  'Stockage',
  'Sauvegardes',
  'Assistance',
  'Academy',
  'Art',
  'Protection',
  'Services',
  'Mon compte',
  'Paramètres',
];
const VIEWPORTS = [
  { width: 1200, height: 780, deviceScaleFactor: 1 },
  { width: 1280, height: 800, deviceScaleFactor: 1 },
  { width: 800, height: 600, deviceScaleFactor: 1 },
  { width: 640, height: 400, deviceScaleFactor: 2 },
];
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const KINDS = (process.env.KINDS ?? '10,000 unbroken characters').split('|');

let browser: Browser;
let close: () => Promise<void>;
let origin: string;
let fakeCore: string;

beforeAll(async () => {
  const served = await serveDist(fileURLToPath(new URL('../dist', import.meta.url)));
  origin = served.origin;
  close = () => new Promise((resolve) => served.server.close(() => resolve()));
  [fakeCore, browser] = await Promise.all([fakeCoreScript(), launchChromium()]);
});

afterAll(async () => {
  await browser?.close();
  await close?.();
});

it('page switches with hostile records', async () => {
  const lines: string[] = [];
  for (const [kind, hostile] of HOSTILE.filter(([k]) => KINDS.includes(k))) {
    for (const viewport of VIEWPORTS) {
      const { deviceScaleFactor, ...size } = viewport;
      const context = await browser.newContext({ viewport: size, deviceScaleFactor, locale: 'fr-FR', timezoneId: 'Europe/Paris' });
      const page = await context.newPage();
      await page.addInitScript(`${fakeCore}\nKadrelFakeCore.installFakeCore(window, "active-session");`);
      await page.addInitScript(spoilCore, hostile);
      const opened = Date.now();
      await page.goto(`${origin}/index.html`);
      await page.locator('.kadrel-heading h1').first().waitFor({ timeout: 120_000 });
      const first = Date.now() - opened;
      const times: number[] = [];
      for (let round = 0; round < ROUNDS; round++)
        for (const name of PAGES)
          times.push(
            await page.evaluate(async (wanted) => {
              const button = [...document.querySelectorAll('nav button')].find((b) => b.textContent?.trim() === wanted);
              if (!(button instanceof HTMLElement)) throw new Error(`no button ${wanted}`);
              const start = performance.now();
              button.click();
              // The click's drawing, its layout, and the frame after it.
              void document.body.offsetHeight;
              await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
              return performance.now() - start;
            }, name),
          );
      times.sort((a, b) => a - b);
      const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(0);
      lines.push(
        `${kind} at ${size.width}×${size.height} ×${deviceScaleFactor}: first screen ${first} ms; ` +
          `switch median ${at(0.5)} ms, 90th ${at(0.9)} ms, longest ${times[times.length - 1].toFixed(0)} ms (${times.length} switches)`,
      );
      await context.close();
    }
  }
  console.log(lines.join('\n'));
}, 1_800_000);
