import { useEffect, useRef } from 'react';

/**
 * Keeps the keyboard focus where the user acted. A button is disabled while its action runs,
 * and a disabled button loses the focus to the page; once the action ends (`busy` turns
 * false) the focus goes back to the control the user acted on, when it is still there and
 * the focus has not moved elsewhere meanwhile. Returns the function that records that control.
 * A hook: call it from a view's body only.
 */
export function useKeepFocus(busy: boolean): (control: HTMLElement | null) => void {
  const acted = useRef<HTMLElement | null>(null);
  const wasBusy = useRef(busy);

  useEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    const control = acted.current;
    if (!ended || !control || !control.isConnected) return;
    const active = document.activeElement;
    const lost = active === null || active === document.body || active === control.closest('dialog');
    if (lost || active === control) control.focus();
  }, [busy]);

  return (control) => {
    acted.current = control;
  };
}
