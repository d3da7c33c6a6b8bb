import { useEffect, useRef, type KeyboardEvent, type ReactNode, type SyntheticEvent } from 'react';
import { useKeepFocus } from '../shared/useKeepFocus';
import { ActionButton } from './ActionButton';
import { unbroken } from '../shared/unbroken';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  text: string;
  busy: boolean;
  /** The failure of the confirmed action: shown here, where the user is, while the dialog stays open. */
  error?: ReactNode;
  onClose(): void;
  onConfirm(): void;
}

/**
 * A modal question before stopping something. Escape never closes it by itself: it
 * asks to close, which is refused while the action runs.
 */
export function ConfirmDialog({ open, title, text, busy, error = null, onClose, onConfirm }: ConfirmDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  const keepFocus = useKeepFocus(busy);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    if (open && !element.open) {
      if (typeof element.showModal === 'function') element.showModal();
      else element.setAttribute('open', '');
      keep.current?.focus();
    } else if (!open && element.open) {
      if (typeof element.close === 'function') element.close();
      else element.removeAttribute('open');
    }
  }, [open]);

  // Escape asks to close wherever the focus is. On a control of the dialog its key is taken
  // here, and the browser then sends no cancel; once Tab has left the last button the focus is
  // on the page behind, and Escape reaches the dialog as the browser's own cancel. Either way
  // the dialog closes only through `onClose`, and not while the action runs.
  const onKeyDown = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    if (!busy) onClose();
  };
  const onCancel = (event: SyntheticEvent<HTMLDialogElement>) => {
    event.preventDefault();
    if (!busy) onClose();
  };
  // A cancel that the browser does not let the page refuse closes the dialog all the same:
  // while the action runs it is shown again, so that its outcome is said where the user is.
  const onDialogClose = () => {
    const element = dialog.current;
    if (!open || !element || element.open) return;
    if (!busy) onClose();
    else if (typeof element.showModal === 'function') element.showModal();
  };

  return (
    <dialog
      ref={dialog}
      className="confirm-dialog"
      aria-labelledby="stop-title"
      onKeyDown={onKeyDown}
      onCancel={onCancel}
      onClose={onDialogClose}
    >
      <h2 id="stop-title">{unbroken(title)}</h2>
      <p>{text}</p>
      {/* Hidden while the action runs again, so that each failure is drawn, and announced, anew. */}
      {open && error && !busy ? (
        <p role="alert" className="confirm-error">
          {error}
        </p>
      ) : null}
      <div className="actions">
        <button ref={keep} type="button" className="button secondary" disabled={busy} onClick={onClose}>
          Continuer l’assistance
        </button>
        <ActionButton className="button danger" pending={busy} keep={keepFocus} onAct={onConfirm}>
          {busy ? 'Arrêt…' : 'Arrêter'}
        </ActionButton>
      </div>
    </dialog>
  );
}
