// End-to-end checks of the built page in Debian's Chromium, served with its real
// content security policy. Every test fails on a policy violation, a console error
// or an uncaught page error.
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import axe from 'axe-core';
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

const SIZES = [
  { width: 1200, height: 780 },
  { width: 800, height: 600 },
];

type Fake = { __kadrelFake: { emit(e: string, p: unknown): void } };

async function emitNavigate(page: Page, section: string): Promise<void> {
  await page.evaluate((s) => (window as unknown as Fake).__kadrelFake.emit('kadrel:navigate', s), section);
}

async function goTo(page: Page, name: string, title: string): Promise<void> {
  await page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: title }).waitFor();
  if (name === 'Academy') await page.getByText('Créer des dossiers clairs').waitFor();
  if (name === 'Art') await page.getByText('Marines d’automne').waitFor();
}

/** The serious and critical findings of axe-core on the page as it is drawn now. */
async function accessibilityFaults(page: Page, where: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe.source);
  // Colours are read once the hover and selection transitions have ended.
  await page.mouse.move(0, 0);
  await page.waitForTimeout(200);
  const found = await page.evaluate(async () => {
    type Result = { violations: Array<{ id: string; impact: string | null; nodes: Array<{ target: unknown[]; failureSummary?: string }> }> };
    const run = (window as unknown as { axe: { run(context: Document, options: object): Promise<Result> } }).axe.run;
    const result = await run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}: ${n.failureSummary ?? ''}`));
  });
  return found.map((f) => `${where}: ${f}`);
}

/** Words that the layout cut in two (a word drawn on two lines) under `selector`. */
async function brokenWords(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((sel) => {
    const broken: string[] = [];
    for (const root of document.querySelectorAll(sel)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const parent = node.parentElement;
        if (!parent || parent.closest('code') || parent.getClientRects().length === 0) continue;
        for (const match of (node.textContent ?? '').matchAll(/[\p{L}\p{N}’'-]+/gu)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(match[0]);
        }
      }
    }
    return broken;
  }, selector);
}

/** Typographic faults in the visible text of the page. */
async function typographyFaults(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => document.body.innerText);
  const faults: string[] = [];
  for (const [rule, pattern] of [
    ['breakable space before a unit or %', /\d[ \u202f](?:%|Go|Mo|h\b)/g],
    ['space before a full stop', /[ \u00a0\u202f]\.(?!\.)/g],
    ['dangling separator', / ·[ \u00a0]*(?:\n|$)/g],
    ['plural after one', /(?<![\d,\u202f])1[ \u00a0]minutes/g],
  ] as const) {
    for (const match of text.matchAll(pattern)) faults.push(`${rule}: …${text.slice(Math.max(0, match.index - 25), match.index + 10)}…`);
  }
  return faults;
}

describe('for every user at both window sizes', () => {
  for (const size of SIZES) {
    it(`passes the automated accessibility check on every page at ${size.width}×${size.height}`, async () => {
      const page = await open('technician', size);
      const faults: string[] = [];
      for (const [name, title] of PAGES) {
        await goTo(page, name, title);
        faults.push(...(await accessibilityFaults(page, name)));
        faults.push(...(await typographyFaults(page)).map((f) => `${name}: ${f}`));
      }
      await page.getByRole('button', { name: /^Notifications/ }).click();
      await page.getByRole('region', { name: 'Centre de notifications' }).waitFor();
      faults.push(...(await accessibilityFaults(page, 'Notifications')));
      expect(faults).toEqual([]);
    }, 90_000);

    it(`passes it in the other states of the page at ${size.width}×${size.height}`, async () => {
      const faults: string[] = [];
      for (const [scenario, name, title] of [
        ['signed-out', 'Accueil', 'Tout Tuvik, sur votre ordinateur.'],
        ['signed-out', 'Assistance', 'Besoin d’aide ?'],
        ['alerts', 'Accueil', 'Bonjour Camille'],
        ['waiting-consent', 'Assistance', 'Besoin d’aide ?'],
        ['active-session', 'Assistance', 'Besoin d’aide ?'],
        ['update-ready', 'Paramètres', 'Vos préférences'],
        ['technician', 'Assistance', 'Besoin d’aide ?'],
      ]) {
        const page = await open(scenario, size);
        await goTo(page, name, title);
        if (scenario === 'waiting-consent' || scenario === 'active-session') await page.locator('.session-card > h2').waitFor();
        if (scenario === 'technician') await page.getByText('Console technicien Tuvik').click();
        faults.push(...(await accessibilityFaults(page, `${scenario} ${name}`)));
        faults.push(...(await typographyFaults(page)).map((f) => `${scenario} ${name}: ${f}`));
        await context?.close();
        context = null;
      }
      expect(faults).toEqual([]);
    }, 90_000);
  }
});

describe('layout at 800×600', () => {
  const small = { width: 800, height: 600 };

  for (const scenario of ['signed-out', 'technician']) {
    it(`the navigation column fits with its status line clear of the edge (${scenario})`, async () => {
      const page = await open(scenario, small);
      await page.locator('.kadrel-nav-bottom').waitFor();
      const nav = await page.evaluate(() => {
        const column = document.querySelector('.kadrel-nav')!;
        const style = getComputedStyle(column);
        const parts = [...column.children].map((c) => c.getBoundingClientRect().height);
        // The height the column needs, without the free space its status line is pushed down by.
        const needed =
          parts.reduce((a, b) => a + b, 0) +
          parseFloat(style.rowGap) * (parts.length - 1) +
          parseFloat(style.paddingTop) +
          parseFloat(style.paddingBottom);
        const status = document.querySelector('.kadrel-nav-bottom')!.getBoundingClientRect();
        return { scroll: column.scrollHeight, height: column.clientHeight, needed, statusBottom: status.bottom };
      });
      expect(nav.scroll).toBeLessThanOrEqual(nav.height);
      // Room to spare for fonts drawn larger than here (the fallback font, another engine).
      expect(nav.needed).toBeLessThanOrEqual(600 - 40);
      expect(nav.statusBottom).toBeLessThanOrEqual(600 - 12);
      expect(await brokenWords(page, '.kadrel-nav, .kadrel-top')).toEqual([]);
    });
  }

  it('the technician console breaks no word, its account line included', async () => {
    const page = await open('technician', small);
    await goTo(page, 'Assistance', 'Besoin d’aide ?');
    await page.getByText('Console technicien Tuvik').click();
    await page.getByText('Connexion Tuvik ID requise').last().waitFor();
    expect(await brokenWords(page, 'details.kadrel-panel')).toEqual([]);
    // However tight its bar gets, the account line wraps between words only.
    await page.evaluate(() => {
      for (const bar of document.querySelectorAll<HTMLElement>('details.kadrel-panel .topbar')) bar.style.width = '300px';
    });
    expect(await brokenWords(page, 'details.kadrel-panel .topbar')).toEqual([]);
    await page.evaluate(() => {
      for (const bar of document.querySelectorAll<HTMLElement>('details.kadrel-panel .topbar')) bar.style.width = '';
    });
    await page.getByText('Console technicien Tuvik').scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${shots}/console-800.png`, fullPage: true });
    await noOverflow(page);
  });

  it('check boxes sit on the first line of their labels', async () => {
    const page = await open('technician', small);
    const offsets: string[] = [];
    for (const [name, title] of [
      ['Assistance', 'Besoin d’aide ?'],
      ['Paramètres', 'Vos préférences'],
    ]) {
      await goTo(page, name, title);
      await page.locator('.kadrel-checkbox input').first().waitFor();
      offsets.push(
        ...(await page.evaluate(() =>
          [...document.querySelectorAll('.kadrel-checkbox')].map((label) => {
            const box = label.querySelector('input')!.getBoundingClientRect();
            const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
            let node = walker.nextNode();
            while (node && (node.textContent ?? '').trim() === '') node = walker.nextNode();
            const range = document.createRange();
            range.selectNodeContents(node!);
            const line = range.getClientRects()[0];
            const gap = Math.abs(box.top + box.height / 2 - (line.top + line.height / 2));
            return gap > 2 ? `${(node!.textContent ?? '').slice(0, 30)}: ${gap.toFixed(1)} px` : '';
          }),
        )),
      );
    }
    expect(offsets.filter(Boolean)).toEqual([]);
  });
});

describe('consent and keyboard', () => {
  it.each(SIZES)('a waiting consent is brought into view and focused (%o)', async (size) => {
    const page = await open('waiting-consent', size);
    const inView = () =>
      page.evaluate(() => {
        const card = document.querySelector('.session-card')!;
        const r = card.getBoundingClientRect();
        return document.activeElement === card && r.top < window.innerHeight && r.bottom > 0;
      });
    await goTo(page, 'Assistance', 'Besoin d’aide ?');
    await expect.poll(inView).toBe(true);
    // From the consent notice on another page, and again while the page is shown.
    await goTo(page, 'Stockage', 'Votre stockage, en clair.');
    await emitNavigate(page, 'Assistance');
    await expect.poll(inView).toBe(true);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByRole('heading', { level: 1 }).click();
    await emitNavigate(page, 'Assistance');
    await expect.poll(inView).toBe(true);
    await page.screenshot({ path: `${shots}/consentement-${size.width}.png` });
  });

  it('the skip link leads past the navigation, and the unavailable hide button is reached with its hint', async () => {
    const page = await open('active-session', { width: 800, height: 600 });
    await page.getByRole('heading', { level: 1, name: 'Bonjour Camille' }).waitFor();
    await page.keyboard.press('Tab');
    const skip = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const r = el.getBoundingClientRect();
      return { text: el.textContent, visible: r.top >= 0 && r.bottom <= window.innerHeight };
    });
    expect(skip).toEqual({ text: 'Aller au contenu principal', visible: true });
    await page.keyboard.press('Enter');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('kadrel-main');
    await goTo(page, 'Assistance', 'Besoin d’aide ?');
    await page.locator('.session-card > h2').waitFor();
    let reached: { label: string; hint: string; disabled: string | null } | null = null;
    for (let i = 0; i < 80 && !reached; i += 1) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => {
        const el = document.activeElement!;
        if (!el.textContent?.includes('Masquer temporairement mon écran')) return null;
        const hint = (el.getAttribute('aria-describedby') ?? '')
          .split(' ')
          .map((id) => document.getElementById(id)?.textContent ?? '')
          .join(' ');
        return { label: el.textContent, hint, disabled: el.getAttribute('aria-disabled') };
      });
    }
    expect(reached).toEqual({
      label: 'Masquer temporairement mon écran',
      hint: 'Disponible avec le transport écran autorisé',
      disabled: 'true',
    });
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByText('Écran partagé').count()).toBe(0);
  });
});
