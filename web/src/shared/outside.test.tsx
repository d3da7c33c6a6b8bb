import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { Separated, outside } from './outside';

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
    const long = 'x'.repeat(10_000);
    const { container } = render(<p>{outside(long, { line: true })}</p>);
    const run = container.querySelector('bdi')!;
    expect(run.textContent).toBe(long);
    expect(run.title).toBe(long);
    expect(run).toHaveClass('outside-line');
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
