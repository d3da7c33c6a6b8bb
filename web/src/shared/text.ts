// Text helpers shared by the views.

/** Shown when a refusal carries no readable sentence of its own. */
export const FALLBACK_FAILURE = 'Cette action n’a pas abouti.';

/**
 * The sentence to show for a rejected call: the core's own sentence (a string), the
 * message of an error raised by the page's wrappers, or a fixed French sentence when
 * the rejection carries neither, so that a user never sees "[object Object]".
 */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string' && reason.trim() !== '') return reason;
  if (reason instanceof Error && reason.message.trim() !== '') return reason.message;
  if (typeof reason === 'object' && reason !== null && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return FALLBACK_FAILURE;
}

/** The first word of a trimmed name, or the whole name when that word is empty. */
export function firstWord(name: string): string {
  const word = name.trim().split(/\s+/)[0] ?? '';
  return word === '' ? name : word;
}

/** The first of the texts that is set and not empty. */
export function firstNonEmpty(...texts: Array<string | null | undefined>): string | null {
  for (const text of texts) if (typeof text === 'string' && text !== '') return text;
  return null;
}
