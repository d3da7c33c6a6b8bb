// The technician console, shown to technician accounts in the Assistance page.
// It is completed by the console work.
export function TechnicianConsole() {
  return <p>La console technicien sera bientôt disponible.</p>;
}
