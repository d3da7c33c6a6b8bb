import { useEffect, useState } from 'react';
import { OutwardArrow } from '../../shell/icons';
import { PageHeading, SignInPrompt } from '../../shell/common';
import type { ShellView } from '../../shell/view';
import { accountBridge, openPortalLink } from '../../shared/bridge';
import { isObject, nonEmpty, objectsOf, textOf } from '../../shared/read';
import type { AcademyLesson, AcademyModule, AcademyProgram, ArtWork } from '../../shared/records';
import { PUBLIC_SITE_NAME } from '../../shared/settings';
import { errorText } from '../../shared/text';
import { outside } from '../../shared/outside';
import { isActiveService, profileServices, serviceDisplayName } from './services';

export function AccountPage({ view }: { view: ShellView }) {
  const { account, profile } = view;
  const auth = account.auth;
  const user = profile && isObject(profile.user) ? profile.user : null;
  const organization = profile && isObject(profile.organization) ? nonEmpty(profile.organization.name) : null;
  return (
    <>
      <PageHeading
        title="Votre Tuvik ID"
        intro={`Le même compte, sur ${PUBLIC_SITE_NAME} et sur votre ordinateur.`}
      />
      <section className="kadrel-panel">
        {profile ? (
          <>
            {outside(user?.name) ? <h2>{outside(user?.name)}</h2> : null}
            {outside(user?.email) ? <p>{outside(user?.email)}</p> : null}
            <p>{outside(organization) ?? 'Aucun espace client actif'}</p>
          </>
        ) : null}
        <div className="kadrel-actions">
          {auth.signedIn ? (
            <button
              type="button"
              className="kadrel-secondary"
              disabled={account.busy}
              onClick={() => void account.logout()}
            >
              Se déconnecter de Tuvik Kadrel
            </button>
          ) : (
            <button
              type="button"
              className="kadrel-primary"
              disabled={!account.native || account.busy || auth.pending}
              onClick={() => void account.login()}
            >
              Se connecter avec Tuvik ID
            </button>
          )}
        </div>
        {auth.pending ? (
          <p role="status">
            Terminez la connexion dans la fenêtre Connexion Tuvik ou{' '}
            <button type="button" className="kadrel-text-button kadrel-inline-button" onClick={() => void account.logout()}>
              annulez la demande
            </button>
            .
          </p>
        ) : null}
      </section>
    </>
  );
}

export function ServicesPage({ view }: { view: ShellView }) {
  const { profile } = view;
  const { services, entitlements } = profile ? profileServices(profile) : { services: [], entitlements: [] };
  return (
    <>
      <PageHeading title="Vos services Tuvik" intro="Les droits et abonnements viennent de votre espace Tuvik." />
      {!profile ? (
        <SignInPrompt />
      ) : (
        <section className="kadrel-panel">
          {services.length === 0 ? (
            <p>Aucun service supplémentaire configuré.</p>
          ) : (
            <div>
              {services.map((service, index) => (
                <div className="kadrel-list-row" key={`${textOf(service.id)}-${index}`}>
                  <strong>{serviceDisplayName(service.module)}</strong>
                  <span className="kadrel-list-row-end">
                    {isActiveService(service, entitlements) ? 'Actif' : 'À vérifier dans Mon Tuvik'}
                  </span>
                </div>
              ))}
            </div>
          )}
          <div>
            <button
              type="button"
              className="kadrel-primary"
              onClick={() => void openPortalLink('/mon-tuvik/services').catch(view.portalFailed)}
            >
              Gérer mes services <OutwardArrow size={16} aria-hidden="true" />
            </button>
          </div>
        </section>
      )}
    </>
  );
}

type Loaded<T> = { done: boolean; reply: T | null; error: string | null };
const NOT_LOADED = { done: false, reply: null, error: null };

/** Fetches one `kadrel_api` resource while the page is shown with a profile. */
function useResource<T>(resource: 'academy' | 'art', hasProfile: boolean): [Loaded<T>, (error: string) => void] {
  const [loaded, setLoaded] = useState<Loaded<T>>(NOT_LOADED);
  useEffect(() => {
    if (!hasProfile) return undefined;
    let live = true;
    accountBridge.api<T>(resource).then(
      (reply) => {
        if (live) setLoaded((l) => ({ ...l, done: true, reply }));
      },
      (reason) => {
        if (live) setLoaded((l) => ({ ...l, done: true, error: errorText(reason) }));
      },
    );
    return () => {
      live = false;
      setLoaded(NOT_LOADED);
    };
  }, [resource, hasProfile]);
  return [loaded, (error) => setLoaded((l) => ({ ...l, error }))];
}

export const LESSON_FAILED = 'La leçon n’a pas pu être ouverte.';
export const ART_FAILED = 'Tuvik Art n’a pas pu être ouvert.';

export function AcademyPage({ hasProfile }: { hasProfile: boolean }) {
  const [{ done, reply, error }, setError] = useResource<unknown>('academy', hasProfile);
  // Lists missing from the reply read as empty.
  const programs = isObject(reply) ? objectsOf<AcademyProgram>(reply.programs) : [];
  return (
    <>
      <PageHeading
        title="Apprendre, à votre rythme."
        intro="Vos parcours et modules Tuvik Academy, accessibles avec votre compte."
      />
      {!hasProfile ? (
        <SignInPrompt />
      ) : (
        <section className="kadrel-panel">
          {error ? (
            <p role="alert" className="kadrel-role-alert">
              {outside(error)}
            </p>
          ) : !done ? (
            <p>Chargement de vos parcours…</p>
          ) : programs.length === 0 ? (
            <p>Aucun parcours accessible pour cet espace.</p>
          ) : (
            programs.map((program, p) => (
              <div className="kadrel-program" key={`${textOf(program.id)}-${p}`}>
                {outside(program.title) ? <h2>{outside(program.title)}</h2> : null}
                {outside(program.description) ? <p>{outside(program.description)}</p> : null}
                {objectsOf<AcademyModule>(program.modules).map((module, m) => (
                  <div key={`${textOf(module.id)}-${m}`}>
                    {outside(module.title) ? <h3>{outside(module.title)}</h3> : null}
                    {objectsOf<AcademyLesson>(module.lessons).map((lesson, l) => (
                      <button
                        type="button"
                        className="kadrel-list-row"
                        key={`${textOf(lesson.id)}-${l}`}
                        onClick={() =>
                          void openPortalLink(`/mon-tuvik/academy/lecons/${textOf(lesson.id)}`).catch(() =>
                            setError(LESSON_FAILED),
                          )
                        }
                      >
                        <span>{outside(lesson.title)}</span>
                        <OutwardArrow size={16} aria-hidden="true" />
                      </button>
                    ))}
                  </div>
                ))}
              </div>
            ))
          )}
        </section>
      )}
    </>
  );
}

function workYear(year: unknown): string {
  if (year === 0 || year === '' || year === null || year === undefined) return '';
  return textOf(year);
}

export function ArtPage({ hasProfile }: { hasProfile: boolean }) {
  const [{ done, reply, error }, setError] = useResource<unknown>('art', hasProfile);
  const configured = isObject(reply) && reply.configured === true;
  const works = isObject(reply) ? objectsOf<ArtWork>(reply.works) : [];
  return (
    <>
      <PageHeading title="Votre atelier, avec vous." intro="Retrouvez vos œuvres et vos dossiers dans Tuvik Art." />
      {!hasProfile ? (
        <SignInPrompt />
      ) : (
        <section className="kadrel-panel">
          {error ? (
            <p role="alert" className="kadrel-role-alert">
              {outside(error)}
            </p>
          ) : !done ? (
            <p>Chargement de votre atelier…</p>
          ) : !configured ? (
            <p>Tuvik Art n’est pas configuré pour cet espace.</p>
          ) : works.length === 0 ? (
            <p>Aucune œuvre enregistrée.</p>
          ) : (
            <div>
              {works.map((work, index) => (
                <div className="kadrel-list-row" key={`${textOf(work.id)}-${index}`}>
                  <strong>{outside(work.title)}</strong>
                  <span className="kadrel-list-row-end">
                    {outside(workYear(work.year), { line: true })} · {work.visibility === 'PRIVATE' ? 'Privée' : 'Partagée'}
                  </span>
                </div>
              ))}
            </div>
          )}
          <div>
            <button
              type="button"
              className="kadrel-secondary"
              onClick={() => void openPortalLink('/mon-tuvik/art').catch(() => setError(ART_FAILED))}
            >
              Ouvrir Tuvik Art <OutwardArrow size={16} aria-hidden="true" />
            </button>
          </div>
        </section>
      )}
    </>
  );
}
