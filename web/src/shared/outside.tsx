// Texts that come from outside the page (the back end, the core, the computer) are drawn
// apart from the page's own: each is isolated for bidirectional text, so a right-to-left
// title never reorders the separators and dates around it, and each may break anywhere,
// so an address or a long unbroken value wraps inside its box instead of widening it.
import { Fragment, type ReactNode } from 'react';
import { textOf } from './read';

/**
 * An outside value as drawn: texts as they are and finite numbers in digits, each in its own
 * isolated run; null for anything else and for an empty text, so that no separator is left
 * beside it. `line` keeps it on one line, cut with an ellipsis when too long (the whole value
 * stays in the document, for assistive technology, and in its tooltip).
 */
export function outside(value: unknown, options: { line?: boolean } = {}): ReactNode {
  const text = textOf(value);
  if (text.trim() === '') return null;
  return options.line ? (
    <bdi className="outside-text outside-line" title={text}>
      {text}
    </bdi>
  ) : (
    <bdi className="outside-text">{text}</bdi>
  );
}

/** The parts that are shown, joined by " · "; a missing part leaves no separator behind. */
export function Separated({ parts }: { parts: ReactNode[] }) {
  const shown = parts.filter((part) => part !== null && part !== undefined && part !== false && part !== '');
  return (
    <>
      {shown.map((part, index) => (
        <Fragment key={index}>
          {index > 0 ? ' · ' : null}
          {part}
        </Fragment>
      ))}
    </>
  );
}

