import type { ReactNode } from 'react';

/**
 * A button that runs one of the user's actions. While an action runs it is disabled; when its
 * own action is not available it stays focusable (aria-disabled), so that keyboard and
 * screen-reader users reach it and hear why it does nothing (`reason`, a hint shown elsewhere
 * with its element id). A click records the button for `keep` (see `useKeepFocus`) first.
 */
export function ActionButton(props: {
  className: string;
  pending: boolean;
  reason?: { id: string; text: string } | null;
  keep(control: HTMLElement): void;
  onAct(): void;
  children: ReactNode;
}) {
  const { reason = null } = props;
  return (
    <button
      type="button"
      className={props.className}
      disabled={props.pending}
      aria-disabled={reason ? true : undefined}
      aria-describedby={reason?.id}
      title={reason?.text}
      onClick={(event) => {
        if (reason) return;
        props.keep(event.currentTarget);
        props.onAct();
      }}
    >
      {props.children}
    </button>
  );
}
