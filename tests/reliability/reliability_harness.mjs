// The reliability suite: proof that no audio is lost across faults, kills and restarts.
//
//   node reliability_harness.mjs --driver <reliability_driver> --servers <tests/servers>
//                                [--figures <file>]
//
// In this one process:
//   1. an API stand-in on 127.0.0.1 (live chunk posts "/v1/meetings/{id}/audio" and
//      @tus/server with its file store on "/v1/uploads") that injects a seeded random fault
//      schedule: 503 bursts, connection resets before the request is handled, lost answers
//      (the request is handled, then the connection is cut), sign-in faults (401 or 403 until
//      the client shows a newer token), one 409 in the middle of some meetings, slow answers,
//      PATCHes of which only a part is kept, uploads the server has forgotten (404);
//   2. the runs: the driver records meetings over one queue directory and is killed with
//      SIGKILL at a random moment, several times; then, with faults off, one last run drains
//      the queue;
//   3. the check: for every meeting, the audio the server holds (live chunks and completed tus
//      uploads, each WAV decoded and laid out by its offset on the meeting's timeline) must
//      equal, sample for sample, what the fake device produced up to the last chunk the
//      driver's durable log saw saved. Audio held twice is counted and reported by cause.
//
// Environment: LUMARELLE_RELIABILITY_SEED (default: from the clock, printed),
// LUMARELLE_RELIABILITY_MIN_FAULTS (default 200: more runs until that many were injected),
// LUMARELLE_RELIABILITY_KILLS (default 22; each run lasts about 4.5 s before its kill, so a
// larger number makes a soak of any length), LUMARELLE_RELIABILITY_KEEP=1 keeps the work
// directory. With --figures, the summary is also written to that file (CI prints it). The
// fault schedule is a function of the seed and the order of the requests; the timing of a run
// still varies, so a seed reproduces the kind of run, not every byte of it.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Readable } from 'node:stream';
import { pathToFileURL } from 'node:url';

// ---------------------------------------------------------------------------------------------
// Arguments and the seed.

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.driver || !args.servers) {
  process.stderr.write('usage: node reliability_harness.mjs --driver <path> --servers <dir>\n');
  process.exit(2);
}
const seed = process.env.LUMARELLE_RELIABILITY_SEED
  ? Number(process.env.LUMARELLE_RELIABILITY_SEED) >>> 0
  : (Date.now() ^ (process.pid << 16)) >>> 0;
const kills = Number(process.env.LUMARELLE_RELIABILITY_KILLS ?? 22);
// Runs go on past `kills` (up to three times as many) until this many faults were injected.
const minFaults = Number(
  process.env.LUMARELLE_RELIABILITY_MIN_FAULTS ?? (process.env.LUMARELLE_RELIABILITY_SELFTEST ? 0 : 200));
// Short chunks: many requests, so many faults, in little time.
const CHUNK_MS = 100;
console.log(`reliability: seed ${seed} (rerun with LUMARELLE_RELIABILITY_SEED=${seed})`);

// mulberry32: small, seedable, good enough for a fault schedule.
function prng(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const faultRng = prng(seed);
const runRng = prng(seed ^ 0x9e3779b9);

// The fake device's sequence; the same formula as testing::fake_sample, checked against the
// driver before anything runs.
const fakeSample = (n) => (Math.floor(n / 16) % 32000) - 16000;

const require = createRequire(path.join(path.resolve(args.servers), 'package.json'));
const { Server } = await import(pathToFileURL(require.resolve('@tus/server')));
const { FileStore } = await import(pathToFileURL(require.resolve('@tus/file-store')));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumarelle-reliability-'));
const queueDir = path.join(work, 'queue');
const tusDir = path.join(work, 'tus');
const logPath = path.join(work, 'driver.log');
fs.mkdirSync(tusDir);

// ---------------------------------------------------------------------------------------------
// The API stand-in.

const faults = {
  on: true,
  burst: 0, // 503 answers still due in the current burst
  counts: { '503 burst': 0, '503 answer': 0, reset: 0, 'lost answer': 0, 'partial patch': 0, 'forgotten upload': 0, '401': 0, '409': 0, slow: 0 },
};
let tokenFloor = 0; // tokens numbered below this are refused
let tokenMax = 0; // the largest token number seen
const live = new Map(); // meeting -> [{offsetMs, body}] in arrival order
const meetings = new Map(); // meeting -> {ended, endAfter, stored}
const problems = []; // protocol errors seen by the stand-in
const lostAnswers = new Set(); // "meeting@offset" of live chunks stored without an answer
let standinErrors = 0; // requests the stand-in could not finish (most cut off by a kill)
// Fixed behaviour of a scenario, beside the random faults: every meeting ends after
// `endAfter` stored chunks; every tus PATCH answers 503 while `patch503`.
const forced = { endAfter: null, patch503: false };

const store = new FileStore({ directory: tusDir });
const tus = new Server({ path: '/v1/uploads', datastore: store });

// A PATCH of which the server keeps only a part: it stores the first bytes of the body and
// answers the offset after them, so the client must go on from the middle of its file. With
// `cut`, the answer is lost as well and the client has to ask for the offset.
async function partialPatch(req, res, cut) {
  const body = await readBody(req);
  const id = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname.slice('/v1/uploads/'.length));
  const upload = await store.getUpload(id).catch(() => null);
  if (!upload) return answer(res, 404);
  if (String(upload.offset) !== req.headers['upload-offset'])
    return answer(res, 409);
  const keep = body.length > 1 ? 1 + Math.floor(faultRng() * (body.length - 1)) : body.length;
  const offset = await store.write(Readable.from([body.subarray(0, keep)]), id, upload.offset);
  faults.counts['partial patch']++;
  maybeKillSoon();
  if (cut) {
    faults.counts['lost answer']++;
    return res.socket?.destroy();
  }
  res.writeHead(204, { 'Tus-Resumable': '1.0.0', 'Upload-Offset': String(offset) });
  res.end();
}

function pickFault() {
  if (!faults.on) return null;
  if (faults.burst > 0) {
    faults.burst--;
    faults.counts['503 answer']++;
    return '503';
  }
  const r = faultRng();
  if (r < 0.07) {
    faults.burst = Math.floor(faultRng() * 4);
    faults.counts['503 burst']++;
    faults.counts['503 answer']++;
    return '503';
  }
  if (r < 0.17) return 'reset';
  if (r < 0.27) return 'lost';
  if (r < 0.3) return '401';
  if (r < 0.45) return 'slow';
  return null;
}

function tokenOk(req) {
  const m = /^Bearer tok-(\d+)$/.exec(req.headers.authorization ?? '');
  if (!m) return false;
  const n = Number(m[1]);
  tokenMax = Math.max(tokenMax, n);
  return n >= tokenFloor;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('aborted')));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Kills aimed at the after-meeting path: while a run waits for its kill, the answer to a 409,
// a tus creation or a tus PATCH may bring the kill forward to a moment 0-300 ms later (during
// the merge, before the upload address is saved, between PATCHes, before files are deleted).
let killSoon = null; // set while a run waits for its kill
let aimedKills = 0;
function maybeKillSoon() {
  if (!killSoon || !faults.on || runRng() >= 0.25) return;
  const kill = killSoon;
  killSoon = null;
  setTimeout(() => {
    aimedKills++;
    kill();
  }, Math.floor(runRng() * 300));
}

function answer(res, status, body = '') {
  res.writeHead(status, { 'Content-Type': 'text/plain' });
  res.end(body);
}

// Lets the handler run to the end and cuts the connection in place of its answer.
function loseAnswer(res) {
  const cut = () => {
    res.socket?.destroy();
    return res;
  };
  res.writeHead = cut;
  res.flushHeaders = cut;
  res.write = () => true;
  res.end = cut;
}

async function handleLive(req, res, url, meeting, fault) {
  const body = await readBody(req);
  const offset = url.searchParams.get('offsetMs');
  if (!/^(0|[1-9]\d*)$/.test(offset ?? '') || req.headers['content-type'] !== 'audio/wav') {
    problems.push(`bad live post ${req.url} (${req.headers['content-type']})`);
    return answer(res, 400, '{"detail":"bad request"}');
  }
  const sources = url.searchParams.get('sources');
  if (sources !== null && !/^[bms-]+$/.test(sources)) problems.push(`bad sources ${req.url}`);
  let m = meetings.get(meeting);
  if (!m) {
    // About half the meetings are ended by the server after a few live chunks.
    m = { ended: false, stored: 0, endAfter: faults.on && faultRng() < 0.5 ? 1 + Math.floor(faultRng() * 6) : -1 };
    if (forced.endAfter !== null) m.endAfter = forced.endAfter;
    meetings.set(meeting, m);
  }
  if (!m.ended && m.endAfter >= 0 && m.stored >= m.endAfter && (faults.on || forced.endAfter !== null)) {
    m.ended = true;
    faults.counts['409']++;
  }
  if (m.ended) {
    maybeKillSoon();
    return answer(res, 409, '{"title":"meeting over"}');
  }
  if (!live.has(meeting)) live.set(meeting, []);
  live.get(meeting).push({ offsetMs: Number(offset), body });
  m.stored++;
  if (fault === 'lost') {
    faults.counts['lost answer']++;
    lostAnswers.add(`${meeting}@${offset}`);
    return res.socket?.destroy();
  }
  answer(res, 200);
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://127.0.0.1');
    const liveMatch = /^\/v1\/meetings\/([A-Za-z0-9_-]+)\/audio$/.exec(url.pathname);
    const isTus = url.pathname === '/v1/uploads' || url.pathname.startsWith('/v1/uploads/');
    if (!liveMatch && !isTus) return answer(res, 404);
    let fault = pickFault();
    if (fault === 'slow') {
      faults.counts.slow++;
      await sleep(50 + Math.floor(faultRng() * 750));
      fault = null;
    }
    if (fault === 'reset') {
      faults.counts.reset++;
      return req.socket.destroy();
    }
    // Mostly 503, sometimes another answer that means "try again later".
    if (fault === '503') return answer(res, [503, 503, 503, 500, 502, 429][Math.floor(faultRng() * 6)]);
    if (fault === '401') {
      faults.counts['401']++;
      tokenFloor = tokenMax + 1;
    }
    if (!tokenOk(req)) {
      await readBody(req).catch(() => {});
      return answer(res, faultRng() < 0.8 ? 401 : 403, '{"detail":"sign in"}');
    }
    if (liveMatch) return await handleLive(req, res, url, liveMatch[1], fault);
    if (forced.patch503 && req.method === 'PATCH') return answer(res, 503);
    if (req.method === 'HEAD' && faults.on && faultRng() < 0.25) {
      // The server has forgotten the upload (expired): the client must start it again.
      const id = decodeURIComponent(url.pathname.slice('/v1/uploads/'.length));
      if (await store.remove(id).then(() => true, () => false)) {
        faults.counts['forgotten upload']++;
        return answer(res, 404);
      }
    }
    if (req.method === 'PATCH' && faults.on && (fault === 'lost' || faultRng() < 0.3))
      return await partialPatch(req, res, fault === 'lost');
    if (fault === 'lost' && req.method === 'POST') {
      faults.counts['lost answer']++;
      loseAnswer(res);
    }
    await tus.handle(req, res);
    if (req.method !== 'HEAD') maybeKillSoon();
  } catch (e) {
    // A request cut off by a kill ends here; the verdict rests on the audio, not on this.
    standinErrors++;
    if (!`${e}`.includes('aborted')) process.stderr.write(`stand-in: ${req.method} ${req.url}: ${e}\n`);
    if (!res.headersSent) {
      try {
        answer(res, 500);
      } catch {}
    }
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const api = `http://127.0.0.1:${server.address().port}`;

// ---------------------------------------------------------------------------------------------
// The runs.

function checkFakeSamples() {
  const out = execFileSync(args.driver, ['fake-samples'], { encoding: 'utf8' });
  for (const line of out.trim().split('\n')) {
    const [, n, v] = line.split(' ');
    if (fakeSample(Number(n)) !== Number(v))
      throw new Error(`the harness's copy of fake_sample differs from the driver's at ${n}: ${v}`);
  }
}

// Faults injected so far (a 503 burst counts once).
function injectedFaults() {
  return Object.entries(faults.counts)
    .filter(([k]) => k !== '503 answer')
    .reduce((s, [, v]) => s + v, 0);
}

let runsStarted = 0;
function runDriver(mode, run, extra = []) {
  if (mode === 'record') runsStarted++;
  const child = spawn(
    args.driver,
    [mode, '--queue', queueDir, '--api', api, '--log', logPath, '--run', String(run), '--seed', String(seed),
     '--chunk-ms', String(CHUNK_MS), ...extra],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

const started = Date.now();
const failures = [];
let killCount = 0;
checkFakeSamples();
const scenario = process.env.LUMARELLE_RELIABILITY_SCENARIO ?? '';
if (scenario === 'start-after-end') await startAfterEnd();
else if (scenario === '') await randomRuns();
else throw new Error(`unknown LUMARELLE_RELIABILITY_SCENARIO ${scenario}`);

// The random runs: kills at random (and aimed) moments, then a drain with faults off.
async function randomRuns() {
  for (let run = 1; run <= kills || (injectedFaults() < minFaults && run <= 3 * kills); run++) {
    const { child, exited } = runDriver('record', run, ['--meetings', '3', '--min-ms', '1500', '--max-ms', '6000']);
    const killAfter = 1500 + Math.floor(runRng() * 6000);
    const aimed = new Promise((resolve) => (killSoon = () => resolve(null)));
    const outcome = await Promise.race([exited, sleep(killAfter).then(() => null), aimed]);
    killSoon = null;
    if (outcome === null) {
      child.kill('SIGKILL');
      killCount++;
      await exited;
    } else if (outcome.code !== 0) {
      failures.push(`run ${run}: the driver ended with ${outcome.code ?? outcome.signal}`);
    }
  }
  await finalDrain(240);
}

async function finalDrain(limitS) {
  faults.on = false;
  faults.burst = 0;
  forced.patch503 = false;
  const { exited } = runDriver('drain', runsStarted + 1, ['--limit-s', String(limitS)]);
  const outcome = await exited;
  if (outcome.code !== 0) failures.push(`final drain: the driver ended with ${outcome.code ?? outcome.signal}`);
}

// One fixed story, found by the random runs: the server ends a meeting, its merged file's
// upload is created but not finished when the program is killed; after the restart the web
// application starts the same meeting again and the device fails to open; then, with the
// network fine, the merged file must still reach the server.
async function startAfterEnd() {
  faults.on = false;
  forced.endAfter = 2;
  forced.patch503 = true;
  const first = runDriver('record', 1, ['--meetings', '1', '--min-ms', '8000', '--max-ms', '8000']);
  const deadline = Date.now() + 30000;
  while (!fs.readdirSync(tusDir).some((f) => f.endsWith('.json')) && Date.now() < deadline) await sleep(50);
  await sleep(300);
  first.child.kill('SIGKILL');
  killCount++;
  await first.exited;
  const second = runDriver('record', 2, [
    '--meetings', '1', '--restart-meeting', 'r1-m0', '--restart-offset', '600000', '--fail-capture', '1',
  ]);
  await sleep(3000);
  second.child.kill('SIGKILL');
  killCount++;
  await second.exited;
  await finalDrain(30);
}
server.close();
server.closeAllConnections?.();

// ---------------------------------------------------------------------------------------------
// The check.

// What the log says was produced and saved: meeting -> {starts: [segment start offsets],
// chunks: [{offset, bytes, start}]}, each chunk with the start of the recording (segment) that
// saved it; a meeting continued after a kill has several segments.
const expected = new Map();
let segments = 0;
for (const line of fs.readFileSync(logPath, 'utf8').split('\n')) {
  const f = line.split(' ');
  if (f[0] === 'segment') {
    segments++;
    if (!expected.has(f[1])) expected.set(f[1], { starts: [], chunks: [] });
    expected.get(f[1]).starts.push(Number(f[2]));
  }
  if (f[0] === 'chunk') {
    const m = expected.get(f[1]);
    if (!m) failures.push(`log: chunk of an unknown meeting: ${line}`);
    else m.chunks.push({ offset: Number(f[2]), bytes: Number(f[3]), start: m.starts.at(-1) });
  }
}
// The recording start that a timeline position belongs to: the latest segment start at or
// before it.
const segmentStart = (exp, sample) =>
  exp.starts.filter((s) => s * 16 <= sample).reduce((a, b) => Math.max(a, b), exp.starts[0]);

function decodeWav(buf, what) {
  const ok =
    buf.length >= 44 &&
    buf.toString('latin1', 0, 4) === 'RIFF' &&
    buf.toString('latin1', 8, 12) === 'WAVE' &&
    buf.readUInt16LE(20) === 1 &&
    buf.readUInt16LE(22) === 1 &&
    buf.readUInt32LE(24) === 16000 &&
    buf.readUInt16LE(34) === 16 &&
    buf.toString('latin1', 36, 40) === 'data' &&
    buf.readUInt32LE(40) === buf.length - 44 &&
    buf.length % 2 === 0;
  if (!ok) {
    failures.push(`${what}: not the 16-bit mono 16 kHz WAV form (${buf.length} bytes)`);
    return new Int16Array(0);
  }
  const samples = new Int16Array((buf.length - 44) / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(44 + 2 * i);
  return samples;
}

// What the server holds: meeting -> [{kind, offsetMs, samples}].
const held = new Map();
const hold = (meeting, item) => {
  if (!held.has(meeting)) held.set(meeting, []);
  held.get(meeting).push(item);
};
for (const [meeting, posts] of live)
  for (const p of posts) hold(meeting, { kind: 'live', offsetMs: p.offsetMs, samples: decodeWav(p.body, `live ${meeting}@${p.offsetMs}`) });
let tusComplete = 0;
let tusAbandoned = 0;
for (const name of fs.readdirSync(tusDir)) {
  if (!name.endsWith('.json')) continue;
  const info = JSON.parse(fs.readFileSync(path.join(tusDir, name), 'utf8'));
  const file = path.join(tusDir, info.id);
  const size = fs.existsSync(file) ? fs.statSync(file).size : -1;
  if (size !== info.size) {
    tusAbandoned++; // an upload whose address was lost with a kill, or never finished
    continue;
  }
  tusComplete++;
  const md = info.metadata ?? {};
  if (md.filetype !== 'audio/wav' || md.filename !== `lumarelle-${md.meetingId}-${md.offsetMs}.wav` || !/^(0|[1-9]\d*)$/.test(md.offsetMs ?? ''))
    failures.push(`tus upload ${info.id}: unexpected metadata ${JSON.stringify(md)}`);
  hold(md.meetingId, { kind: 'tus', offsetMs: Number(md.offsetMs), samples: decodeWav(fs.readFileSync(file), `tus ${info.id}`) });
}

// Self-test of the check: forget every copy of one saved chunk, as a server that lost it
// would; the comparison must then report lost samples.
const selftest = process.env.LUMARELLE_RELIABILITY_SELFTEST === 'drop-chunk';
if (selftest) {
  const victim = [...expected].find(([m, e]) => e.chunks.length && held.has(m));
  if (victim) {
    const [m, e] = victim;
    const at = e.chunks[0].offset * 16;
    held.set(m, held.get(m).filter((it) => !(it.offsetMs * 16 <= at && at < it.offsetMs * 16 + it.samples.length)));
    console.log(`self-test: dropped every copy of ${m}@${e.chunks[0].offset}`);
  }
}

const sec = (n) => (n / 16000).toFixed(1);
const totals = { meetings: 0, expectedSamples: 0, heldSamples: 0, lost: 0, wrong: 0, extra: 0 };
const dup = { 'live chunk twice': 0, 'live and tus': 0, 'tus twice': 0 };
const dupSamples = { 'live chunk twice': 0, 'live and tus': 0, 'tus twice': 0 };
let dupWithoutLostAnswer = 0; // live copies whose first answer was not lost: a kill came first
const unknown = [...held.keys()].filter((m) => !expected.has(m));
for (const m of unknown) failures.push(`the server holds audio of a meeting the log does not know: ${m}`);

for (const [meeting, exp] of expected) {
  totals.meetings++;
  const items = held.get(meeting) ?? [];
  let lo = Math.min(...exp.starts) * 16;
  let hi = lo;
  for (const c of exp.chunks) hi = Math.max(hi, c.offset * 16 + (c.bytes - 44) / 2);
  for (const it of items) {
    lo = Math.min(lo, it.offsetMs * 16);
    hi = Math.max(hi, it.offsetMs * 16 + it.samples.length);
  }
  const value = new Int16Array(hi - lo);
  const owner = new Int8Array(hi - lo); // 0 nothing, 1 live, 2 tus
  // Live chunks first, then tus uploads, so an overlap is attributed to the later kind.
  items.sort((a, b) => (a.kind === b.kind ? a.offsetMs - b.offsetMs : a.kind === 'live' ? -1 : 1));
  for (const it of items) {
    const base = it.offsetMs * 16 - lo;
    let overlap = 0;
    let overlapLive = false;
    for (let i = 0; i < it.samples.length; i++) {
      const j = base + i;
      if (owner[j]) {
        overlap++;
        if (owner[j] === 1) overlapLive = true;
        if (value[j] !== it.samples[i]) {
          totals.wrong++;
          if (totals.wrong <= 5)
            failures.push(`${meeting}: two ${it.kind} copies differ at ${j + lo} (${value[j]} vs ${it.samples[i]})`);
        }
      }
      value[j] = it.samples[i];
      owner[j] = owner[j] || (it.kind === 'live' ? 1 : 2);
    }
    if (overlap && it.kind === 'live' && !lostAnswers.has(`${meeting}@${it.offsetMs}`)) dupWithoutLostAnswer++;
    if (overlap) {
      const kind = it.kind === 'live' ? 'live chunk twice' : overlapLive ? 'live and tus' : 'tus twice';
      dup[kind]++;
      dupSamples[kind] += overlap;
    }
  }
  // Every sample the log saw saved must be there, with the fake device's value.
  const covered = new Uint8Array(hi - lo);
  const lostBefore = totals.lost;
  for (const c of exp.chunks) {
    const n = (c.bytes - 44) / 2;
    const first = (c.offset - c.start) * 16; // position in the recording
    for (let i = 0; i < n; i++) {
      const j = c.offset * 16 + i - lo;
      covered[j] = 1;
      totals.expectedSamples++;
      if (!owner[j]) totals.lost++;
      else if (value[j] !== fakeSample(first + i)) totals.wrong++;
    }
  }
  // Audio beyond the log (a chunk saved just before a kill) must still be the device's.
  for (let j = 0; j < hi - lo; j++) {
    if (!owner[j]) continue;
    totals.heldSamples++;
    if (covered[j]) continue;
    totals.extra++;
    if (value[j] !== fakeSample(j + lo - segmentStart(exp, j + lo) * 16)) totals.wrong++;
  }
  if (totals.lost > lostBefore) {
    const missing = [];
    for (const c of exp.chunks) {
      const j = c.offset * 16 - lo;
      if (!owner[j]) missing.push(c.offset);
    }
    if (missing.length) failures.push(`${meeting}: chunks saved but not on the server: ${missing.join(', ')} ms`);
  }
}
if (totals.lost) failures.push(`${totals.lost} samples lost`);
// The log sees chunks through the queue's rename(); if it saw none, the check proves nothing.
if (![...expected.values()].some((e) => e.chunks.length))
  failures.push('the driver logged no saved chunk: does the queue still rename chunks into place with rename()?');
// Audio the log does not know comes only from a chunk saved just before a kill (one capture
// thread: at most one chunk per kill).
if (totals.extra > killCount * CHUNK_MS * 16)
  failures.push(`${sec(totals.extra)} s on the server beyond the chunks the log saw saved`);
// A live chunk arrives twice only when its first answer was lost, or when the driver was killed
// between the answer and the chunk's deletion (at most one post in flight per meeting's drain).
if (dupWithoutLostAnswer > killCount * 4)
  failures.push(`${dupWithoutLostAnswer} live chunks arrived twice without a lost answer (${killCount} kills)`);
// A merged upload overlaps another only when a kill interrupted the deletion of merged chunks.
if (dup['tus twice'] > killCount) failures.push(`${dup['tus twice']} tus uploads overlap others (${killCount} kills)`);
if (totals.wrong) failures.push(`${totals.wrong} samples differ from what the device produced`);
for (const p of problems.slice(0, 10)) failures.push(`stand-in: ${p}`);

const leftover = fs.existsSync(queueDir)
  ? fs.readdirSync(queueDir).flatMap((m) =>
      fs.readdirSync(path.join(queueDir, m)).filter((f) => f.endsWith('.wav')).map((f) => `${m}/${f}`))
  : [];
if (leftover.length) failures.push(`audio left in the queue: ${leftover.slice(0, 10).join(', ')}`);
// Merged files left behind while "meta.json" says the meeting has not ended: a later start of
// the meeting rewrote it after the server had ended it, and no pass uploaded them since.
for (const m of fs.existsSync(queueDir) ? fs.readdirSync(queueDir) : []) {
  const files = fs.readdirSync(path.join(queueDir, m));
  const merged = files.filter((f) => /^tus-\d+\.wav$/.test(f));
  let meta = null;
  try {
    meta = JSON.parse(fs.readFileSync(path.join(queueDir, m, 'meta.json'), 'utf8'));
  } catch {}
  if (merged.length && meta && meta.ended === false)
    failures.push(
      `${m}: ${merged.join(', ')} still wait for their tus upload while "meta.json" says the meeting has not ` +
        'ended (a later start of the meeting rewrote it): merged audio stranded');
}

// ---------------------------------------------------------------------------------------------
// The figures.

const injected = injectedFaults();
const figureLines = [];
const figure = (line) => {
  console.log(line);
  figureLines.push(line);
};
figure(`reliability: seed ${seed}`);
figure(`  meetings            ${totals.meetings} (${segments} recordings; a meeting may be continued after a kill)`);
figure(`  audio expected      ${sec(totals.expectedSamples)} s (server holds ${sec(totals.heldSamples)} s, ${sec(totals.extra)} s of it saved just before a kill)`);
figure(`  faults injected     ${injected} (${Object.entries(faults.counts).map(([k, v]) => `${k} ${v}`).join(', ')})`);
figure(`  kills               ${killCount} of ${runsStarted} runs (${aimedKills} aimed at an after-meeting upload)`);
figure(`  samples lost        ${totals.lost}`);
figure(`  samples wrong       ${totals.wrong}`);
figure(`  duplicates          ${Object.entries(dup).map(([k, v]) => `${k} ${v} (${sec(dupSamples[k])} s)`).join(', ')}`);
figure(`                      (live copies after a lost answer ${dup['live chunk twice'] - dupWithoutLostAnswer}, after a kill ${dupWithoutLostAnswer})`);
figure(`  tus uploads         ${tusComplete} complete, ${tusAbandoned} abandoned`);
figure(`  requests cut off    ${standinErrors} (by kills)`);
figure(`  wall time           ${((Date.now() - started) / 1000).toFixed(0)} s`);
if (args.figures && !selftest) {
  fs.mkdirSync(path.dirname(args.figures), { recursive: true });
  fs.writeFileSync(args.figures, `${figureLines.join('\n')}\n${failures.length ? 'reliability: FAILED' : 'reliability: PASSED'}\n`);
}
if (selftest) {
  console.log(totals.lost > 0 ? 'self-test: the check caught the dropped chunk' : 'self-test: the check MISSED the dropped chunk');
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(totals.lost > 0 ? 0 : 1);
}
if (failures.length) {
  console.log('FAILED:');
  for (const f of failures) console.log(`  ${f}`);
  console.log(`work directory kept: ${work}`);
  process.exit(1);
}
if (process.env.LUMARELLE_RELIABILITY_KEEP === '1') console.log(`work directory kept: ${work}`);
else fs.rmSync(work, { recursive: true, force: true });
console.log('reliability: PASSED');
process.exit(0);
