// Signs the test-configured program in once, as a user would (the account page, the login window
// and the loopback redirect), through WebKitGTK's WebDriver against the scenario back end, then
// ends it so that the next start restores the saved session from the data folder. Used by
// bench/at_rest.py to prepare the signed-in states; not a test.
//   node sign_in.mjs <program> [time limit in seconds (90)]
// Runs in the environment it is given: display, session bus and the private XDG folders the
// measured start will use again. Every wait is bounded and every process started here is ended
// here. Prints "SIGNED-IN" and ends with 0 once the session is saved; otherwise 1 and the logs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, Processes, eventually, freePort, signIn as signInThroughPage } from '../tests/e2e/harness.mjs';

const [programPath, limitSeconds = '90'] = process.argv.slice(2);
const dataHome = process.env.XDG_DATA_HOME;
const SESSION_FILE = 'kadrel-session.dpapi';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kadrel-bench-sign-in-'));
const processes = new Processes(work, 10000);

// The saved session, in the program's data folder (whatever its identifier).
function sessionSaved() {
  if (!dataHome || !fs.existsSync(dataHome)) return false;
  return fs.readdirSync(dataHome).some((folder) => fs.existsSync(path.join(dataHome, folder, SESSION_FILE)));
}

async function signIn() {
  if (sessionSaved()) throw new Error(`a session is saved already in ${dataHome}`);
  const inspector = await freePort();
  const app = processes.start('program', [programPath, '--automation'],
    { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` });
  const driver = await Driver.attach(processes, inspector, process.env);
  await signInThroughPage(driver);
  await eventually('the session saved', 10000, sessionSaved);
  await driver.close();
  const code = await processes.stop(app);
  if (code !== 0 && code !== 128 + os.constants.signals.SIGTERM) throw new Error(`the program ended with ${code}`);
}

// Past the limit, everything started here is killed and the sign-in fails.
const limit = setTimeout(() => {
  console.error(`sign-in failed: not done within ${limitSeconds} s`);
  processes.killAll();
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
  console.error(processes.logs());
} finally {
  await processes.stopAll();
  fs.rmSync(work, { recursive: true, force: true });
  clearTimeout(limit);
}
process.exit(code);
