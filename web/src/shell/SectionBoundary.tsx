import { Component, Fragment, type ReactNode } from 'react';

export const SECTION_FAILED = 'Cette section n’a pas pu s’afficher.';

interface State {
  failed: boolean;
  attempt: number;
}

/**
 * Keeps a drawing fault inside one section of the window: the section shows a French
 * sentence and a button to draw it again, and everything around it keeps working.
 */
export class SectionBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  private retry = () => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }));

  render(): ReactNode {
    if (this.state.failed) {
      return (
        <section className="kadrel-panel kadrel-section-failed" role="alert">
          <p>{SECTION_FAILED}</p>
          <button type="button" className="kadrel-secondary" onClick={this.retry}>
            Réessayer
          </button>
        </section>
      );
    }
    // A new key on retry draws the section afresh, with new state of its own.
    return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
  }
}
