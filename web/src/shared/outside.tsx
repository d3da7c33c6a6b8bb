// Texts that come from outside the page (the back end, the core, the computer) are drawn
// apart from the page's own: each is isolated for bidirectional text, so a right-to-left
// title never reorders the separators and dates around it, and each may break anywhere,
// so an address or a long unbroken value wraps inside its box instead of widening it.
import { Fragment, type ReactNode } from 'react';
import { textOf } from './read';

/**
 * The longest outside text drawn whole, in characters. Far beyond any name, title or message
 * the back end or the computer sends; a longer text (10,000 characters without a space) would
 * cost seconds of layout at every drawing, so only its start is drawn.
 */
export const LONGEST_DRAWN = 400;

/**
 * An outside value as drawn: texts as they are and finite numbers in digits, each in its own
 * isolated run; null for anything else and for an empty text, so that no separator is left
 * beside it. `line` keeps it on one line, cut with an ellipsis when too long (the whole value
 * stays in the document, for assistive technology, and in its tooltip). A text longer than
 * `LONGEST_DRAWN` is drawn cut there, with an ellipsis; the whole text stays in its tooltip and,
 * unseen and laid out on one line, for assistive technology.
 */
export function outside(value: unknown, options: { line?: boolean } = {}): ReactNode {
  const text = textOf(value);
  if (text.trim() === '') return null;
  const className = options.line ? 'outside-text outside-line' : 'outside-text';
  const characters = text.length > LONGEST_DRAWN ? Array.from(text) : null;
  if (!characters || characters.length <= LONGEST_DRAWN)
    return options.line ? (
      <bdi className={className} title={text}>
        {text}
      </bdi>
    ) : (
      <bdi className={className}>{text}</bdi>
    );
  return (
    <bdi className={`${className} outside-cut`} title={text}>
      <span aria-hidden="true">{`${characters.slice(0, LONGEST_DRAWN).join('')}…`}</span>
      <span className="outside-whole">{text}</span>
    </bdi>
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

