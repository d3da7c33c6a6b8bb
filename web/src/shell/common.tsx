import { useId, type ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';
import { ChevronRight, Lock } from 'lucide-react';
import { openPortalLink } from '../shared/bridge';

export function PageHeading({ title, intro, eyebrow }: { title: string; intro: ReactNode; eyebrow?: string }) {
  return (
    <div className="kadrel-heading">
      {eyebrow ? <span className="kadrel-eyebrow">{eyebrow}</span> : null}
      <h1>{title}</h1>
      <p>{intro}</p>
    </div>
  );
}

export function SignInPrompt() {
  return (
    <section className="kadrel-panel">
      <Lock size={22} aria-hidden="true" />
      <h2>Connectez-vous avec votre Tuvik ID</h2>
      <p>Retrouvez vos services depuis Accueil ou Mon compte.</p>
    </section>
  );
}

/**
 * A home card. The card's title is a heading holding the card's one button; the button
 * stretches over the whole card, so a click anywhere on it opens the page while
 * assistive technology meets a plain heading and a named button.
 */
export function ShortcutCard(props: { icon: LucideIcon; title: string; text: ReactNode; value: ReactNode; onOpen(): void }) {
  const Icon = props.icon;
  const id = useId();
  return (
    <article className="kadrel-card">
      <span className="kadrel-card-icon">
        <Icon size={22} aria-hidden="true" />
      </span>
      <h3>
        <button type="button" className="kadrel-card-link" aria-describedby={`${id}-text ${id}-value`} onClick={props.onOpen}>
          {props.title}
        </button>
      </h3>
      <p id={`${id}-text`}>{props.text}</p>
      <span className="kadrel-card-value">
        <span id={`${id}-value`}>{props.value}</span>
        <ChevronRight size={17} aria-hidden="true" />
      </span>
    </article>
  );
}

/** "Prendre rendez-vous ↗": opens the appointment page of the portal; a failure is ignored. */
export function AppointmentButton() {
  return (
    <button
      type="button"
      className="kadrel-text-button"
      onClick={() => void openPortalLink('/mon-tuvik/rendez-vous').catch(() => undefined)}
    >
      Prendre rendez-vous ↗
    </button>
  );
}
