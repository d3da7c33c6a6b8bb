import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { LONGEST_DRAWN, Separated, outside } from './outside';

describe('outside texts', () => {
  it.each([
    ['a text', 'Camille', 'Camille'],
    ['a number', 2024, '2024'],
    ['an object', { html: '<b>x</b>' }, null],
    ['an empty text', '', null],
    ['blanks', '   ', null],
    ['nothing', null, null],
  ])('%s is drawn as %j, in a run of its own', (_case, value, text) => {
    const { container } = render(<p>{outside(value)}</p>);
    if (text === null) expect(container.querySelector('p')).toBeEmptyDOMElement();
    else {
      // A <bdi> isolates the value for bidirectional text, whatever direction it has.
      const run = container.querySelector('p > bdi')!;
      expect(run.textContent).toBe(text);
      expect(run).toHaveClass('outside-text');
    }
  });

  it('keeps a one-line value whole for assistive technology and its tooltip', () => {
    const long = 'x'.repeat(300);
    const { container } = render(<p>{outside(long, { line: true })}</p>);
    const run = container.querySelector('bdi')!;
    expect(run.textContent).toBe(long);
    expect(run.title).toBe(long);
    expect(run).toHaveClass('outside-line');
  });

  // A text beyond the bound is drawn cut, and stays whole for assistive technology and in
  // its tooltip; a character outside the basic plane is never cut in two.
  it.each([
    ['10,000 characters without a space', 'Wm'.repeat(5_000), `${'Wm'.repeat(LONGEST_DRAWN / 2)}…`],
    ['one character more than the bound', 'a'.repeat(LONGEST_DRAWN + 1), `${'a'.repeat(LONGEST_DRAWN)}…`],
    ['pictographs across the bound', '🙂'.repeat(LONGEST_DRAWN + 5), `${'🙂'.repeat(LONGEST_DRAWN)}…`],
  ])('%s: drawn cut, kept whole', (_case, text, drawn) => {
    for (const line of [false, true]) {
      const { container, unmount } = render(<h2>{outside(text, { line })}</h2>);
      const run = container.querySelector('bdi')!;
      expect(run.title).toBe(text);
      expect(run.querySelector('[aria-hidden="true"]')!.textContent).toBe(drawn);
      expect(screen.getByRole('heading', { name: text })).toBeInTheDocument();
      unmount();
    }
  });

  it.each([
    ['the bound exactly', 'a'.repeat(LONGEST_DRAWN)],
    ['pictographs within the bound in characters', '🙂'.repeat(LONGEST_DRAWN)],
  ])('%s is drawn whole', (_case, text) => {
    const { container } = render(<p>{outside(text)}</p>);
    const run = container.querySelector('bdi')!;
    expect(run.textContent).toBe(text);
    expect(run.children).toHaveLength(0);
  });

  it.each([
    [['Bilan', '12/04/2030'], 'Bilan · 12/04/2030'],
    [[null, '12/04/2030'], '12/04/2030'],
    [['Bilan', outside({})], 'Bilan'],
    [[outside(''), null, false, ''], ''],
  ])('joins the parts shown, %j, leaving no separator beside a missing one', (parts, text) => {
    const { container } = render(<p>{<Separated parts={parts} />}</p>);
    expect(container.textContent).toBe(text);
  });
});
