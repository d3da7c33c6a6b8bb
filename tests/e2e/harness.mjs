// What the end-to-end driver and the signed-in benchmark share: bounded waits, processes that are
// always ended, and the WebDriver calls used to go through the page as a user would.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The bound of a wait for what must come, given as it would be on a quiet machine: such a wait
// ends as soon as the thing comes, and its bound only stops a run whose thing never comes, so it
// leaves room for a machine whose every core is busy with several other processes.
export const patient = (quietMs) => quietMs * 4;

// Calls `check` every 200 ms until it gives a true value (returned) or `patient(limitMs)` has
// passed.
export async function eventually(what, quietLimitMs, check) {
  const limitMs = patient(quietLimitMs);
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The processes started for one run, each with its log in `work`. A stopped process gets SIGTERM,
// then SIGKILL after `graceMs`.
export class Processes {
  constructor(work, graceMs = 3000) {
    this.work = work;
    this.graceMs = graceMs;
    this.running = new Set();
  }

  start(name, argv, env) {
    const log = path.join(this.work, `${name}.log`);
    const out = fs.openSync(log, 'a');
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const record = { name, child, log, code: null };
    record.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
      record.code = code ?? 128 + (os.constants.signals[signal] ?? 0);
      this.running.delete(record);
      resolve(record.code);
    }));
    record.output = () => fs.readFileSync(log, 'utf8');
    this.running.add(record);
    return record;
  }

  async stop(record) {
    if (record.code !== null) return record.code;
    record.child.kill('SIGTERM');
    if (await Promise.race([record.exited, sleep(this.graceMs).then(() => null)]) === null) {
      record.child.kill('SIGKILL');
      await Promise.race([record.exited, sleep(3000)]);
    }
    return record.code;
  }

  // The newest first, so that a program ends before the services it uses.
  async stopAll() {
    for (const record of [...this.running].reverse()) await this.stop(record);
  }

  killAll() {
    for (const record of this.running) record.child.kill('SIGKILL');
  }

  // The end of every log, for a failure's report.
  logs() {
    return fs.readdirSync(this.work).filter((f) => f.endsWith('.log'))
      .map((name) => `---- ${name}\n${fs.readFileSync(path.join(this.work, name), 'utf8').slice(-4000)}`)
      .join('\n');
  }
}

// A WebDriver session on a program started with --automation and an inspector port.
export class Driver {
  static async attach(processes, inspector, env, limitMs = 40000) {
    const port = await freePort();
    const process_ = processes.start('webdriver', ['WebKitWebDriver', `--port=${port}`, `--target=127.0.0.1:${inspector}`], env);
    const driver = new Driver(port, process_, processes);
    await eventually('the WebDriver ready', 10000, async () => (await driver.call('GET', '/status')).value?.ready);
    driver.session = await eventually('a WebDriver session', limitMs, async () => {
      const answer = await driver.call('POST', '/session', { capabilities: { alwaysMatch: {} } });
      if (answer.value?.sessionId) return answer.value.sessionId;
      throw new Error(JSON.stringify(answer.value));
    });
    return driver;
  }
  constructor(port, process_, processes) { this.port = port; this.process = process_; this.processes = processes; }
  async call(method, route, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(patient(20000)),
    });
    return response.json();
  }
  async s(method, route, body) {
    const answer = await this.call(method, `/session/${this.session}${route}`, body);
    if (answer.value && answer.value.error) throw new Error(`${route}: ${answer.value.error} ${answer.value.message}`);
    return answer.value;
  }
  script(source, ...args) { return this.s('POST', '/execute/sync', { script: source, args }); }
  async find(css, limitMs = 20000) {
    return eventually(`element ${css}`, limitMs, async () => {
      const found = await this.s('POST', '/elements', { using: 'css selector', value: css });
      return found.length ? Object.values(found[0])[0] : null;
    });
  }
  // The first element whose text contains `text` among those matching `css`.
  async findText(css, text, limitMs = 20000) {
    return eventually(`"${text}" in ${css}`, limitMs, async () => {
      for (const element of await this.s('POST', '/elements', { using: 'css selector', value: css })) {
        const id = Object.values(element)[0];
        const shown = await this.s('GET', `/element/${id}/text`);
        if (shown.includes(text)) return id;
      }
      return null;
    });
  }
  click(id) { return this.s('POST', `/element/${id}/click`, {}); }
  // Picks the option of that value in the first matching list, as a click on the option does.
  async choose(css, value) {
    const option = await this.find(`${css} option[value="${value}"]`);
    await this.click(option);
    await eventually(`${value} chosen in ${css}`, 5000,
      () => this.script('return document.querySelector(arguments[0]).value === arguments[1]', css, value));
  }
  type(id, text) { return this.s('POST', `/element/${id}/value`, { text }); }
  async pageText() { return this.script('return document.body ? document.body.innerText : ""'); }
  async close() {
    try { await this.call('DELETE', `/session/${this.session}`); } catch { /* the program may be gone */ }
    await this.processes.stop(this.process);
  }
}

// Sign-in from the account page, through the login window and the loopback redirect, until the
// scenario back end's account is shown. `explain` adds what helps to read a failure.
export async function signIn(driver, explain = async () => '') {
  await driver.click(await driver.findText('nav button', 'Mon compte'));
  await driver.click(await driver.findText('button', 'Se connecter avec Tuvik ID'));
  await eventually('the account shown', 30000, async () => (await driver.pageText()).includes('Camille Test'))
    .catch(async (error) => {
      throw new Error(`${error.message}\n${await explain()}\npage: ${await driver.pageText().catch(() => '?')}`);
    });
}
