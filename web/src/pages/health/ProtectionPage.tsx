import { PageHeading } from '../../shell/common';
import { namingSystem, useSystemName } from '../../shared/systemName';

export function ProtectionPage() {
  const system = useSystemName();
  return (
    <>
      <PageHeading
        title="La sécurité, en toute clarté."
        intro={namingSystem(
          'Tuvik Kadrel n’a pas encore vérifié Microsoft Defender. Cet écran ne confirme aucun état antivirus. Vous pouvez consulter la sécurité Windows depuis les paramètres de votre ordinateur.',
          system,
        )}
      />
      <section className="kadrel-panel">
        <span className="kadrel-status">État non vérifié</span>
      </section>
    </>
  );
}
