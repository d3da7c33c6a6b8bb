import { useCallback, useEffect, useState } from 'react';
import { Monitor, WifiOff } from 'lucide-react';
import { OutwardArrow } from './icons';
import { isInsideApp, openPortalLink } from '../shared/bridge';
import { objectsOf } from '../shared/read';
import type { ProfileDevice, ProfileEquipment } from '../shared/records';
import { outside } from '../shared/outside';
import { firstNonEmpty } from '../shared/text';
import { useAccountModel, useHealthModel } from './models';
import { NAV_PAGES, isCurrentPage, type CurrentPage } from './pages';
import { NOTIFICATION_PANEL_ID, NotificationPanel } from './NotificationPanel';
import { SectionBoundary } from './SectionBoundary';
import type { ShellView } from './view';
import { AssistanceBanner } from '../pages/assistance/AssistanceBanner';
import { HomePage } from '../pages/health/HomePage';
import { ComputerPage } from '../pages/health/ComputerPage';
import { BackupPage } from '../pages/health/BackupPage';
import { ProtectionPage } from '../pages/health/ProtectionPage';
import { AssistancePage } from '../pages/assistance/AssistancePage';
import { AcademyPage, ArtPage, AccountPage, ServicesPage } from '../pages/account/AccountPages';
import { SettingsPage } from '../pages/settings/SettingsPage';
import { unbroken } from '../shared/unbroken';

export const PORTAL_FAILED = 'Mon Tuvik n’a pas pu être ouvert.';

/**
 * The current page, kept for the window's session: when the application loads the page again
 * in the same window (its web process ended), the user finds the page the window showed.
 */
export const CURRENT_PAGE_KEY = 'kadrel:current-page';

function keptPage(): CurrentPage {
  if (!isInsideApp()) return 'Accueil';
  try {
    const kept = window.sessionStorage.getItem(CURRENT_PAGE_KEY);
    if (isCurrentPage(kept)) return kept;
  } catch {
    // No storage: the start page.
  }
  return 'Accueil';
}

function keepPage(page: CurrentPage) {
  if (!isInsideApp()) return;
  try {
    window.sessionStorage.setItem(CURRENT_PAGE_KEY, page);
  } catch {
    // Not kept: a page loaded again starts at Accueil.
  }
}

function PageBody({ page, view }: { page: CurrentPage; view: ShellView }) {
  switch (page) {
    case 'Accueil':
      return <HomePage view={view} />;
    case 'Mon ordinateur':
      return <ComputerPage view={view} storage={false} />;
    case 'Stockage':
      return <ComputerPage view={view} storage />;
    case 'Sauvegardes':
      return <BackupPage view={view} />;
    case 'Protection':
      return <ProtectionPage />;
    case 'Assistance':
      return <AssistancePage view={view} />;
    case 'Academy':
      return <AcademyPage hasProfile={view.profile !== null} />;
    case 'Art':
      return <ArtPage hasProfile={view.profile !== null} />;
    case 'Services':
      return <ServicesPage view={view} />;
    case 'Mon compte':
      return <AccountPage view={view} />;
    case 'Paramètres':
      return <SettingsPage view={view} />;
    default:
      return null;
  }
}

export function MainShell() {
  const [page, setPageState] = useState<CurrentPage>(keptPage);
  const [panelOpen, setPanelOpen] = useState(false);
  const [portalError, setPortalError] = useState<string | null>(null);
  const setPage = useCallback((next: CurrentPage) => setPageState(next), []);
  const account = useAccountModel();
  const health = useHealthModel(setPage);
  useEffect(() => keepPage(page), [page]);

  const auth = account.auth;
  const profile = auth.connected ? auth.profile : null;
  const deviceId = health.state?.deviceId ?? null;
  const thisDevice =
    profile && deviceId ? (objectsOf<ProfileDevice>(profile.devices).find((d) => d.id === deviceId) ?? null) : null;
  const thisEquipment =
    profile && thisDevice
      ? (objectsOf<ProfileEquipment>(profile.equipment).find((e) => e.id === thisDevice.equipmentId) ?? null)
      : null;
  const portalFailed = useCallback(() => setPortalError(PORTAL_FAILED), []);
  const view: ShellView = { account, health, profile, thisDevice, thisEquipment, setPage, portalFailed };

  const unread = health.notices.filter((n) => n.read === false).length;
  const showPanel = panelOpen || page === 'Notifications';
  const errorBanner = firstNonEmpty(account.error, portalError, auth.error);
  const simulation = health.state?.simulation;

  const closePanel = () => {
    setPanelOpen(false);
    if (page === 'Notifications') setPage('Accueil');
  };
  const openNotice = (id: string) => {
    void health.open(id);
    setPanelOpen(false);
  };

  return (
    <div className="kadrel">
      <a
        className="kadrel-skip"
        href="#kadrel-main"
        onClick={(event) => {
          // Focus moves to the page without touching the address.
          event.preventDefault();
          document.getElementById('kadrel-main')?.focus();
        }}
      >
        Aller au contenu principal
      </a>
      <aside className="kadrel-nav">
        <a
          className="kadrel-brand"
          href="#"
          onClick={(event) => {
            event.preventDefault();
            setPage('Accueil');
          }}
        >
          <img src="/tuvik-kadrel-icon.png" width={42} height={42} alt="" />
          <span className="kadrel-brand-name">
            Tuvik <small>Kadrel</small>
          </span>
        </a>
        <nav aria-label="Navigation Tuvik Kadrel">
          {NAV_PAGES.map(({ page: name, icon: Icon }) => (
            <button
              type="button"
              key={name}
              className={page === name ? 'selected' : undefined}
              aria-current={page === name ? 'page' : undefined}
              onClick={() => setPage(name)}
            >
              <Icon size={19} aria-hidden="true" />
              {name}
            </button>
          ))}
        </nav>
        <div className="kadrel-nav-bottom">
          <span className={auth.connected ? 'kadrel-dot online' : 'kadrel-dot'} />
          {auth.connected ? 'Tuvik ID connecté' : auth.signedIn ? 'Connexion suspendue' : 'Connexion Tuvik ID requise'}
        </div>
      </aside>
      <div className="kadrel-body">
        <header className="kadrel-top">
          <span className="kadrel-tagline">VOTRE NUMÉRIQUE, EN TOUTE SIMPLICITÉ</span>
          <div className="kadrel-top-actions">
            <button
              type="button"
              className="kadrel-text-button"
              aria-expanded={showPanel}
              aria-controls={NOTIFICATION_PANEL_ID}
              onClick={() => setPanelOpen((open) => !open)}
            >
              {unread > 0 ? `Notifications · ${unread}` : 'Notifications'}
            </button>
            <button
              type="button"
              className="kadrel-text-button"
              onClick={() => void openPortalLink().catch(portalFailed)}
            >
              Mon Tuvik <OutwardArrow size={16} aria-hidden="true" />
            </button>
          </div>
        </header>
        <main className="kadrel-main" id="kadrel-main" tabIndex={-1}>
          <SectionBoundary>
            <AssistanceBanner />
          </SectionBoundary>
          {account.buildInfo?.environment === 'recette' ? (
            <div className="kadrel-alert" role="status">
              <span>
                <strong>Version de test / Recette</strong> · Backend et données isolés de la production.
              </span>
            </div>
          ) : null}
          {typeof simulation === 'string' && simulation !== '' ? (
            <div className="kadrel-alert" role="status">
              <span>
                {unbroken('Scénario de recette actif :')} {outside(simulation)}
                {unbroken('. Les mesures concernées sont simulées et expirent après 15 minutes au maximum.')}
              </span>
            </div>
          ) : null}
          {showPanel ? (
            <SectionBoundary>
              <NotificationPanel
                notices={health.notices}
                alone={page === 'Notifications'}
                onOpen={openNotice}
                onClose={closePanel}
              />
            </SectionBoundary>
          ) : null}
          {errorBanner ? (
            <div className="kadrel-alert" role="alert">
              <span>{outside(errorBanner)}</span>
            </div>
          ) : null}
          {!account.native ? (
            <div className="kadrel-alert kadrel-alert-icon">
              <Monitor size={18} aria-hidden="true" />
              <span>
                Aperçu web. La connexion et les informations de cet ordinateur nécessitent l’application Windows.
              </span>
            </div>
          ) : null}
          {auth.signedIn && !auth.connected ? (
            <div className="kadrel-alert kadrel-alert-icon">
              <WifiOff size={18} aria-hidden="true" />
              <span>Les services en ligne sont suspendus. Les informations locales restent disponibles.</span>
            </div>
          ) : null}
          <SectionBoundary key={page}>
            <PageBody page={page} view={view} />
          </SectionBoundary>
        </main>
        <footer className="kadrel-footer">
          Tuvik Kadrel<span className="kadrel-footer-more"> · Votre ordinateur. Votre compte. Votre choix.</span>
        </footer>
      </div>
    </div>
  );
}
