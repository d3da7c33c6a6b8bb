// The session view of a remote-assistance session, embedded in the Assistance page.
// It is completed by the session-view work; until then it states that nothing runs.
export function RemoteSessionView(_props: { embedded?: boolean }) {
  return <p>Aucune assistance à distance en cours.</p>;
}
