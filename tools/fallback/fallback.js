// Stand-in page of a build made without web/dist: shows the build information.
const ipc = window.__kadrelIpc;
if (ipc) {
  ipc.invoke('kadrel_build_info').then(
    (info) => {
      document.getElementById('state').textContent =
        `Version ${info.appVersion} (${info.environment}) — ${info.serverOrigin}`;
    },
    (error) => {
      document.getElementById('state').textContent = String(error);
    },
  );
}
