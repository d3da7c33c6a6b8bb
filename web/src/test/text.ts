// Matchers for texts that the page draws in several elements: an outside value sits in an
// element of its own (see `shared/outside.tsx`), so "Version disponible : 0.3.1" is one line
// of text made of two elements.
import type { MatcherFunction } from '@testing-library/react';

const normalise = (text: string | null | undefined) => (text ?? '').replace(/\s+/g, ' ').trim();

/** Matches the innermost element whose whole text reads `text` (white space of any kind counts as one space). */
export function wholeText(text: string): MatcherFunction {
  const wanted = normalise(text);
  return (_content, element) =>
    !!element &&
    normalise(element.textContent) === wanted &&
    ![...element.children].some((child) => normalise(child.textContent) === wanted);
}
