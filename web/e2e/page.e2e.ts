// End-to-end checks of the built page in Debian's Chromium, served with its real
// content security policy. Every test fails on a policy violation, a console error
// or an uncaught page error.
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import axe from 'axe-core';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { launchChromium } from './browser';
import { serveDist } from './server';
import { fakeCoreScript } from './fakeCoreScript';
import { HOSTILE, spoilCore, type Hostile } from './hostile';

// Bounds that fit a machine busy with other builds. Every wait ends as soon as what it waits
// for happens; these only say when to give up.
/** A test of one state of the page. */
const ONE_STATE_MS = 60_000;
/** A test that walks every page of the shell. */
const EVERY_PAGE_MS = 180_000;
/** A wait for something the page shows after a reply or a click. */
const WAIT_MS = 15_000;
vi.setConfig({ testTimeout: ONE_STATE_MS });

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

/**
 * Opens the page, with the fake core as its bridge unless `scenario` is null; `prepare` runs
 * in the page after the fake core is installed and before the page reads anything.
 */
async function open(
  scenario: string | null,
  size = { width: 1200, height: 780 },
  query = '',
  prepare?: [(arg: Hostile) => void, Hostile],
): Promise<Page> {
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
    if (prepare) await page.addInitScript(prepare[0], prepare[1]);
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
      // The refusal is reported by an event: wait for it rather than for a while.
      const refused = new Promise<void>((resolve) =>
        document.addEventListener('securitypolicyviolation', (e) => {
          seen.push(e.violatedDirective);
          resolve();
        }),
      );
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.append(script);
      const box = document.createElement('div');
      box.setAttribute('style', 'width: 37px');
      document.body.append(box);
      await refused;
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
    await expect.poll(() => page.getByText(/Aperçu web\. La connexion/).isVisible(), { timeout: WAIT_MS }).toBe(true);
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
    }, EVERY_PAGE_MS);
  }

  it('shows alerts and a running scenario, and keeps keyboard focus visible', async () => {
    const page = await open('alerts', { width: 800, height: 600 });
    await page.getByRole('heading', { name: 'Les points à regarder ensemble' }).waitFor();
    await page.getByText(/Scénario de recette actif\s: STORAGE_CRITICAL\./).waitFor();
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
    await page.getByRole('heading', { name: 'Bonjour Camille' }).waitFor();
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

/** Waits until the page's transitions and animations have ended. */
async function settled(page: Page): Promise<void> {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined))));
}

/** The moderate, serious and critical findings of axe-core on the page as it is drawn now. */
async function accessibilityFaults(page: Page, where: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe.source);
  // Colours are read once the hover and selection transitions have ended.
  await page.mouse.move(0, 0);
  await settled(page);
  const found = await page.evaluate(async () => {
    type Result = { violations: Array<{ id: string; impact: string | null; nodes: Array<{ target: unknown[]; failureSummary?: string }> }> };
    const run = (window as unknown as { axe: { run(context: Document, options: object): Promise<Result> } }).axe.run;
    const result = await run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'moderate' || v.impact === 'serious' || v.impact === 'critical')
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

/**
 * Typographic faults in the visible text of the page. The texts keep ordinary spaces before
 * "?", ";", ":" and "!" and between a number and its unit; what must not break there is kept
 * on one line by the layout, at any width, and that is what is checked.
 */
async function typographyFaults(page: Page): Promise<string[]> {
  const unbreakable = await page.evaluate(() => {
    const found: string[] = [];
    const rules: Array<[string, RegExp]> = [
      ['breakable space before a unit or %', /\d (?:%|Go|Mo|h\b)/g],
      ['breakable space before "?", ";", ":" or "!"', /[\p{L}\d’)»] [?;:!]/gu],
      ['breakable space between a number and its unit', /\d (?:minutes?|heures?|secondes?|jours?)\b/g],
    ];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || parent.getClientRects().length === 0) continue;
      const text = node.textContent ?? '';
      const whiteSpace = getComputedStyle(parent).whiteSpace;
      if (whiteSpace === 'nowrap' || whiteSpace === 'pre') continue;
      for (const [rule, pattern] of rules)
        for (const match of text.matchAll(pattern))
          found.push(`${rule}: …${text.slice(Math.max(0, match.index - 25), match.index + 10)}…`);
    }
    return found;
  });
  // A grid or flex box makes an item of each of its children, and of each run of text between
  // them: a sentence whose words are split between a text and an element in such a box is
  // drawn in pieces, on rows of their own or side by side with the box's gap for a space.
  const split = await page.evaluate(() => {
    const phrasing = new Set(['A', 'ABBR', 'B', 'BDI', 'BDO', 'CITE', 'CODE', 'EM', 'I', 'MARK', 'Q', 'S', 'SMALL', 'SPAN', 'STRONG', 'SUB', 'SUP', 'TIME', 'U']);
    const found: string[] = [];
    for (const box of document.body.querySelectorAll('*')) {
      if (!/flex|grid/.test(getComputedStyle(box).display) || box.getClientRects().length === 0) continue;
      const texts = [...box.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? '').trim() !== '');
      const words = [...box.children].filter((c) => phrasing.has(c.tagName) && (c.textContent ?? '').trim() !== '');
      if (texts.length > 0 && words.length > 0)
        found.push(`a text in pieces in a ${getComputedStyle(box).display} box: …${(box.textContent ?? '').trim().slice(0, 40)}…`);
    }
    return found;
  });
  const text = await page.evaluate(() => document.body.innerText);
  const faults: string[] = [...unbreakable, ...split];
  for (const [rule, pattern] of [
    ['space before a full stop', /[ \u00a0\u202f]\.(?!\.)/g],
    ['no space before "?", ";" or "!"', /[\p{L}\d’)»][?;!](?=\s|$)/gu],
    ['dangling separator', / ·[ \u00a0]*(?:\n|$)/g],
    // Not on a figure's own line: the uptime's minutes always read " minutes" ("1 minutes").
    ['plural after one', /(?<![\d,\u202f\n])1[ \u00a0]minutes/g],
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
      // The panel alone, as the core's "Notifications" section shows it.
      await emitNavigate(page, 'Notifications');
      await page.getByRole('heading', { level: 1, name: 'Notifications Tuvik' }).waitFor();
      faults.push(...(await accessibilityFaults(page, 'Notifications seules')));
      expect(faults).toEqual([]);
    }, EVERY_PAGE_MS);

    // One case per state, each with its own bound: a slow state never eats the others' time.
    it.each([
      ['signed-out', 'Accueil', 'Tout Tuvik, sur votre ordinateur.'],
      ['signed-out', 'Assistance', 'Besoin d’aide ?'],
      ['alerts', 'Accueil', 'Bonjour Camille'],
      ['waiting-consent', 'Assistance', 'Besoin d’aide ?'],
      ['active-session', 'Assistance', 'Besoin d’aide ?'],
      ['update-ready', 'Paramètres', 'Vos préférences'],
      ['technician', 'Assistance', 'Besoin d’aide ?'],
    ])(`passes it in the other states of the page at ${size.width}×${size.height}: %s, %s`, async (scenario, name, title) => {
      const page = await open(scenario, size);
      await goTo(page, name, title);
      if (scenario === 'waiting-consent' || scenario === 'active-session') await page.locator('.session-card > h2').waitFor();
      if (scenario === 'technician') await page.getByText('Console technicien Tuvik').click();
      const faults = await accessibilityFaults(page, `${scenario} ${name}`);
      faults.push(...(await typographyFaults(page)).map((f) => `${scenario} ${name}: ${f}`));
      expect(faults).toEqual([]);
    });

    it(`passes it with a sign-in waiting for the login window at ${size.width}×${size.height}`, async () => {
      const page = await open('signed-out', size);
      await page.evaluate(() => {
        const fake = (window as unknown as { __kadrelFake: { state: { auth: object } } }).__kadrelFake;
        fake.state.auth = { signedIn: false, connected: false, pending: true, error: null, profile: null };
      });
      for (const [name, title, cancel] of [
        ['Accueil', 'Tout Tuvik, sur votre ordinateur.', 'Annuler'],
        ['Mon compte', 'Votre Tuvik ID', 'annulez la demande'],
      ]) {
        await goTo(page, name, title);
        await page.getByRole('button', { name: cancel, exact: true }).waitFor();
        expect(await accessibilityFaults(page, `${name}, connexion en attente`)).toEqual([]);
      }
    });
  }
});

/**
 * The contrast findings of axe-core with every control drawn as under the pointer (buttons,
 * links, disclosures, labels), each with its hover colours and those of the rows it sits in.
 */
async function hoveredContrastFaults(page: Page, where: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe.source);
  await page.mouse.move(0, 0);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: 'button, a[href], summary, label' });
  for (const nodeId of nodeIds) await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: ['hover'] });
  try {
    await settled(page);
    const found = await page.evaluate(async () => {
      type Result = { violations: Array<{ nodes: Array<{ target: unknown[]; failureSummary?: string }> }> };
      const run = (window as unknown as { axe: { run(context: Document, options: object): Promise<Result> } }).axe.run;
      const result = await run(document, { runOnly: { type: 'rule', values: ['color-contrast'] }, resultTypes: ['violations'] });
      return result.violations.flatMap((v) => v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary ?? ''}`));
    });
    return found.map((f) => `${where}, under the pointer: ${f}`);
  } finally {
    for (const nodeId of nodeIds) await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: [] });
    await cdp.detach();
  }
}

describe('under the pointer', () => {
  // Every page with the notification panel, and the assistance view's own buttons.
  it.each([
    ['technician', PAGES],
    ['waiting-consent', PAGES.filter(([name]) => name === 'Assistance')],
    ['active-session', PAGES.filter(([name]) => name === 'Assistance')],
  ])('hovered and selected controls keep a 4.5:1 contrast (%s)', async (scenario, pages) => {
    const page = await open(scenario);
    const faults: string[] = [];
    for (const [name, title] of pages) {
      await goTo(page, name, title);
      if (name === 'Assistance' && scenario === 'technician') await page.getByText('Console technicien Tuvik').click();
      else if (name === 'Assistance') await page.locator('.session-card > h2').waitFor();
      faults.push(...(await hoveredContrastFaults(page, `${scenario} ${name}`)));
    }
    await page.getByRole('button', { name: /^Notifications/ }).click();
    await page.getByRole('region', { name: 'Centre de notifications' }).getByRole('button').nth(1).waitFor();
    faults.push(...(await hoveredContrastFaults(page, `${scenario} Notifications`)));
    expect(faults).toEqual([]);
  }, EVERY_PAGE_MS);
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
    await expect.poll(inView, { timeout: WAIT_MS }).toBe(true);
    // From the consent notice on another page, and again while the page is shown.
    await goTo(page, 'Stockage', 'Votre stockage, en clair.');
    await emitNavigate(page, 'Assistance');
    await expect.poll(inView, { timeout: WAIT_MS }).toBe(true);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByRole('heading', { level: 1 }).click();
    await emitNavigate(page, 'Assistance');
    await expect.poll(inView, { timeout: WAIT_MS }).toBe(true);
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
    await expect.poll(() => page.getByText('Écran partagé').count(), { timeout: WAIT_MS }).toBe(0);
  });

  it('Escape asks the stop dialog to close wherever the focus is, and never while the stop runs', async () => {
    const page = await open('active-session');
    await goTo(page, 'Assistance', 'Besoin d’aide ?');
    await page.locator('.session-card > h2').waitFor();
    const dialog = page.locator('dialog.confirm-dialog');
    const state = () =>
      page.evaluate(() => {
        const element = document.querySelector<HTMLDialogElement>('dialog.confirm-dialog')!;
        const focus = document.activeElement;
        const core = (window as unknown as { __kadrelFake: { state: { runtime: { locallyStopped: boolean } } } }).__kadrelFake;
        return {
          open: element.open && element.matches(':modal'),
          onButton: focus !== null && focus.closest('dialog .actions') !== null,
          stopped: core.state.runtime.locallyStopped,
        };
      });
    /** Until the page has handled what the last key did and drawn it. */
    const drawn = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

    // Idle, the focus moved by Tab past the dialog's last button.
    await page.getByRole('button', { name: 'Arrêter l’assistance', exact: true }).click();
    expect(await state()).toEqual({ open: true, onButton: true, stopped: false });
    for (let i = 0; i < 4 && (await state()).onButton; i += 1) await page.keyboard.press('Tab');
    expect((await state()).onButton).toBe(false);
    await page.keyboard.press('Escape');
    await expect.poll(state, { timeout: WAIT_MS }).toEqual({ open: false, onButton: false, stopped: false });

    // While a stop that does not answer runs: neither Escape nor a close forced on the dialog
    // closes it.
    await page.evaluate(() => {
      const ipc = (window as unknown as { __kadrelIpc: { invoke(c: string, a?: unknown): Promise<unknown> } }).__kadrelIpc;
      const invoke = ipc.invoke.bind(ipc);
      ipc.invoke = (command, args) => (command === 'stop_local_session' ? new Promise(() => {}) : invoke(command, args));
    });
    await page.getByRole('button', { name: 'Arrêter l’assistance', exact: true }).click();
    await dialog.getByRole('button', { name: 'Arrêter', exact: true }).click();
    await dialog.getByRole('button', { name: 'Arrêt…' }).waitFor();
    for (const key of ['Escape', 'Tab', 'Escape', 'Escape']) await page.keyboard.press(key);
    await drawn();
    expect((await state()).open).toBe(true);
    await page.evaluate(() => document.querySelector<HTMLDialogElement>('dialog.confirm-dialog')!.close());
    await expect.poll(async () => (await state()).open, { timeout: WAIT_MS }).toBe(true);
    await dialog.getByRole('button', { name: 'Arrêt…' }).waitFor();
  });
});

/** The generic failure text of the assistance views, and the banner's own. */
const ACTION_ERROR = 'L’action n’a pas abouti. Réessayez ; aucune autorisation n’a été ajoutée.';
const BANNER_ERROR = 'La confirmation serveur n’est pas disponible.';

/** Makes one command of the fake core refuse, as the native side does, with its own sentence. */
async function refuse(page: Page, command: string): Promise<void> {
  await page.evaluate((name) => {
    (window as unknown as { __kadrelFake: { override(c: string, a: () => unknown): void } }).__kadrelFake.override(name, () => {
      throw 'Refus du cœur.';
    });
  }, command);
}

/**
 * Where a failure line stands: whether it is announced (it or an ancestor is an alert or a live
 * region, and no open modal dialog keeps it out of reach), whether it is whole inside the window
 * and not covered (a dialog's backdrop), and which control has the focus.
 */
async function failureSeen(page: Page, text: string) {
  return page.evaluate((sentence) => {
    const read = (el: Element) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();
    const wanted = sentence.replace(/\s+/g, ' ');
    // The innermost box that holds the whole sentence (the runs of a text inside it are inline
    // and may span several lines).
    const box = (el: Element) => read(el) === wanted && getComputedStyle(el).display !== 'inline';
    const lines = [...document.querySelectorAll('*')].filter((el) => box(el) && ![...el.children].some(box));
    if (lines.length !== 1) return { lines: lines.length };
    const line = lines[0] as HTMLElement;
    const live = line.closest('[role="alert"], [role="status"], [aria-live="assertive"], [aria-live="polite"]');
    const dialog = document.querySelector('dialog[open]');
    const r = line.getBoundingClientRect();
    const inWindow = r.width > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      lines: 1,
      announced: live !== null && (!dialog || dialog.contains(line)),
      inDialog: dialog !== null && dialog.contains(line),
      visible: inWindow && hit !== null && (line === hit || line.contains(hit)),
      focus: (document.activeElement?.textContent ?? '').trim(),
    };
  }, text);
}

describe('a failed action is seen where the user acted', () => {
  // The scenario, the command that refuses, the buttons the user clicks, where the failure is
  // said (inside the open dialog or beside the button; the focus stays on the last button) and
  // what it says.
  const FAILURES: Array<[string, string, string, string[], boolean, string]> = [
    ['the stop of the session card', 'active-session', 'stop_local_session', ['Arrêter l’assistance', 'Arrêter'], true, ACTION_ERROR],
    ['the consent', 'waiting-consent', 'kadrel_api', ['Autoriser cette assistance'], false, ACTION_ERROR],
    ['the pause', 'active-session', 'set_capture_paused', ['Reprendre le partage'], false, ACTION_ERROR],
    ['the banner’s stop', 'active-session', 'stop_local_session', ['Terminer la session'], false, BANNER_ERROR],
  ];

  for (const size of SIZES)
    it.each(FAILURES)(`%s at ${size.width}×${size.height}`, async (_name, scenario, command, clicks, inDialog, said) => {
      const page = await open(scenario, size);
      if (command === 'set_capture_paused') {
        // A hidden screen is what offers the pause without a screen transport.
        await page.evaluate(() => {
          const fake = (window as unknown as { __kadrelFake: { state: { runtime: { capturePaused: boolean } } } }).__kadrelFake;
          fake.state.runtime.capturePaused = true;
        });
      }
      await goTo(page, 'Assistance', 'Besoin d’aide ?');
      await page.locator('.session-card > h2').waitFor();
      await refuse(page, command);
      for (const name of clicks) {
        const dialog = page.locator('dialog[open]');
        const scope = (await dialog.count()) > 0 ? dialog : page.locator('body');
        await scope.getByRole('button', { name, exact: true }).click();
      }
      await page.getByText(said).first().waitFor();
      await settled(page);
      expect(await failureSeen(page, said)).toEqual({
        lines: 1,
        announced: true,
        inDialog,
        visible: true,
        focus: clicks[clicks.length - 1],
      });
      if (command === 'stop_local_session' && !inDialog) {
        // The banner still offers the stop.
        await page.getByRole('button', { name: 'Terminer la session' }).waitFor();
      }
      await page.screenshot({ path: `${shots}/echec-${command}-${clicks.length}-${size.width}.png` });
    });
});

/**
 * What a hostile record must never do to a page: make the document wider than the window,
 * push or cut a control (by the window or by a box that hides its overflow), or show a value
 * that was never read as if it had been.
 */
async function layoutFaults(page: Page, where: string): Promise<string[]> {
  const faults = await page.evaluate(() => {
    const found: string[] = [];
    const width = window.innerWidth;
    if (document.documentElement.scrollWidth > width) found.push(`document ${document.documentElement.scrollWidth} px wide`);
    const name = (el: Element) => `${el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 30)}"`;
    for (const control of document.querySelectorAll('button, a[href], input, select, textarea, summary')) {
      const r = control.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < -1 || r.right > width + 1) found.push(`${name(control)} outside the window`);
      if (control instanceof HTMLButtonElement && control.scrollWidth > control.clientWidth + 1)
        found.push(`${name(control)} wider than its own box`);
      for (let box = control.parentElement; box; box = box.parentElement) {
        const style = getComputedStyle(box);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const b = box.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1) found.push(`${name(control)} cut by ${name(box)}`);
      }
    }
    return found;
  });
  const text = await page.evaluate(() => document.body.innerText);
  for (const [fault, pattern] of [
    ['a time read as 0', /01\/01\/1970/],
    ['a year of more than four digits', /\/-?\d{5,}\b/],
    ['a version read as 0', /\bv0\b/],
    ['an empty version', /Version\s+·/],
    ['a number in exponent form', /\de[+-]\d/],
    ['a value shown as code', /NaN|undefined|\[object|Infinity/],
  ] as const)
    if (pattern.test(text)) faults.push(fault);
  return [...faults, ...(await typographyFaults(page))].map((f) => `${where}: ${f}`);
}

/** Where `title` ends and the date after it starts on the appointment line that holds both. */
async function appointmentOrder(page: Page, title: string): Promise<{ title: number; date: number } | null> {
  return page.evaluate((wanted) => {
    const line = [...document.querySelectorAll('.kadrel-two li')].find((li) => li.textContent?.includes('12/04/2030'));
    if (!line) return null;
    const where = (text: string) => {
      const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = (node.textContent ?? '').indexOf(text);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + text.length);
        return range.getBoundingClientRect();
      }
      return null;
    };
    const name = where(wanted);
    const date = where('12/04/2030');
    return name && date ? { title: name.right, date: date.left } : null;
  }, title);
}

describe('hostile records never break a page', () => {
  for (const size of SIZES)
    it.each(HOSTILE)(`%s, every page at ${size.width}×${size.height}`, async (kind, hostile) => {
      const page = await open('active-session', size, '', [spoilCore, hostile]);
      await page.locator('.kadrel-heading h1').first().waitFor();
      const faults: string[] = [];
      for (const [name] of PAGES) {
        await page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
        await page.locator('nav button.selected', { hasText: name }).waitFor();
        if (name === 'Academy' || name === 'Art') await page.locator('.kadrel-panel .kadrel-list-row, [role="alert"]').first().waitFor();
        if (name === 'Assistance') {
          await page.locator('.session-card > h2').waitFor();
          await page.getByText('Informations techniques').click();
          await page.getByText('Console technicien Tuvik').click();
        }
        if (name === 'Paramètres') await page.getByRole('button', { name: 'Afficher les derniers événements' }).click();
        await settled(page);
        faults.push(...(await layoutFaults(page, name)));
        if (name === 'Accueil' && kind === 'right-to-left texts') {
          // A right-to-left title keeps the separator and the date after it, on its right.
          const order = await appointmentOrder(page, hostile.text as string);
          expect(order).not.toBeNull();
          expect(order!.date).toBeGreaterThanOrEqual(order!.title);
        }
      }
      await emitNavigate(page, 'Notifications');
      await page.getByRole('region', { name: 'Centre de notifications' }).waitFor();
      await page.locator('.kadrel-heading').waitFor({ state: 'detached' });
      faults.push(...(await layoutFaults(page, 'Notifications')));
      await page.screenshot({ path: `${shots}/hostile-${kind.replace(/\W+/g, '-')}-${size.width}.png` });
      expect(faults).toEqual([]);
    }, EVERY_PAGE_MS);
});

describe('typography of the page', () => {
  it('a text button inside a sentence leaves no gap before its full stop', async () => {
    const page = await open('signed-out', { width: 800, height: 600 });
    await page.evaluate(() => {
      // A sign-in waiting for the login window, as long as the test needs.
      const fake = (window as unknown as { __kadrelFake: { state: { auth: object } } }).__kadrelFake;
      fake.state.auth = { signedIn: false, connected: false, pending: true, error: null, profile: null };
    });
    await goTo(page, 'Mon compte', 'Votre Tuvik ID');
    const cancel = page.getByRole('button', { name: 'annulez la demande' });
    await cancel.waitFor();
    // From the last letter of the button to the full stop after it.
    const gap = await cancel.evaluate((button) => {
      const words = document.createRange();
      words.selectNodeContents(button);
      const letters = [...words.getClientRects()].filter((r) => r.width > 0);
      const stop = document.createRange();
      stop.setStart(button.nextSibling!, 0);
      stop.setEnd(button.nextSibling!, 1);
      return stop.getBoundingClientRect().left - Math.max(...letters.map((r) => r.right));
    });
    expect(gap).toBeLessThanOrEqual(1);
    expect(await typographyFaults(page)).toEqual([]);
  });

  // Texts whose words and marks are kept together, inside a grid (a form's label) or a flex
  // row (the console's bar): each reads as one line of words with its spaces as written.
  it.each(SIZES)('a text kept together inside a grid or a flex row is drawn as one line, as written (%o)', async (size) => {
    const page = await open('technician', size);
    await goTo(page, 'Assistance', 'Besoin d’aide ?');
    await page.getByText('Console technicien Tuvik').click();
    await page.locator('.viewer-bar.bottom').waitFor();
    await page.evaluate(() => document.fonts.ready);
    for (const [box, wanted] of [
      ['.kadrel-form label', 'Que se passe-t-il ?'],
      ['.viewer-bar.bottom', 'Agent : écran client → Console : réception'],
    ]) {
      const drawn = await page.locator(box, { hasText: wanted.slice(0, 6) }).evaluate((root, text) => {
        // The text's own nodes, in order, and a range over the wanted text.
        const nodes: Text[] = [];
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode())
          if (!node.parentElement?.closest('textarea')) nodes.push(node as Text);
        const all = nodes.map((n) => n.data).join('');
        const start = all.indexOf(text);
        if (start < 0) return { written: all };
        const range = document.createRange();
        let seen = 0;
        for (const node of nodes) {
          if (start >= seen && start <= seen + node.length) range.setStart(node, start - seen);
          if (start + text.length >= seen && start + text.length <= seen + node.length) {
            range.setEnd(node, start + text.length - seen);
            break;
          }
          seen += node.length;
        }
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const rows = new Set(rects.map((r) => Math.round((r.top + r.bottom) / 2)));
        const width = Math.max(...rects.map((r) => r.right)) - Math.min(...rects.map((r) => r.left));
        // The width of the text drawn in one run of its own font, spaces as they are.
        const holder = range.commonAncestorContainer.parentElement ?? (range.commonAncestorContainer as Element);
        const style = getComputedStyle(rects.length > 0 ? (range.startContainer.parentElement as Element) : holder);
        const context = document.createElement('canvas').getContext('2d')!;
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        context.letterSpacing = style.letterSpacing === 'normal' ? '0px' : style.letterSpacing;
        const element = range.commonAncestorContainer instanceof Element ? range.commonAncestorContainer : holder;
        return {
          written: range.toString(),
          read: (element as HTMLElement).innerText.includes(text),
          rows: rows.size,
          extra: Math.round(Math.abs(width - context.measureText(text).width)),
        };
      }, wanted);
      expect(drawn, wanted).toEqual({ written: wanted, read: true, rows: 1, extra: 0 });
    }
  });

  it.each([
    ['outside the application', null],
    ['with the online services suspended', 'suspended'],
  ])('a banner’s icon stays on the first line of its text at 800×600 (%s)', async (_name, state) => {
    const page = await open(state === null ? null : 'connected', { width: 800, height: 600 });
    if (state === 'suspended') {
      await page.evaluate(() => {
        const fake = (window as unknown as { __kadrelFake: { state: { auth: { connected: boolean } } } }).__kadrelFake;
        fake.state.auth.connected = false;
      });
    }
    const banner = page.locator('.kadrel-alert', { has: page.locator('svg') }).last();
    await banner.waitFor();
    const offset = await banner.evaluate((alert) => {
      const icon = alert.querySelector('svg')!.getBoundingClientRect();
      const walker = document.createTreeWalker(alert, NodeFilter.SHOW_TEXT);
      let node = walker.nextNode();
      while (node && (node.textContent ?? '').trim() === '') node = walker.nextNode();
      const range = document.createRange();
      range.selectNodeContents(node!);
      const first = [...range.getClientRects()].find((r) => r.width > 0)!;
      return Math.abs(icon.top + icon.height / 2 - (first.top + first.height / 2));
    });
    expect(offset).toBeLessThanOrEqual(4);
  });
});
