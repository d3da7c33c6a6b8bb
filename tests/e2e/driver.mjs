// Drives the test-configured program as a user would, through WebKitGTK's WebDriver, against the
// scenario back end, with a tray host and a notification server on the session bus.
//   node driver.mjs <scenario> <program> <back end> <tray host> <notification server> <close window>
// Every process started here is ended here; every wait is bounded. Exit 77 means skipped.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Driver, Processes, eventually, freePort, patient, signIn as signInThroughPage, sleep } from './harness.mjs';

const [scenario, programPath, backendPath, trayHostPath, notifierPath, closeWindowPath] = process.argv.slice(2);
const BACKEND_PORT = 18443;
const IDENTIFIER = 'example.tuvik.kadrel.recette.e2e';
const work = fs.mkdtempSync(path.join(os.tmpdir(), `kadrel-e2e-${scenario}-`));
const home = path.join(work, 'home');
const dataDir = path.join(home, 'data', IDENTIFIER);
const autostartFile = path.join(home, 'config', 'autostart', `${IDENTIFIER}.desktop`);

// ---- Processes -------------------------------------------------------------------------------
function baseEnv() {
  fs.mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = {};
  for (const name of ['DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'PATH', 'LANG']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    NO_AT_BRIDGE: '1',
  });
}

const processes = new Processes(work);
const start = (name, argv, env = baseEnv()) => processes.start(name, argv, env);
const stop = (record) => processes.stop(record);
const cleanup = () => processes.stopAll();

// A WebDriver session on the program started with that inspector port.
const attach = (inspector, limitMs) => Driver.attach(processes, inspector, baseEnv(), limitMs);

// ---- The back end ------------------------------------------------------------------------------
const caFile = path.join(path.dirname(programPath), 'fake-backend-ca.pem');
// The test build's own release key pair, made when that build is configured.
const releaseKey = path.join(path.dirname(programPath), 'e2e-release.key');

async function startBackend(extra = []) {
  const backend = start('backend', [backendPath, '--port', String(BACKEND_PORT), '--ca-out', caFile, '--script', 'manual', ...extra]);
  await eventually('the back end ready', 10000, () => backend.output().includes('https://127.0.0.1'));
  return backend;
}

function backendCall(method, target) {
  return new Promise((resolve, reject) => {
    const request = https.request({ host: '127.0.0.1', port: BACKEND_PORT, path: target, method,
      ca: fs.readFileSync(caFile), timeout: 5000 }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body ? JSON.parse(body) : null));
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error('back end timed out')));
    request.end();
  });
}
const recorded = (apiPath) => backendCall('GET', `/e2e/requests?path=${apiPath}`);

// ---- Desktop helpers -------------------------------------------------------------------------
async function startDesktop() {
  const tray = start('tray-host', [trayHostPath]);
  const notifier = start('notifications', [notifierPath]);
  await eventually('the tray host ready', 10000, () => tray.output().includes('READY'));
  await eventually('the notification server ready', 10000, () => notifier.output().includes('READY'));
  return { tray, notifier };
}

function run(argv, limitMs = 10000) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { env: process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { out += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), patient(limitMs));
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, out }); });
  });
}

// Whether a top-level X window of that title is mapped.
async function windowViewable(title) {
  const { out } = await run(['xwininfo', '-root', '-tree']);
  const line = out.split('\n').find((l) => l.includes(`"${title}"`));
  if (!line) return false;
  const id = line.trim().split(/\s+/)[0];
  const info = await run(['xwininfo', '-id', id]);
  return info.out.includes('Map State: IsViewable');
}

// The tray item's menu over D-Bus, as a desktop's tray would use it: the item's service from
// the tray host, the menu path from the item, then an item of that label clicked.
async function trayMenuClick(tray, label) {
  const item = tray.output().split('\n').find((l) => l.startsWith('ITEM '))?.slice(5).trim();
  if (!item) throw new Error('no tray item registered');
  const slash = item.indexOf('/');
  const service = slash > 0 ? item.slice(0, slash) : item;
  const objectPath = slash > 0 ? item.slice(slash) : '/StatusNotifierItem';
  const menu = await run(['gdbus', 'call', '--session', '--dest', service, '--object-path', objectPath,
    '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu']);
  const menuPath = /objectpath '([^']+)'/.exec(menu.out)?.[1];
  if (!menuPath) throw new Error(`no tray menu: ${menu.out}`);
  const layout = await run(['gdbus', 'call', '--session', '--dest', service, '--object-path', menuPath,
    '--method', 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '@as []']);
  const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const id = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${escaped}'>`).exec(layout.out)?.[1];
  if (!id) throw new Error(`no tray item "${label}" in ${layout.out}`);
  await run(['gdbus', 'call', '--session', '--dest', service, '--object-path', menuPath,
    '--method', 'com.canonical.dbusmenu.Event', id, 'clicked', '<int32 0>', '0']);
}

// ---- The program and its WebDriver -----------------------------------------------------------
async function startProgram(args = [], program = programPath, extraEnv = {}) {
  const inspector = await freePort();
  const env = { ...baseEnv(), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, ...extraEnv };
  const app = start('program', [program, '--automation', ...args], env);
  return { app, inspector };
}

// ---- The page, as a user goes through it ---------------------------------------------------------
// Sign-in from the account page, with the back end's requests when it fails.
async function signIn(driver) {
  await signInThroughPage(driver, async () => {
    const seen = [];
    for (const route of ['/api/desktop/v1/compatibility', '/kadrel/connexion', '/api/desktop/v1/auth/token']) {
      seen.push(`${route}: ${(await recorded(route)).length}`);
    }
    return `requests: ${seen.join(', ')}`;
  });
}

// Association with the account's one equipment, from the assistance page.
async function associate(driver) {
  await driver.click(await driver.findText('nav button', 'Assistance'));
  await driver.choose('.kadrel-association-label select', 'eq-1');
  await driver.click(await driver.findText('button', 'Autoriser l’association de ce PC'));
  await eventually('the enrollment file', 30000, () => fs.existsSync(path.join(dataDir, 'agent-enrollment.json')))
    .catch(async (error) => { throw new Error(`${error.message}\npage: ${await driver.pageText()}`); });
}

// The notification panel, opened from the top bar unless it is open already.
async function openPanel(driver) {
  if ((await driver.pageText()).includes('Notifications Tuvik')) return;
  await driver.click(await driver.findText('.kadrel-top-actions button', 'Notifications'));
  await eventually('the notification panel', 10000, async () => (await driver.pageText()).includes('Notifications Tuvik'));
}

// What the X server shows of a window: viewable, input shape rectangles, drawn pixels.
async function probeWindow(title) {
  const probe = path.join(path.dirname(closeWindowPath), 'kadrel_e2e_window_probe');
  const { code, out } = await run([probe, title]);
  if (code !== 0) return null;
  const [, viewable, rects, drawn] = /VIEWABLE (\d) INPUT_RECTS (\d+) DRAWN (-?\d+)/.exec(out) ?? [];
  return viewable === undefined ? null : { viewable: viewable === '1', inputRects: Number(rects), drawn: Number(drawn), out };
}

// The program's display id of the first screen: "display-" and the SHA-256 of its description
// (name, position, size, scale), the screen as RandR reports it.
async function firstScreenId() {
  const { out } = await run(['xrandr', '--listmonitors']);
  const found = /^\s*0: \S+ (\d+)\/\d+x(\d+)\/\d+\+(-?\d+)\+(-?\d+)\s+(\S+)\s*$/m.exec(out);
  if (!found) throw new Error(`no screen in: ${out}`);
  const [, width, height, x, y, name] = found;
  const description = `Some("${name}"):${x}:${y}:${width}:${height}:1`;
  return `display-${crypto.createHash('sha256').update(description).digest('hex')}`;
}

const stage = () => backendCall('GET', '/e2e/stage');
const control = (route) => backendCall('POST', route);

// ---- Checks ------------------------------------------------------------------------------------
function check(condition, message) {
  if (!condition) throw new Error(message);
}
function mode(file) { return fs.statSync(file).mode & 0o777; }
const TITLE = 'Tuvik Kadrel — Version de test / Recette';

// ---- Scenarios -------------------------------------------------------------------------------
const scenarios = {
  // The default build, started with --automation, still refuses any WebDriver.
  async 'refuse-automation'() {
    await startDesktop();
    const { app, inspector } = await startProgram([], programPath);
    await eventually('the main window', 40000, () => windowViewable(TITLE));
    const port = await freePort();
    const driverProcess = start('webdriver', ['WebKitWebDriver', `--port=${port}`, `--target=127.0.0.1:${inspector}`]);
    const driver = new Driver(port, driverProcess, processes);
    await eventually('the WebDriver ready', 10000, async () => (await driver.call('GET', '/status')).value?.ready);
    // Refused either way: an error answer, or no answer at all within the limit.
    const answer = await driver.call('POST', '/session', { capabilities: { alwaysMatch: {} } }).catch(() => null);
    check(!answer?.value?.sessionId, `a session was created: ${JSON.stringify(answer)}`);
    check(app.code === null, 'the program ended');
  },

  // First start: the window shows the page, the tray item exists, the preferences file and the
  // launch-at-login entry are written.
  async 'first-start'() {
    await startBackend();
    const { tray } = await startDesktop();
    const { app, inspector } = await startProgram();
    const driver = await attach(inspector);
    await eventually('the main window viewable', 20000, () => windowViewable(TITLE));
    await eventually('the page drawn', 20000, async () => (await driver.pageText()).trim().length > 0);
    await eventually('the tray item', 20000, () => tray.output().includes('ITEM '));
    await eventually('the preferences file', 20000, () => fs.existsSync(path.join(dataDir, 'kadrel-preferences.json')));
    await eventually('the launch-at-login entry', 20000, () => fs.existsSync(autostartFile));
    const entry = fs.readFileSync(autostartFile, 'utf8');
    check(entry.includes('--background'), `the entry starts the program in the background:\n${entry}`);
    check(app.code === null, `the program ended: ${app.output()}`);
    await driver.close();
  },

  // Sign-in from the account page: the login window and the loopback redirect; the account
  // shows; after a restart the saved session is back.
  async 'sign-in'() {
    await startBackend();
    await startDesktop();
    let { app, inspector } = await startProgram();
    let driver = await attach(inspector);
    await signIn(driver);
    check((await recorded('/api/desktop/v1/auth/token')).length === 1, 'one token exchange');
    await driver.close();
    await stop(app);
    ({ app, inspector } = await startProgram());
    driver = await attach(inspector);
    await driver.click(await driver.findText('button', 'Mon compte'));
    await eventually('the account restored', 30000, async () => (await driver.pageText()).includes('Camille Test'));
    check((await recorded('/api/desktop/v1/auth/token')).length === 1, 'no second sign-in');
    await driver.close();
  },

  // Association with an equipment: the device key and the enrollment files exist, owner-only,
  // and the heartbeats that follow are signed with that key (the back end checks every one).
  async association() {
    await startBackend();
    await startDesktop();
    const { app, inspector } = await startProgram();
    const driver = await attach(inspector);
    await signIn(driver);
    await associate(driver);
    check(mode(dataDir) === 0o700, `data folder mode ${mode(dataDir).toString(8)}`);
    for (const file of ['agent-ed25519.dpapi', 'agent-enrollment.json', 'device-id']) {
      const full = path.join(dataDir, file);
      check(fs.existsSync(full), `${file} missing`);
      check(mode(full) === 0o600, `${file} mode ${mode(full).toString(8)}`);
    }
    const enrollment = JSON.parse(fs.readFileSync(path.join(dataDir, 'agent-enrollment.json'), 'utf8'));
    // The engine's idle period is a minute: the first heartbeat comes within it.
    const beats = await eventually('a heartbeat', 75000, async () => {
      const seen = await recorded('/api/agent/heartbeat');
      return seen.length ? seen : null;
    });
    const beat = beats[0];
    for (const header of ['x-agent-timestamp', 'x-agent-nonce', 'x-agent-signature']) {
      check(Object.keys(beat.headers).some((name) => name.toLowerCase() === header), `heartbeat without ${header}`);
    }
    check(JSON.parse(beat.body).deviceId === enrollment.deviceId, `heartbeat of another device: ${beat.body}`);
    const { rejections } = await stage();
    check(rejections.length === 0, `the back end refused: ${rejections.join('; ')}`);
    check(app.code === null, `the program ended: ${app.output()}`);
    await driver.close();
  },

  // A session asks for consent (a toast), the user accepts from the page, the session starts and
  // a guide frame is drawn in the click-through overlay; the local stop clears it, and the stop
  // still holds after a restart.
  async 'consent-and-guidance'() {
    await startBackend();
    const { notifier } = await startDesktop();
    await control('/e2e/session/open');
    let { app, inspector } = await startProgram();
    let driver = await attach(inspector);
    await signIn(driver);
    await associate(driver);
    await eventually('the consent toast', 75000,
      () => notifier.output().includes('Une intervention Tuvik nécessite votre accord.'));
    await driver.click(await driver.findText('button', 'Autoriser cette assistance', 20000));
    await eventually('the consent received', 10000, async () => (await stage()).stage === 'AUTHORIZED');
    await control(`/e2e/session/guide?monitor=${await firstScreenId()}`);
    await eventually('the session started', 30000, async () => (await stage()).stage === 'ACTIVE');
    const OVERLAY = 'Tuvik · Guide';
    // The back end sends its first frame once, with the next heartbeat (every ten seconds), and
    // never renews it: the program draws it within its life (five seconds at most) or never.
    const drawn = await eventually('the first guide frame, sent once, drawn', 30000, async () => {
      const seen = await probeWindow(OVERLAY);
      return seen && seen.viewable && seen.drawn > 0 ? seen : null;
    });
    check(drawn.inputRects === 0, `the overlay takes input: ${drawn.out}`);

    await driver.click(await driver.findText('button', 'Arrêter l’assistance'));
    await driver.click(await driver.findText('dialog button', 'Arrêter'));
    await eventually('the overlay cleared', 15000, async () => {
      const seen = await probeWindow(OVERLAY);
      return !seen || !seen.viewable || seen.drawn === 0;
    });
    await eventually('the stop kept on disk', 10000, () => fs.existsSync(path.join(dataDir, 'agent-local-stop.json')));
    await eventually('the stop page', 10000,
      async () => (await driver.pageText()).includes('L’assistance est arrêtée sur cet ordinateur'));
    const starts = (await recorded('/api/agent/session/start')).length;
    await driver.close();
    await stop(app);

    // The back end still reports the session active, with a new guide frame; the program keeps away.
    const before = (await recorded('/api/agent/heartbeat')).length;
    await control('/e2e/session/guide');
    ({ app, inspector } = await startProgram());
    driver = await attach(inspector);
    await eventually('a heartbeat after the restart', 30000,
      async () => (await recorded('/api/agent/heartbeat')).length > before);
    await eventually('the stop reported', 10000, async () => (await stage()).stopped === 'sess-e2e');
    await driver.click(await driver.findText('nav button', 'Assistance'));
    // The first pass may come before the account's profile is back; the next one, a minute
    // later at most, holds the session again, stopped.
    await eventually('the stop page after the restart', 75000,
      async () => (await driver.pageText()).includes('L’assistance est arrêtée sur cet ordinateur'))
      .catch(async (error) => { throw new Error(`${error.message}\npage: ${await driver.pageText()}`); });
    const overlay = await probeWindow(OVERLAY);
    check(!overlay || !overlay.viewable || overlay.drawn === 0, `the overlay is back: ${overlay?.out}`);
    check((await recorded('/api/agent/session/start')).length === starts, 'the session was started again');
    await driver.close();
  },

  // The health upload is signed (the back end checks it); the alert of its reply becomes a notice
  // and a toast; a back-end notification shows in the panel, and once opened its read report
  // reaches the back end.
  async 'health-and-notices'() {
    await startBackend();
    const { notifier } = await startDesktop();
    await control('/e2e/health/news');
    const { app, inspector } = await startProgram();
    const driver = await attach(inspector);
    await signIn(driver);
    // The notification is fetched once the account is connected; opening it marks it read.
    await openPanel(driver);
    await driver.click(await driver.findText('button', 'Votre intervention est planifiée', 30000));
    await associate(driver);
    const uploaded = await eventually('a health upload', 60000, async () => {
      const seen = await backendCall('GET', '/e2e/health');
      return seen.uploads > 0 ? seen : null;
    });
    check(uploaded.rejections.length === 0, `uploads refused: ${uploaded.rejections.join('; ')}`);
    const ALERT = 'L’espace disponible est à surveiller.';
    await eventually('the alert toast', 20000, () => notifier.output().includes(ALERT));
    await openPanel(driver);
    await driver.findText('button', ALERT, 20000);
    // Read reports go with the next polling cycle, 45 s after the previous one.
    await eventually('the read report', 70000,
      async () => (await backendCall('GET', '/e2e/health')).reads.includes('notif-e2e'));
    check(app.code === null, `the program ended: ${app.output()}`);
    await driver.close();
  },

  // Closing the window hides it in the tray; a second start brings it back; quitting from the
  // tray ends the program with code 0.
  async 'tray-and-second-start'() {
    await startBackend();
    const { tray } = await startDesktop();
    const { app, inspector } = await startProgram();
    const driver = await attach(inspector);
    await eventually('the main window viewable', 20000, () => windowViewable(TITLE));
    await eventually('the tray item', 20000, () => tray.output().includes('ITEM '));
    await run([closeWindowPath, TITLE]);  // the window's close button
    await eventually('the window hidden', 10000, async () => !(await windowViewable(TITLE)));
    check(app.code === null, 'closing the window ended the program');
    const second = start('second', [programPath], baseEnv());
    check(await Promise.race([second.exited, sleep(patient(20000)).then(() => 'late')]) === 0, `second start: ${second.output()}`);
    await eventually('the window back', 20000, () => windowViewable(TITLE));
    await trayMenuClick(tray, 'Quitter Tuvik Kadrel');
    const code = await Promise.race([app.exited, sleep(patient(15000)).then(() => 'still running')]);
    check(code === 0, `quit from the tray ended with ${code}: ${app.output()}`);
    await stop(driver.process);
  },

  // The channel offers a newer release: the check from the settings page downloads it and
  // verifies its signature, and it is READY; installing hands the installer over (started
  // detached from a private folder with "/P") and the program ends with code 0.
  async update() {
    check(fs.existsSync(releaseKey), `no test release key: ${releaseKey} (configure the e2e preset)`);
    const record = path.join(work, 'installer-record');
    // The program stages the installer in its temporary folder: keep it inside the work folder.
    const temporary = path.join(work, 'tmp');
    fs.mkdirSync(temporary, { mode: 0o700 });
    await startBackend(['--release-key', releaseKey, '--installer-record', record]);
    await startDesktop();
    const { app, inspector } = await startProgram([], programPath, { TMPDIR: temporary });
    const driver = await attach(inspector);
    const published = await backendCall('POST', '/e2e/update/publish');
    check(typeof published?.version === 'string', `nothing published: ${JSON.stringify(published)}`);
    const installerPath = new URL(published.installer).pathname;

    await driver.click(await driver.findText('nav button', 'Paramètres'));
    await driver.click(await driver.findText('button', 'Vérifier les mises à jour'));
    await eventually('the update ready', 40000,
      async () => (await driver.pageText()).includes('Une mise à jour signée est prête'))
      .catch(async (error) => { throw new Error(`${error.message}\npage: ${await driver.pageText()}`); });
    const page = await driver.pageText();
    check(page.includes(`Version disponible : ${published.version}`), `the version is not shown:\n${page}`);
    check((await recorded(installerPath)).length === 1, 'the installer was not downloaded once');

    // The program ends while the click is being answered: the click's own answer may be lost.
    const install = await driver.findText('button', 'Installer et redémarrer Tuvik Kadrel');
    await driver.click(install).catch(() => undefined);
    const code = await Promise.race([app.exited, sleep(patient(20000)).then(() => 'still running')]);
    check(code === 0, `the hand-over ended the program with ${code}: ${app.output()}`);
    const lines = (await eventually('the installer record', 10000,
      () => fs.existsSync(record) && fs.readFileSync(record, 'utf8'))).trim().split('\n');
    check(lines.filter((l) => l.startsWith('argument ')).join('|') === 'argument /P',
      `installer arguments: ${lines.join(' | ')}`);
    check(lines.includes('folder-mode 700'), `installer not started from a private folder: ${lines.join(' | ')}`);
    await stop(driver.process);
  },
};

const notYet = {
};

async function main() {
  if (notYet[scenario]) {
    console.log(`SKIP ${scenario}: ${notYet[scenario]}`);
    return 77;
  }
  const body = scenarios[scenario];
  if (!body) {
    console.error(`unknown scenario ${scenario}`);
    return 2;
  }
  if (!fs.existsSync(programPath)) {
    console.error(`program missing: ${programPath}`);
    return 1;
  }
  try {
    await body();
    console.log(`PASS ${scenario}`);
    return 0;
  } catch (error) {
    console.error(`FAIL ${scenario}: ${error.stack ?? error}`);
    console.error(processes.logs());
    return 1;
  } finally {
    await cleanup();
  }
}

const code = await main();
// The web processes of an ended program may still be writing their caches for a moment.
try {
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
} catch (error) {
  console.error(`left behind: ${work} (${error.message})`);
}
process.exit(code);
