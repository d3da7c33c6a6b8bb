// The guidance overlay drawn by the built page in Chromium, under its content
// security policy, with a stand-in bridge that answers `guidance_snapshot`. Each item
// kind is drawn and photographed on a transparent background.
import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import { fileURLToPath } from 'node:url';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './browser';
import { serveDist } from './server';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const shots = fileURLToPath(new URL('../e2e-output', import.meta.url));

let browser: Browser;
let server: Server;
let origin: string;

beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  [{ server, origin }, browser] = await Promise.all([
    serveDist(dist),
    launchChromium(),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

type Item = Record<string, unknown>;

const KINDS: Array<[string, Item[]]> = [
  ['POINTER', [{ id: 'p', kind: 'POINTER', x: 0.3, y: 0.4 }]],
  ['HALO', [{ id: 'h', kind: 'HALO', x: 0.5, y: 0.5 }]],
  ['ARROW', [{ id: 'a', kind: 'ARROW', x: 0.2, y: 0.2, endX: 0.6, endY: 0.6 }]],
  ['RECTANGLE', [{ id: 'r', kind: 'RECTANGLE', x: 0.7, y: 0.6, endX: 0.3, endY: 0.3 }]],
  ['VISUAL_CLICK', [{ id: 'v', kind: 'VISUAL_CLICK', x: 0.5, y: 0.5 }]],
  ['MESSAGE', [{ id: 'm', kind: 'MESSAGE', x: 0.95, y: 0.95, text: 'Cliquez sur <b>Démarrer</b>\npuis sur Paramètres.' }]],
  ['STEP', [{ id: 's', kind: 'STEP', x: 0.1, y: 0.1, step: 2, text: 'Ouvrez le menu Fichier.' }]],
];

/** The page in the overlay window, with a bridge whose frame the test sets. */
async function openOverlay(viewport = { width: 800, height: 500 }): Promise<{ page: Page; problems: string[] }> {
  const problems: string[] = [];
  const context = await browser.newContext({ viewport, locale: 'fr-FR' });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, unknown>;
    const listeners = new Map<number, (payload: unknown) => void>();
    let items: unknown[] | null = null;
    let sequence = 0;
    let nextId = 1;
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy violation: ${event.violatedDirective}`);
    });
    w.__kadrelIpc = {
      invoke: async (command: string) => {
        if (command !== 'guidance_snapshot') throw `Command ${command} not allowed by ACL`;
        if (items === null) return null;
        return {
          sessionId: 'session-1',
          grantId: 'grant-1',
          monitorId: 'display-1',
          mode: 'GUIDE',
          consentRecorded: true,
          sequence,
          expiresAtMs: Date.now() + 4_000,
          items,
        };
      },
      listen: async (_event: string, handler: (payload: unknown) => void) => {
        listeners.set(nextId, handler);
        return nextId++;
      },
      unlisten: async (_event: string, id: number) => void listeners.delete(id),
      painted: async (frame: unknown) => {
        (w.__painted as unknown[]).push(frame);
      },
    };
    w.__painted = [];
    w.__showGuide = (next: unknown[] | null) => {
      items = next;
      sequence += 1;
      for (const handler of listeners.values()) handler(null);
    };
  });
  await page.goto(`${origin}/index.html?overlay=guide`);
  return { page, problems };
}

async function show(page: Page, items: Item[] | null): Promise<void> {
  await page.waitForFunction(() => typeof (window as unknown as Record<string, unknown>).__showGuide === 'function');
  await page.evaluate((next) => (window as unknown as { __showGuide(i: unknown): void }).__showGuide(next), items);
}

/** Waits for the page's paint report of a frame that it drew. */
async function paintReport(page: Page, frame: unknown[]): Promise<void> {
  await page.waitForFunction((wanted: unknown[]) => {
    const reports = (window as unknown as { __painted?: unknown[] }).__painted ?? [];
    return reports.some((r) => JSON.stringify(r) === JSON.stringify(wanted));
  }, frame);
}

/**
 * How many pixels of the boxes are fully transparent in a PNG (each would show black
 * uncomposited), read back through a canvas of a blank page.
 */
async function transparentInBoxes(png: Buffer, boxes: number[][]): Promise<number> {
  const page = await browser.newPage();
  const count = await page.evaluate(
    async ({ data, boxes }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      let transparent = 0;
      for (const [x, y, w, h] of boxes) {
        for (let row = y; row < y + h; row++) {
          for (let column = x; column < x + w; column++) {
            if (pixels[(row * image.width + column) * 4 + 3] === 0) transparent++;
          }
        }
      }
      return transparent;
    },
    { data: png.toString('base64'), boxes },
  );
  await page.close();
  return count;
}

describe('guidance overlay in Chromium', () => {
  it('draws every item kind over a transparent page', async () => {
    const { page, problems } = await openOverlay();
    for (const [kind, items] of KINDS) {
      await show(page, items);
      await page.locator(kind === 'MESSAGE' || kind === 'STEP' ? '.guide-message' : `[data-kind="${kind}"]`).waitFor();
      await page.screenshot({ path: `${shots}/overlay-${kind.toLowerCase()}.png`, omitBackground: true });
    }
    await show(page, KINDS.flatMap(([, items]) => items));
    await page.locator('[data-kind="POINTER"]').waitFor();
    const png = await page.screenshot({ path: `${shots}/overlay-all.png`, omitBackground: true });

    const facts = await page.evaluate(() => {
      const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
      const message = [...document.querySelectorAll('.guide-message')].map((e) => e.textContent);
      return {
        backgrounds: ['html', 'body', '#root', '.guidance-overlay'].map((s) => getComputedStyle(document.querySelector(s)!).backgroundColor),
        pointerEvents: getComputedStyle(document.querySelector('.guidance-overlay')!).pointerEvents,
        message,
        injected: document.querySelector('.guide-message b') !== null,
        messageBox: [box('.guide-message').left, box('.guide-message').top],
        messageBottom: box('.guide-message').bottom,
        rect: [box('[data-kind="RECTANGLE"]').width, box('[data-kind="RECTANGLE"]').height],
        label: document.querySelector('.guide-label')!.textContent,
      };
    });
    expect(facts.backgrounds).toEqual(Array(4).fill('rgba(0, 0, 0, 0)'));
    expect(facts.pointerEvents).toBe('none');
    expect(facts.injected).toBe(false);
    expect(facts.message).toEqual(['Cliquez sur <b>Démarrer</b>\npuis sur Paramètres.', 'Étape 2Ouvrez le menu Fichier.']);
    // A message near the corner is held at 70 % across and 80 % down (800 × 500), then
    // lifted by what would fall below the window.
    expect(facts.messageBox[0]).toBe(560);
    expect(facts.messageBox[1]).toBeLessThanOrEqual(400);
    expect(facts.messageBottom).toBeLessThanOrEqual(500);
    // The rectangle spans from 0.3 to 0.7 across and 0.3 to 0.6 down, its corners given in either order.
    expect(facts.rect.map(Math.round)).toEqual([320, 150]);
    expect(facts.label).toBe('Tuvik vous guide · Vous gardez la main');
    // Away from every drawing the window shows what lies beneath it.
    expect(await transparentInBoxes(png, [[790, 10, 1, 1]])).toBe(1);
    expect(await transparentInBoxes(png, [[400, 250, 1, 1]])).toBe(0);
    // The label and the message boxes are opaque; the page tells the shell that it drew the frame.
    expect(await transparentInBoxes(png, [[400, 500 - 14 - 15, 1, 1]])).toBe(0);
    expect(await transparentInBoxes(png, [[Math.round(facts.messageBox[0]) + 40, Math.round(facts.messageBottom) - 20, 1, 1]])).toBe(0);
    await paintReport(page, ['session-1', 'grant-1', KINDS.length + 1]);

    await show(page, null);
    await page.locator('.guide-label').waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.context().close();
  });

  it('keeps every message box inside the window, however long and wherever it is placed', async () => {
    const { page, problems } = await openOverlay({ width: 800, height: 600 });
    const fourLines = 'Ouvrez le menu Démarrer.\nChoisissez Paramètres.\nPuis Système.\nEt enfin Stockage.';
    const long = 'Un message très long qui occupe plusieurs lignes dans la boîte, '.repeat(4);
    const cases: Item[] = [
      { id: 'a', kind: 'MESSAGE', x: 0.5, y: 0.95, text: fourLines },
      { id: 'b', kind: 'STEP', x: 0.95, y: 0.95, step: 3, text: fourLines },
      { id: 'c', kind: 'MESSAGE', x: 0.69, y: 0.79, text: long },
      { id: 'd', kind: 'MESSAGE', x: 0, y: 0, text: long },
    ];
    for (const item of cases) {
      await show(page, [item]);
      await page.locator('.guide-message').waitFor();
      const box = await page.evaluate(() => {
        const r = document.querySelector('.guide-message')!.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      });
      expect(box.left, String(item.id)).toBeGreaterThanOrEqual(0);
      expect(box.top, String(item.id)).toBeGreaterThanOrEqual(0);
      expect(box.right, String(item.id)).toBeLessThanOrEqual(800);
      expect(box.bottom, String(item.id)).toBeLessThanOrEqual(600);
      await show(page, null);
      await page.locator('.guide-label').waitFor({ state: 'detached' });
    }
    await show(page, [cases[1]]);
    await page.locator('.guide-message').waitFor();
    await page.screenshot({ path: `${shots}/overlay-message-bas-800.png`, omitBackground: true });
    await show(page, null);
    await page.locator('.guide-label').waitFor({ state: 'detached' });

    // The longest message allowed, at the bottom right, and three boxes near the bottom: each
    // whole in the window, none over the label nor over another.
    const longest = 'Ouvrez les Paramètres, puis Système et Stockage ; '.repeat(10).slice(0, 500);
    expect([...longest].length).toBe(500);
    const crowd: Item[] = [
      { id: 'long', kind: 'MESSAGE', x: 0.95, y: 0.95, text: longest },
      { id: 'b1', kind: 'STEP', x: 0.4, y: 0.9, step: 1, text: fourLines },
      { id: 'b2', kind: 'MESSAGE', x: 0.45, y: 0.92, text: fourLines },
      { id: 'b3', kind: 'MESSAGE', x: 0.05, y: 0.98, text: 'Ici.' },
    ];
    for (const items of [[crowd[0]], crowd]) {
      await show(page, items);
      await page.locator('.guide-message').first().waitFor();
      const laid = await page.evaluate(() => {
        const rect = (e: Element) => {
          const r = e.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        };
        const texts = [...document.querySelectorAll<HTMLElement>('.guide-text')];
        return {
          boxes: [...document.querySelectorAll('.guide-message')].map(rect),
          label: rect(document.querySelector('.guide-label')!),
          cut: texts.map((t) => t.scrollHeight > t.clientHeight + 1),
        };
      });
      const apart = (a: typeof laid.label, b: typeof laid.label) =>
        a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      laid.boxes.forEach((box, i) => {
        expect(box.left, `box ${i}`).toBeGreaterThanOrEqual(0);
        expect(box.top, `box ${i}`).toBeGreaterThanOrEqual(0);
        expect(box.right, `box ${i}`).toBeLessThanOrEqual(800);
        expect(box.bottom, `box ${i}`).toBeLessThanOrEqual(600);
        expect(apart(box, laid.label), `box ${i} over the label`).toBe(true);
        laid.boxes.slice(0, i).forEach((other, j) => expect(apart(box, other), `box ${i} over box ${j}`).toBe(true));
      });
      // Alone, the longest message fits whole at a smaller type, without an ellipsis.
      if (items.length === 1) expect(laid.cut).toEqual([false]);
      await page.screenshot({ path: `${shots}/overlay-message-500-${items.length}.png`, omitBackground: true });
      await show(page, null);
      await page.locator('.guide-label').waitFor({ state: 'detached' });
    }
    await show(page, [cases[1]]);
    await page.locator('.guide-message').waitFor();
    // The box follows a smaller window.
    await page.setViewportSize({ width: 640, height: 420 });
    await expect
      .poll(() => page.evaluate(() => document.querySelector('.guide-message')!.getBoundingClientRect().bottom))
      .toBeLessThanOrEqual(420);
    expect(problems).toEqual([]);
    await page.context().close();
  });
});
