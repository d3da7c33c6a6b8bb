// Signs the test-configured program in once, as a user would (the account page, the login window
// and the loopback redirect), through WebKitGTK's WebDriver against the scenario back end, then
// ends it so that the next start restores the saved session from the data folder. Used by
// bench/at_rest.py to prepare the signed-in states; not a test.
//   node sign_in.mjs <program> [time limit in seconds (90)]
// Runs in the environment it is given: display, session bus and the private XDG folders the
// measured start will use again. Every wait is bounded and every process started here is ended
// here. Prints "SIGNED-IN" and ends with 0 once the session is saved; otherwise 1 and the logs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [programPath, limitSeconds = '90'] = process.argv.slice(2);
const dataHome = process.env.XDG_DATA_HOME;
const SESSION_FILE = 'kadrel-session.dpapi';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kadrel-bench-sign-in-'));
const children = new Set();

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function start(name, argv, env) {
  const log = path.join(work, `${name}.log`);
  const out = fs.openSync(log, 'a');
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const record = { name, child, log, code: null, exited: new Promise((resolve) => child.on('exit', (code, signal) => {
    record.code = code ?? 128 + (os.constants.signals[signal] ?? 0);
    children.delete(record);
    resolve(record.code);
  })) };
  children.add(record);
  return record;
}

async function stop(record) {
  if (record.code !== null) return record.code;
  record.child.kill('SIGTERM');
  if (await Promise.race([record.exited, sleep(10000).then(() => null)]) === null) {
    record.child.kill('SIGKILL');
    await Promise.race([record.exited, sleep(3000)]);
  }
  return record.code;
}

async function eventually(what, limitMs, check) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(200);
  }
  throw new Error(`not seen within ${limitMs} ms: ${what} (last: ${last})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The saved session, in the program's data folder (whatever its identifier).
function sessionSaved() {
  if (!dataHome || !fs.existsSync(dataHome)) return false;
  return fs.readdirSync(dataHome).some((folder) => fs.existsSync(path.join(dataHome, folder, SESSION_FILE)));
}

// The few WebDriver calls the sign-in needs (the same as tests/e2e/driver.mjs).
class Driver {
  constructor(port) { this.port = port; }
  async call(method, route, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(20000),
    });
    return response.json();
  }
  async s(method, route, body) {
    const answer = await this.call(method, `/session/${this.session}${route}`, body);
    if (answer.value && answer.value.error) throw new Error(`${route}: ${answer.value.error} ${answer.value.message}`);
    return answer.value;
  }
  pageText() { return this.s('POST', '/execute/sync', { script: 'return document.body ? document.body.innerText : ""', args: [] }); }
  async findText(css, text, limitMs = 20000) {
    return eventually(`"${text}" in ${css}`, limitMs, async () => {
      for (const element of await this.s('POST', '/elements', { using: 'css selector', value: css })) {
        const id = Object.values(element)[0];
        if ((await this.s('GET', `/element/${id}/text`)).includes(text)) return id;
      }
      return null;
    });
  }
  click(id) { return this.s('POST', `/element/${id}/click`, {}); }
}

async function signIn() {
  if (sessionSaved()) throw new Error(`a session is saved already in ${dataHome}`);
  const inspector = await freePort();
  const app = start('program', [programPath, '--automation'],
    { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` });
  const port = await freePort();
  start('webdriver', ['WebKitWebDriver', `--port=${port}`, `--target=127.0.0.1:${inspector}`], process.env);
  const driver = new Driver(port);
  await eventually('the WebDriver ready', 10000, async () => (await driver.call('GET', '/status')).value?.ready);
  driver.session = await eventually('a WebDriver session', 40000, async () => {
    const answer = await driver.call('POST', '/session', { capabilities: { alwaysMatch: {} } });
    if (answer.value?.sessionId) return answer.value.sessionId;
    throw new Error(JSON.stringify(answer.value));
  });
  await driver.click(await driver.findText('nav button', 'Mon compte'));
  await driver.click(await driver.findText('button', 'Se connecter avec Tuvik ID'));
  await eventually('the account shown', 30000, async () => (await driver.pageText()).includes('Camille Test'))
    .catch(async (error) => { throw new Error(`${error.message}\npage: ${await driver.pageText().catch(() => '?')}`); });
  await eventually('the session saved', 10000, sessionSaved);
  try { await driver.call('DELETE', `/session/${driver.session}`); } catch { /* ended below either way */ }
  for (const record of [...children].filter((r) => r !== app)) await stop(record);
  const code = await stop(app);
  if (code !== 0 && code !== 128 + os.constants.signals.SIGTERM) throw new Error(`the program ended with ${code}`);
}

// Past the limit, everything started here is killed and the sign-in fails.
const limit = setTimeout(() => {
  console.error(`sign-in failed: not done within ${limitSeconds} s`);
  for (const record of children) record.child.kill('SIGKILL');
  process.exit(1);
}, Number(limitSeconds) * 1000);

let code = 1;
try {
  if (!programPath || !fs.existsSync(programPath)) throw new Error(`program missing: ${programPath}`);
  await signIn();
  console.log('SIGNED-IN');
  code = 0;
} catch (error) {
  console.error(`sign-in failed: ${error.stack ?? error}`);
  for (const name of fs.readdirSync(work).filter((f) => f.endsWith('.log'))) {
    console.error(`---- ${name}\n${fs.readFileSync(path.join(work, name), 'utf8').slice(-4000)}`);
  }
} finally {
  for (const record of [...children].reverse()) await stop(record);
  fs.rmSync(work, { recursive: true, force: true });
  clearTimeout(limit);
}
process.exit(code);
