import type { ReactNode } from 'react';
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

export function ShortcutCard(props: { icon: LucideIcon; title: string; text: string; value: string; onOpen(): void }) {
  const Icon = props.icon;
  return (
    <button type="button" className="kadrel-card" onClick={props.onOpen}>
      <span className="kadrel-card-icon">
        <Icon size={22} aria-hidden="true" />
      </span>
      <h3>{props.title}</h3>
      <p>{props.text}</p>
      <span className="kadrel-card-value">
        <span>{props.value}</span>
        <ChevronRight size={17} aria-hidden="true" />
      </span>
    </button>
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
