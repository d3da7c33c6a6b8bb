// French writes a space before "?", ";", ":" and "!", and between a number and its unit. The
// page's texts keep that space as an ordinary space; the layout keeps the two sides on one line
// (a span that does not wrap), so that a mark or a unit never starts a line on its own.
import { Fragment, type ReactNode } from 'react';

/** A number and the unit after it. */
const UNIT = String.raw`\d+(?:,\d+)? (?:Go|%|h|minutes?|heures?)(?=[\s.,;)]|$)`;
/** The space and the mark after a word. */
const MARK = String.raw` [?;:!](?=\s|$)`;
/** A word (or a number and its unit) and the mark after it, or a number and its unit. */
const KEPT = new RegExp(`((?:${UNIT}|\\S+)${MARK}|${UNIT})`);

/** Text kept on one line: "aide ?", "16 Go". */
export function NoBreak({ children }: { children: ReactNode }) {
  return <span className="no-break">{children}</span>;
}

/**
 * A text of the page as it is written, with each word and its mark, and each number and its
 * unit, kept on one line. A text without any is returned as it is. A text with some is one
 * element holding all its parts: a grid or flex parent (a form's label, a bar) then sees one
 * item, a line of words with its spaces as written, and not each part as an item of its own
 * (on a row of its own, or side by side with the parent's gap for a space).
 */
export function unbroken(text: string): ReactNode {
  const parts = text.split(KEPT);
  if (parts.length === 1) return text;
  return (
    <span>
      {parts.map((part, index) =>
        index % 2 === 1 ? <NoBreak key={index}>{part}</NoBreak> : part === '' ? null : <Fragment key={index}>{part}</Fragment>,
      )}
    </span>
  );
}
