import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { unbroken } from './unbroken';

describe('texts kept together', () => {
  // The text is drawn exactly as written, plain spaces included; only the runs that must not
  // be split across two lines are wrapped.
  it.each([
    ['Besoin d’aide ?', ['d’aide ?']],
    ['Dernière mesure :', ['mesure :']],
    ['Réessayez ; aucune autorisation n’a été ajoutée.', ['Réessayez ;']],
    ['Agent : écran client → Console : réception', ['Agent :', 'Console :']],
    ['au maximum 15 minutes et 8 heures ; 1 minute, 3 h.', ['15 minutes', '8 heures ;', '1 minute', '3 h']],
    ['Une question ? Tuvik vous accompagne.', ['question ?']],
    ['https://tuvik.example:443', []],
    ['Vos préférences', []],
  ])('%j keeps %j on one line', (text, kept) => {
    const { container } = render(<p>{unbroken(text)}</p>);
    expect(container.textContent).toBe(text);
    expect([...container.querySelectorAll('.no-break')].map((e) => e.textContent)).toEqual(kept);
    // One node for the whole text, so that a grid or flex parent lays it out as one item.
    expect(container.firstElementChild!.childNodes).toHaveLength(1);
  });
});
