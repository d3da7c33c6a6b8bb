// Replays the url target's inputs through the URL Standard's reference implementation (npm
// whatwg-url, installed in tests/base by `npm ci`) and through the program's parser (url_dump),
// and reports every input on which the two disagree: one parses and the other does not, or a
// part of the serialised URL differs.
//   node fuzz/url_oracle.mjs <url_dump> [--findings <folder>] <folder or file>...
// Exit code 0 when they agree on every input, 1 when they disagree on one (each such input is
// copied into the findings folder when one is given), 77 when the reference implementation is
// missing. The Standard parses text, so both sides read an input's bytes as UTF-8 with each
// ill-formed sequence replaced by U+FFFD, as the Encoding Standard's decoder does.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, join } from 'node:path';

let URL;
try {
  const require = createRequire(new globalThis.URL('../tests/base/package.json', import.meta.url));
  ({ URL } = require('whatwg-url'));
} catch {
  console.error('url oracle: whatwg-url is not installed (npm ci in tests/base); skipped');
  process.exit(77);
}

const args = process.argv.slice(2);
const dump = args.shift();
let findings = null;
const inputs = [];
while (args.length > 0) {
  const arg = args.shift();
  if (arg === '--findings') findings = args.shift();
  else inputs.push(arg);
}
if (!dump || inputs.length === 0) {
  console.error('usage: node fuzz/url_oracle.mjs <url_dump> [--findings <folder>] <folder or file>...');
  process.exit(2);
}

const files = [];
for (const input of inputs) {
  let facts;
  try {
    facts = statSync(input);
  } catch {
    continue;
  }
  if (facts.isDirectory()) {
    for (const name of readdirSync(input).sort()) {
      const file = join(input, name);
      if (statSync(file).isFile()) files.push(file);
    }
  } else if (facts.isFile()) {
    files.push(input);
  }
}

// A byte-order mark is kept: it is part of the input, not a marker the parser skips.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
const separator = Buffer.from('\n--\n');
const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];

// What the reference gives for one input, cut as the target cuts it.
function reference(bytes) {
  const at = bytes.indexOf(separator);
  const inputBytes = at < 0 ? bytes : bytes.subarray(0, at);
  const baseBytes = at < 0 ? Buffer.alloc(0) : bytes.subarray(at + separator.length);
  const input = decoder.decode(inputBytes);
  const baseText = decoder.decode(baseBytes);
  let base;
  if (baseText !== '') {
    try {
      base = new URL(baseText).href;
    } catch {
      base = undefined;
    }
  }
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    const entry = {};
    for (const field of fields) entry[field] = u[field];
    return { entry, caret: input.includes('^') || baseText.includes('^') };
  } catch {
    return { entry: { failure: true }, caret: false };
  }
}

// This release of the reference percent-encodes "^" in a path, a revision later than the
// conformance data the parser follows, which keeps it as is.
function withoutCaretEncoding(text) {
  return text.replaceAll('%5E', '^');
}

const expected = new Map();
for (const file of files) expected.set(file, reference(readFileSync(file)));

const run = spawnSync(dump, [], { input: [...expected.keys()].join('\n') + '\n', maxBuffer: 1 << 30 });
if (run.status !== 0) {
  console.error(`url oracle: ${dump} ended with ${run.status ?? run.signal}`);
  process.stderr.write(run.stderr);
  process.exit(1);
}

let disagreements = 0;
let compared = 0;
for (const line of run.stdout.toString('utf8').split('\n')) {
  if (line === '') continue;
  const mine = JSON.parse(line);
  const theirs = expected.get(mine.file);
  if (theirs === undefined) continue;
  compared += 1;
  const problems = [];
  if (theirs.entry.failure || mine.failure) {
    if (!theirs.entry.failure) problems.push(`fails but should give ${theirs.entry.href}`);
    if (!mine.failure) problems.push(`gives ${mine.href} but should fail`);
  } else {
    for (const field of fields) {
      let want = theirs.entry[field];
      let got = mine[field];
      if (theirs.caret && (field === 'href' || field === 'pathname')) {
        want = withoutCaretEncoding(want);
        got = withoutCaretEncoding(got);
      }
      if (want !== got) problems.push(`${field}: got ${JSON.stringify(got)} want ${JSON.stringify(want)}`);
    }
  }
  if (problems.length > 0) {
    disagreements += 1;
    console.error(`${mine.file}: ${problems.join('; ')}`);
    if (findings) {
      mkdirSync(findings, { recursive: true });
      copyFileSync(mine.file, join(findings, `oracle-${basename(mine.file)}`));
    }
  }
}
if (compared !== expected.size) {
  console.error(`url oracle: ${expected.size} inputs sent, ${compared} answered`);
  process.exit(1);
}
console.error(`url oracle: ${compared} inputs compared, ${disagreements} disagreements`);
process.exit(disagreements === 0 ? 0 : 1);
