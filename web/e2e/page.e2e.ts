// End-to-end checks of the built page in Debian's Chromium, served with its real
// content security policy. Every test fails on a policy violation, a console error
// or an uncaught page error.
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './browser';
import { serveDist } from './server';
import { fakeCoreScript } from './fakeCoreScript';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const shots = fileURLToPath(new URL('../e2e-output', import.meta.url));

let browser: Browser;
let server: Server;
let origin: string;
let files: Map<string, Buffer>;
let fakeCore: string;
let context: BrowserContext | null = null;
let problems: string[] = [];

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  [{ server, origin, files }, fakeCore, browser] = await Promise.all([
    serveDist(dist),
    fakeCoreScript(),
    launchChromium(),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

afterEach(async () => {
  await context?.close();
  context = null;
  const found = problems;
  problems = [];
  expect(found).toEqual([]);
});

/** Opens the page, with the fake core as its bridge unless `scenario` is null. */
async function open(scenario: string | null, size = { width: 1200, height: 780 }, query = ''): Promise<Page> {
  context = await browser.newContext({ viewport: size, locale: 'fr-FR', timezoneId: 'Europe/Paris' });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (scenario !== null) {
    await page.addInitScript(`${fakeCore}\nKadrelFakeCore.installFakeCore(window, ${JSON.stringify(scenario)});`);
  }
  const response = await page.goto(`${origin}/index.html${query}`);
  expect(response?.headers()['content-security-policy']).toMatch(/^default-src 'self'; script-src 'self' 'sha256-/);
  return page;
}

async function noOverflow(page: Page): Promise<void> {
  const widths = await page.evaluate(() => ({
    document: document.documentElement.scrollWidth,
    viewport: window.innerWidth,
    overflowing: [...document.querySelectorAll('.kadrel-main *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
      .map((el) => `${el.tagName}.${el.className}`)
      .slice(0, 5),
  }));
  expect(widths.overflowing).toEqual([]);
  expect(widths.document).toBeLessThanOrEqual(widths.viewport);
}

const PAGES: Array<[string, string]> = [
  ['Accueil', 'Bonjour Camille'],
  ['Mon ordinateur', 'Mieux connaître votre ordinateur.'],
  ['Stockage', 'Votre stockage, en clair.'],
  ['Sauvegardes', 'Vos fichiers méritent une sauvegarde.'],
  ['Assistance', 'Besoin d’aide ?'],
  ['Academy', 'Apprendre, à votre rythme.'],
  ['Art', 'Votre atelier, avec vous.'],
  ['Protection', 'La sécurité, en toute clarté.'],
  ['Services', 'Vos services Tuvik'],
  ['Mon compte', 'Votre Tuvik ID'],
  ['Paramètres', 'Vos préférences'],
];

describe('built page', () => {
  it('carries no development core', () => {
    const bundle = [...files.entries()].filter(([k]) => k.endsWith('.js')).map(([, b]) => b.toString('utf8')).join('\n');
    for (const marker of ['__kadrelFake', 'waiting-consent', 'Camille Martin', 'installFakeCore'])
      expect(bundle.includes(marker), marker).toBe(false);
    expect(files.has('/fonts/geist-latin.woff2')).toBe(true);
    expect(files.has('/tuvik-kadrel-icon.png')).toBe(true);
  });

  it('refuses inline script under its policy while inline style applies', async () => {
    const page = await open(null);
    const outcome = await page.evaluate(async () => {
      const seen: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.append(script);
      const box = document.createElement('div');
      box.setAttribute('style', 'width: 37px');
      document.body.append(box);
      await new Promise((r) => setTimeout(r, 50));
      return {
        ran: (window as unknown as { __inlineRan?: boolean }).__inlineRan === true,
        width: box.getBoundingClientRect().width,
        seen,
      };
    });
    expect(outcome).toEqual({ ran: false, width: 37, seen: ['script-src-elem'] });
    // The refusal above is expected here.
    problems = problems.filter((p) => !p.includes('script-src') && !p.includes('inline script'));
  });

  it('outside the application shows the preview and stays quiet', async () => {
    const page = await open(null);
    await expect.poll(() => page.getByText(/Aperçu web\. La connexion/).isVisible()).toBe(true);
    expect(await page.getByRole('button', { name: /Se connecter avec Tuvik ID/ }).isDisabled()).toBe(true);
    await page.screenshot({ path: `${shots}/apercu-1200.png` });
  });

  for (const size of [
    { width: 1200, height: 780 },
    { width: 800, height: 600 },
  ]) {
    it(`draws every page at ${size.width}×${size.height} without overflow`, async () => {
      const page = await open('technician', size);
      for (const [name, title] of PAGES) {
        await page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
        if (name === 'Academy') await page.getByText('Créer des dossiers clairs').waitFor();
        if (name === 'Art') await page.getByText('Marines d’automne').waitFor();
        await noOverflow(page);
        await page.screenshot({ path: `${shots}/${name.replace(/\W+/g, '-')}-${size.width}.png`, fullPage: true });
      }
    });
  }

  it('shows alerts and a running scenario, and keeps keyboard focus visible', async () => {
    const page = await open('alerts', { width: 800, height: 600 });
    await page.getByRole('heading', { name: 'Les points à regarder ensemble' }).waitFor();
    await page.getByText(/Scénario de recette actif : STORAGE_CRITICAL\./).waitFor();
    await noOverflow(page);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement as Element);
      return `${style.outlineStyle} ${style.outlineWidth}`;
    });
    expect(outline).toBe('solid 3px');
    await page.screenshot({ path: `${shots}/alertes-focus-800.png`, fullPage: true });
  });

  it('signs in from pending to connected', async () => {
    const page = await open('signed-out');
    await page.getByRole('button', { name: /Se connecter avec Tuvik ID/ }).click();
    await page.getByRole('button', { name: /Connexion en cours…/ }).waitFor();
    await page.getByRole('heading', { name: 'Bonjour Camille' }).waitFor({ timeout: 5000 });
    expect(await page.getByText('Tuvik ID connecté').isVisible()).toBe(true);
  });

  it('opens a notice and follows the core to its section', async () => {
    const page = await open('update-ready');
    await page.getByRole('button', { name: 'Notifications · 1' }).click();
    await page.getByRole('region', { name: 'Centre de notifications' }).getByText('Une mise à jour Tuvik Kadrel est prête').click();
    await page.getByRole('heading', { level: 1, name: 'Vos préférences' }).waitFor();
    await page.getByRole('button', { name: 'Installer et redémarrer Tuvik Kadrel' }).waitFor();
    await page.getByRole('button', { name: 'Notifications', exact: true }).waitFor();
    await page.screenshot({ path: `${shots}/mise-a-jour-1200.png`, fullPage: true });
  });

  it('ignores an unknown section and shows the assistance banner of an active session', async () => {
    const page = await open('active-session');
    await page.getByText('Assistance Tuvik en cours').waitFor();
    await page.evaluate(() => (window as unknown as { __kadrelFake: { emit(e: string, p: unknown): void } }).__kadrelFake.emit('kadrel:navigate', 'Mon compte'));
    await page.evaluate(() => (window as unknown as { __kadrelFake: { emit(e: string, p: unknown): void } }).__kadrelFake.emit('kadrel:navigate', 'Stockage'));
    await page.getByRole('heading', { level: 1, name: 'Votre stockage, en clair.' }).waitFor();
    await page.getByRole('button', { name: 'Terminer la session' }).click();
    await page.getByText('Assistance Tuvik en cours').waitFor({ state: 'detached' });
  });

  it('the overlay address draws the transparent overlay page instead of the shell', async () => {
    const page = await open(null, { width: 800, height: 600 }, '?overlay=guide');
    const facts = await page.evaluate(() => ({
      marked: document.documentElement.getAttribute('data-tuvik-overlay'),
      background: getComputedStyle(document.body).backgroundColor,
      shell: document.querySelector('.kadrel') !== null,
    }));
    expect(facts).toEqual({ marked: 'true', background: 'rgba(0, 0, 0, 0)', shell: false });
  });
});
