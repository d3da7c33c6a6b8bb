import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// `findBy…` and `waitFor` end as soon as the page shows what they wait for (they watch the
// document's changes); their bound only says when to give up. The default of one second is
// too tight for a machine busy with other builds, so the bound is the test's own, less a margin.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  delete window.__kadrelIpc;
  window.sessionStorage.clear();
});
