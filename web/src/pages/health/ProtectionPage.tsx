import { PageHeading } from '../../shell/common';

export function ProtectionPage() {
  return (
    <>
      <PageHeading
        title="La sécurité, en toute clarté."
        intro="Tuvik Kadrel n’a pas encore vérifié Microsoft Defender. Cet écran ne confirme aucun état antivirus. Vous pouvez consulter la sécurité Windows depuis les paramètres de votre ordinateur."
      />
      <section className="kadrel-panel">
        <span className="kadrel-status">État non vérifié</span>
      </section>
    </>
  );
}
