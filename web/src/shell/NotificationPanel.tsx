import type { Notice } from '../shared/records';
import { formatDate } from '../shared/format';
import { textOf } from '../shared/read';
import { outside } from '../shared/outside';

/** The element id of the panel, for the top-bar button that opens it. */
export const NOTIFICATION_PANEL_ID = 'kadrel-notifications';

export function NotificationPanel(props: {
  notices: Notice[];
  /** True when the panel is the whole view ("Notifications"): its heading is then the view's title. */
  alone?: boolean;
  onOpen(id: string): void;
  onClose(): void;
}) {
  const Heading = props.alone ? 'h1' : 'h2';
  return (
    <section id={NOTIFICATION_PANEL_ID} className="kadrel-panel health-notices" aria-label="Centre de notifications">
      <div className="kadrel-panel-head">
        <Heading>Notifications Tuvik</Heading>
        <button type="button" className="kadrel-text-button" onClick={props.onClose}>
          Fermer
        </button>
      </div>
      {props.notices.length === 0 ? (
        <p>Aucune notification pour le moment.</p>
      ) : (
        props.notices.map((notice) => (
          <button
            type="button"
            key={notice.id}
            className="kadrel-list-row"
            onClick={() => props.onOpen(textOf(notice.id))}
          >
            <span>
              {notice.read === false ? (
                // Unread is said in words and shown by a dot, not by the bold type alone.
                <span className="unread">
                  <span className="kadrel-unread-mark" aria-hidden="true" />
                  <span className="kadrel-visually-hidden">Non lue :</span> {outside(notice.title)}
                </span>
              ) : (
                <span>{outside(notice.title)}</span>
              )}
              {textOf(notice.message) !== '' ? <small>{outside(notice.message)}</small> : null}
            </span>
            <span className="kadrel-list-row-end">
              {formatDate(notice.createdAtMs) ? `${formatDate(notice.createdAtMs)} →` : '→'}
            </span>
          </button>
        ))
      )}
    </section>
  );
}
