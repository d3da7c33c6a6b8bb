import { useEffect, useRef, type KeyboardEvent, type SyntheticEvent } from 'react';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  text: string;
  busy: boolean;
  onClose(): void;
  onConfirm(): void;
}

/**
 * A modal question before stopping something. Escape never closes it by itself: it
 * asks to close, which is refused while the action runs.
 */
export function ConfirmDialog({ open, title, text, busy, onClose, onConfirm }: ConfirmDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const keep = useRef<HTMLButtonElement>(null);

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

  const onKeyDown = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    if (!busy) onClose();
  };
  // The browser's own cancel (Escape) would close the dialog behind the page's back.
  const onCancel = (event: SyntheticEvent<HTMLDialogElement>) => event.preventDefault();

  return (
    <dialog ref={dialog} className="confirm-dialog" aria-labelledby="stop-title" onKeyDown={onKeyDown} onCancel={onCancel}>
      <h2 id="stop-title">{title}</h2>
      <p>{text}</p>
      <div className="actions">
        <button ref={keep} type="button" className="button secondary" disabled={busy} onClick={onClose}>
          Continuer l’assistance
        </button>
        <button type="button" className="button danger" disabled={busy} onClick={onConfirm}>
          {busy ? 'Arrêt…' : 'Arrêter'}
        </button>
      </div>
    </dialog>
  );
}
