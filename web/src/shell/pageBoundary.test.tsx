// A page that fails to draw is replaced by its own French sentence; the navigation,
// the banners and the other pages keep working.
import { describe, expect, it, vi } from 'vitest';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MainShell } from './MainShell';
import { SECTION_FAILED } from './SectionBoundary';
import { createFakeCore } from '../dev/fakeCore';

vi.mock('../pages/health/ProtectionPage', () => ({
  ProtectionPage: () => {
    throw new Error('drawing fault');
  },
}));

describe('page boundary', () => {
  it('a failing page leaves the shell usable and the next page drawn', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    window.__kadrelIpc = createFakeCore('connected').ipc;
    render(<MainShell />);
    const nav = within(screen.getByRole('navigation'));
    await userEvent.click(nav.getByRole('button', { name: 'Protection' }));
    expect(screen.getByRole('alert')).toHaveTextContent(SECTION_FAILED);
    expect(await screen.findByText('Tuvik ID connecté')).toBeInTheDocument();
    await userEvent.click(nav.getByRole('button', { name: 'Stockage' }));
    expect(screen.getByRole('heading', { level: 1 })).toHaveTextContent('Votre stockage, en clair.');
    expect(screen.queryByText(SECTION_FAILED)).not.toBeInTheDocument();
    quiet.mockRestore();
  });
});
