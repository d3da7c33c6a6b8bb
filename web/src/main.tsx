import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { PageRoot, markDocument } from './PageRoot';
import './styles/base.css';
import './styles/shell.css';
import './styles/overlay.css';

async function start(): Promise<void> {
  // The development server runs the page against an in-memory core; a release build
  // drops this branch entirely.
  if (import.meta.env.DEV) {
    const { installFakeCore } = await import('./dev/fakeCore');
    installFakeCore(window, new URLSearchParams(window.location.search).get('scenario'));
  }
  const overlay = markDocument(window.location.search);
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <PageRoot overlay={overlay} />
    </StrictMode>,
  );
}

void start();
