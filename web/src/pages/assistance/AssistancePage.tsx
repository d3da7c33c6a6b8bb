import { useEffect, useState, type FormEvent } from 'react';
import { ChevronRight } from 'lucide-react';
import { SignInPrompt } from '../../shell/common';
import { SectionBoundary } from '../../shell/SectionBoundary';
import type { ShellView } from '../../shell/view';
import { accountBridge, agentBridge } from '../../shared/bridge';
import { isObject, objectsOf, textOf } from '../../shared/read';
import type { AccountProfile, ProfileEquipment, SupportCategory, SupportRequest } from '../../shared/records';
import { errorText } from '../../shared/text';
import { outside } from '../../shared/outside';
import { useLiveFlag } from '../../shared/usePolling';
import { RemoteSessionView } from '../../remote/RemoteSessionView';
import { TechnicianConsole } from '../../remote/TechnicianConsole';
import { unbroken } from '../../shared/unbroken';

export const SUPPORT_CATEGORIES: ReadonlyArray<[SupportCategory, string]> = [
  ['ordinateur', 'Ordinateur'],
  ['internet', 'Internet'],
  ['imprimante', 'Imprimante'],
  ['email', 'E-mail'],
  ['smartphone', 'Smartphone'],
  ['logiciel', 'Logiciel'],
  ['securite', 'Sécurité'],
  ['sauvegarde', 'Sauvegarde'],
  ['autre', 'Autre'],
];

export const SUPPORT_SENT =
  'Votre demande est envoyée. Tuvik vous recontactera. Aucune session à distance n’a été démarrée.';

function equipmentOf(profile: AccountProfile): ProfileEquipment[] {
  return objectsOf<ProfileEquipment>(profile.equipment);
}

function roleOf(profile: AccountProfile): string | null {
  return isObject(profile.organization) && typeof profile.organization.membershipRole === 'string'
    ? profile.organization.membershipRole
    : null;
}

export function SupportRequestForm({ profile }: { profile: AccountProfile }) {
  const [category, setCategory] = useState<SupportCategory>('ordinateur');
  const [equipmentId, setEquipmentId] = useState('');
  const [message, setMessage] = useState('');
  const [proposal, setProposal] = useState(false);
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const isLive = useLiveFlag();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (sending) return;
    // The form's own validation normally stops these; the bounds are checked again here.
    if (message.length < 5 || message.length > 3000) return;
    setStatus(null);
    setSending(true);
    // Without a chosen equipment the key is left out altogether.
    const request: SupportRequest =
      equipmentId !== ''
        ? { category, message, equipmentId, remoteProposal: proposal }
        : { category, message, remoteProposal: proposal };
    try {
      await accountBridge.api('support', request);
      if (!isLive()) return;
      setMessage('');
      setStatus(SUPPORT_SENT);
    } catch (reason) {
      if (isLive()) setStatus(errorText(reason));
    } finally {
      if (isLive()) setSending(false);
    }
  };

  return (
    <form className="kadrel-panel kadrel-form" onSubmit={(e) => void submit(e)}>
      <label>
        Votre besoin
        <select value={category} onChange={(e) => setCategory(e.target.value as SupportCategory)}>
          {SUPPORT_CATEGORIES.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label>
        Équipement concerné
        <select value={equipmentId} onChange={(e) => setEquipmentId(e.target.value)}>
          <option value="">Je ne sais pas / autre équipement</option>
          {equipmentOf(profile).map((eq, i) => (
            <option key={`${textOf(eq.id)}-${i}`} value={textOf(eq.id)}>
              {textOf(eq.name)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {unbroken('Que se passe-t-il ?')}
        <textarea
          rows={4}
          required
          minLength={5}
          maxLength={3000}
          value={message}
          placeholder="Dites-nous simplement ce qui vous pose problème."
          onChange={(e) => setMessage(e.target.value)}
        />
      </label>
      <label className="kadrel-checkbox">
        <input type="checkbox" checked={proposal} onChange={(e) => setProposal(e.target.checked)} />
        <span>Tuvik peut me proposer une assistance à distance. Je donnerai mon accord avant toute connexion.</span>
      </label>
      <button type="submit" className="kadrel-primary" disabled={sending}>
        {sending ? 'Envoi en cours…' : 'Demander une assistance'}
        <ChevronRight size={18} aria-hidden="true" />
      </button>
      <p role="status">{outside(status)}</p>
    </form>
  );
}

export function AssociationPanel({ profile }: { profile: AccountProfile }) {
  const [associated, setAssociated] = useState<boolean | null>(null);
  const [chosen, setChosen] = useState('');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const isLive = useLiveFlag();

  useEffect(() => {
    let live = true;
    agentBridge.enrollment().then(
      (reply) => {
        if (live) setAssociated(reply !== null && reply !== undefined);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (associated !== false) return null;
  const role = roleOf(profile);
  const mayAssociate = role === 'OWNER' || role === 'ADMIN';

  const associate = async () => {
    if (running) return;
    setError(null);
    setRunning(true);
    try {
      await accountBridge.associate(chosen);
      if (!isLive()) return;
      setAssociated(true);
      await accountBridge.refresh();
    } catch (reason) {
      if (isLive()) setError(errorText(reason));
    } finally {
      if (isLive()) setRunning(false);
    }
  };

  return (
    <section className="kadrel-panel">
      <h2>Relier cet ordinateur à Mon Tuvik</h2>
      <p>
        Choisissez l’équipement qui correspond à ce PC. Cette association ne permet aucun accès à distance sans votre
        accord.
      </p>
      {mayAssociate ? (
        <>
          <label className="kadrel-association-label">
            Équipement
            <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
              <option value="">Choisir dans Mon Tuvik</option>
              {equipmentOf(profile).map((eq, i) => (
                <option key={`${textOf(eq.id)}-${i}`} value={textOf(eq.id)}>
                  {textOf(eq.name)}
                </option>
              ))}
            </select>
          </label>
          <div>
            <button
              type="button"
              className="kadrel-secondary"
              disabled={chosen === '' || running}
              onClick={() => void associate()}
            >
              {running ? 'Association en cours…' : 'Autoriser l’association de ce PC'}
            </button>
          </div>
        </>
      ) : (
        <p>Le responsable de votre espace doit autoriser cet ordinateur depuis son compte.</p>
      )}
      {error ? (
        <p role="alert" className="kadrel-role-alert">
          {outside(error)}
        </p>
      ) : null}
    </section>
  );
}

export function AssistancePage({ view }: { view: ShellView }) {
  const { profile } = view;
  const deviceCount = profile ? objectsOf(profile.devices).length : 0;
  const technician = profile && isObject(profile.technician) && profile.technician.available === true;
  return (
    <>
      <div className="kadrel-heading">
        <span className="kadrel-eyebrow">ON EST LÀ POUR VOUS</span>
        <h1>{unbroken('Besoin d’aide ?')}</h1>
        <p>Décrivez votre besoin. L’équipe Tuvik vous recontactera.</p>
      </div>
      <SectionBoundary>{profile ? <SupportRequestForm profile={profile} /> : <SignInPrompt />}</SectionBoundary>
      {profile ? (
        <SectionBoundary>
          <AssociationPanel profile={profile} />
        </SectionBoundary>
      ) : null}
      <section className="kadrel-panel kadrel-remote">
        <h2>Votre assistance à distance</h2>
        <p>
          Le partage d’écran nécessite votre accord. Le moteur de transmission et les modes Guide et Contrôle restent
          en préparation.
        </p>
        <SectionBoundary>
          <RemoteSessionView key={deviceCount} embedded />
        </SectionBoundary>
      </section>
      {technician ? (
        <details className="kadrel-panel">
          <summary>Console technicien Tuvik</summary>
          <SectionBoundary>
            <TechnicianConsole />
          </SectionBoundary>
        </details>
      ) : null}
    </>
  );
}
