import { describe, expect, it } from 'vitest';
import { readGuideFrame, readGuideItem } from './guideFrame';

const NOW = 1_800_000_000_000;

function frame(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    sessionId: 'session-1',
    grantId: 'grant-1',
    monitorId: 'display-1',
    mode: 'GUIDE',
    consentRecorded: true,
    sequence: 4,
    expiresAtMs: NOW + 2_000,
    items: [{ id: 'p', kind: 'POINTER', x: 0.5, y: 0.5 }],
    ...overrides,
  };
}

const item = (overrides: Record<string, unknown>) => ({ id: 'i', kind: 'ARROW', x: 0.2, y: 0.3, ...overrides });
const validItems = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `i${i}`, kind: 'HALO', x: 0, y: 1 }));

describe('readGuideFrame', () => {
  it.each([
    ['a valid frame', frame(), true],
    ['expiry exactly 5,000 ms ahead', frame({ expiresAtMs: NOW + 5_000 }), true],
    ['expiry 1 ms ahead', frame({ expiresAtMs: NOW + 1 }), true],
    ['expiry 5,001 ms ahead', frame({ expiresAtMs: NOW + 5_001 }), false],
    ['expiry equal to now', frame({ expiresAtMs: NOW }), false],
    ['expiry in the past', frame({ expiresAtMs: NOW - 1 }), false],
    ['expiry as a fraction', frame({ expiresAtMs: NOW + 0.5 }), false],
    ['expiry as text', frame({ expiresAtMs: String(NOW + 1_000) }), false],
    ['mode in lower case', frame({ mode: 'guide' }), false],
    ['mode CONTROL', frame({ mode: 'CONTROL' }), false],
    ['consent false', frame({ consentRecorded: false }), false],
    ['consent as the text "true"', frame({ consentRecorded: 'true' }), false],
    ['empty grantId', frame({ grantId: '' }), false],
    ['sessionId of 128 characters', frame({ sessionId: 's'.repeat(128) }), true],
    ['sessionId of 129 characters', frame({ sessionId: 's'.repeat(129) }), false],
    ['monitorId of 129 characters', frame({ monitorId: 'm'.repeat(129) }), false],
    ['monitorId as a number', frame({ monitorId: 7 }), false],
    ['sequence 0', frame({ sequence: 0 }), true],
    ['sequence at the largest safe whole number', frame({ sequence: Number.MAX_SAFE_INTEGER }), true],
    ['sequence beyond the safe range', frame({ sequence: Number.MAX_SAFE_INTEGER + 1 }), false],
    ['sequence negative', frame({ sequence: -1 }), false],
    ['sequence fractional', frame({ sequence: 3.5 }), false],
    ['no items', frame({ items: [] }), true],
    ['64 items', frame({ items: validItems(64) }), true],
    ['65 items', frame({ items: validItems(65) }), false],
    ['items missing', frame({ items: undefined }), false],
    ['items as an object', frame({ items: {} }), false],
    ['one bad item among good ones', frame({ items: [...validItems(3), item({ x: 2 })] }), false],
    ['null', null, false],
    ['a text', 'frame', false],
    ['an array of the values', Object.values(frame()), false],
  ])('%s', (_name, value, accepted) => {
    expect(readGuideFrame(value, NOW) !== null).toBe(accepted);
  });

  it('copies only the known fields', () => {
    const read = readGuideFrame(frame({ extra: '<b>x</b>', items: [item({ endX: null, colour: 'red' })] }), NOW);
    expect(read).toEqual({
      ...frame(),
      items: [{ id: 'i', kind: 'ARROW', x: 0.2, y: 0.3 }],
    });
  });
});

describe('readGuideItem', () => {
  it.each([
    ['every kind', ['POINTER', 'HALO', 'ARROW', 'RECTANGLE', 'VISUAL_CLICK', 'MESSAGE', 'STEP'].map((kind) => item({ kind })), true],
    ['kind in lower case', [item({ kind: 'pointer' })], false],
    ['unknown kind', [item({ kind: 'CIRCLE' })], false],
    ['id empty or of 129 characters', [item({ id: '' }), item({ id: 'x'.repeat(129) })], false],
    ['id of 128 characters', [item({ id: 'x'.repeat(128) })], true],
    ['coordinates at the edges', [item({ x: 0, y: 1, endX: 1, endY: 0 }), item({ x: -0 })], true],
    [
      'coordinates out of range',
      [item({ x: 1.0000000000000002 }), item({ y: -0.000001 }), item({ endX: 1.5 }), item({ endY: -1 })],
      false,
    ],
    ['coordinates not finite', [item({ x: Number.NaN }), item({ y: Infinity }), item({ endX: -Infinity })], false],
    ['coordinates as text', [item({ x: '0.5' }), item({ endY: '0.5' })], false],
    ['coordinates missing', [{ id: 'i', kind: 'HALO', y: 0.5 }, { id: 'i', kind: 'HALO', x: 0.5 }], false],
    ['null end point stands for absent', [item({ endX: null, endY: null })], true],
    ['text of 500 characters', [item({ text: 'é'.repeat(500) }), item({ text: '' })], true],
    ['text of 501 characters', [item({ text: 'a'.repeat(501) })], false],
    // Characters are counted as the page counts them: an emoji is two.
    ['text of 250 emoji plus one', [item({ text: '🙂'.repeat(250) + 'a' })], false],
    ['text null or not a text', [item({ text: null }), item({ text: 5 })], false],
    ['step 1 and 99', [item({ step: 1 }), item({ step: 99 })], true],
    ['step 0, 100, fractional, null', [item({ step: 0 }), item({ step: 100 }), item({ step: 1.5 }), item({ step: null })], false],
    ['not an object', [null, 'item', ['i', 'HALO', 0, 0]], false],
  ])('%s', (_name, items, accepted) => {
    for (const value of items) expect(readGuideItem(value) !== null, JSON.stringify(value)).toBe(accepted);
  });
});
