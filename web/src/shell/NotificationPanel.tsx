import type { Notice } from '../shared/records';
import { formatDate } from '../shared/format';
import { textOf } from '../shared/read';

export function NotificationPanel(props: { notices: Notice[]; onOpen(id: string): void; onClose(): void }) {
  return (
    <section className="kadrel-panel health-notices" aria-label="Centre de notifications">
      <div className="kadrel-panel-head">
        <h2>Notifications Tuvik</h2>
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
              <span className={notice.read === false ? 'unread' : undefined}>{textOf(notice.title)}</span>
              {textOf(notice.message) !== '' ? <small>{textOf(notice.message)}</small> : null}
            </span>
            <span className="kadrel-list-row-end">{formatDate(notice.createdAtMs)} →</span>
          </button>
        ))
      )}
    </section>
  );
}
