// A local stand-in for the web application's API, on 127.0.0.1 and an ephemeral port.
//
//   node api_standin.mjs <tus-directory> [--token <token>]
//
// Prints "listening <port>" on stdout once it accepts connections; logs go to stderr.
//
// What a client under test sees:
//   POST /v1/meetings/{id}/audio?offsetMs=..[&sources=..]   live chunk upload
//   POST/HEAD/PATCH /v1/uploads[/{id}]                       tus 1.0.0 (@tus/server, file store
//                                                            in <tus-directory>)
// Both check "Authorization: Bearer <token>" when a token is set (none set: no check). By
// default a chunk is stored and answered 201.
//
// The test drives it under /_control/ (JSON in, JSON out; the client under test never uses
// that path):
//   POST /_control/token        {"token": "t" | null, "status": 401|403}  expected token (null:
//                               no check), the status of a refused sign-in; clears a revocation
//   POST /_control/audio/script {"answers": [Answer...], "default": Answer}  answers for the
//                               next live posts, in order; afterwards the default (201)
//   POST /_control/audio/ended  {"meetingId": "m", "fromOffsetMs": n} or {"meetingId": "m",
//                               "afterStored": k}: posts of that meeting answer 409 from the
//                               given offset on, or once k of its chunks are stored
//   POST /_control/tus/script   {"answers": [Answer...]}  answers that replace the tus server's
//                               for the next matching tus requests ("method" selects POST,
//                               HEAD or PATCH; without it any tus request matches)
//   POST /_control/random       {"seed": n, "audio": Rates, "tus": Rates, "slowMs": n,
//                               "burst": [min, max]}  a seeded random fault schedule; Rates =
//                               {"burst503": p, "reset": p, "unauthorized": p, "ended": p,
//                               "slow": p, "cut": p} per request ("ended": live posts only;
//                               "cut": tus PATCH only); {"seed": null} turns it off
//   GET  /_control/chunks[?meetingId=m][&bytes=1]  every live post seen: seq, meetingId,
//                               offsetMs, sources, query, contentType, authorization, size,
//                               status (the answer; "reset" for a reset), stored, time (ms
//                               since start), receivedAt (epoch ms), bytes (base64, with bytes=1)
//   GET  /_control/chunks/{seq}/bytes  the body of one live post, raw
//   GET  /_control/tus/uploads  uploads in the file store: id, size, offset, metadata, path
//   GET  /_control/tus/requests every tus request: method, path, uploadOffset, uploadLength,
//                               uploadMetadata, contentLength, authorization, status
//   GET  /_control/stats        requests and injected faults counted by kind, token state
//   POST /_control/reset        forgets everything and empties <tus-directory>
//
// Answer = {"status": n, "body": "text" | "json": {...}, "headers": {...}, "delayMs": n,
//           "reset": true, "cutAfterBytes": n, "times": n}
//   reset: the connection is reset without an answer; delayMs: wait before answering (or
//   before handing the request to the tus server when no status is given); cutAfterBytes (tus,
//   without a status): the tus server takes the request, and the connection is reset once
//   about n body bytes have arrived; times: how many requests the answer serves (1 by default).
import fs from 'node:fs';
import fsProm from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const args = process.argv.slice(2);
const directory = args[0];
if (!directory) {
  process.stderr.write('usage: node api_standin.mjs <tus-directory> [--token <token>]\n');
  process.exit(2);
}
let initialToken = null;
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--token' && i + 1 < args.length) initialToken = args[++i];
}

const log = (msg) => process.stderr.write(`[api-standin] ${msg}\n`);

const store = new FileStore({ directory });
const tus = new Server({ path: '/v1/uploads', datastore: store });

// ---------------------------------------------------------------------------------------------
// State

function freshState() {
  return {
    token: initialToken,
    authStatus: 401,
    tokenRevoked: false, // a random "unauthorized" fault: every request 401 until a new token
    audioScript: [],
    audioDefault: { status: 201 },
    ended: new Map(), // meetingId -> {fromOffsetMs?, afterStored?, now: bool}
    storedCount: new Map(), // meetingId -> chunks stored
    tusScript: [],
    chunks: [],
    tusRequests: [],
    random: null,
    stats: {
      requests: { audio: 0, tus: 0 },
      faults: {
        audio: { burst503: 0, reset: 0, unauthorized: 0, ended: 0, slow: 0, cut: 0, scripted: 0 },
        tus: { burst503: 0, reset: 0, unauthorized: 0, ended: 0, slow: 0, cut: 0, scripted: 0 },
      },
    },
  };
}
let state = freshState();
const started = performance.now();

// mulberry32: a small seeded generator, so a fault schedule repeats with its seed.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// ---------------------------------------------------------------------------------------------
// Helpers

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function resetConnection(req) {
  const s = req.socket;
  if (typeof s.resetAndDestroy === 'function') s.resetAndDestroy();
  else s.destroy();
}

// Writes an Answer that carries a status (or a reset). Answers the status written.
function writeAnswer(req, res, answer) {
  if (answer.reset) {
    resetConnection(req);
    return 'reset';
  }
  const headers = { ...(answer.headers ?? {}) };
  let body = '';
  if (answer.json !== undefined) {
    body = JSON.stringify(answer.json);
    headers['Content-Type'] ??= 'application/json';
  } else if (answer.body !== undefined) {
    body = String(answer.body);
  }
  headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(answer.status, headers);
  res.end(body);
  return answer.status;
}

// Takes the next scripted answer that matches `method` (any when the answer names none).
function takeScripted(script, method) {
  const i = script.findIndex((a) => !a.method || a.method.toUpperCase() === method);
  if (i < 0) return null;
  const a = script[i];
  const left = (a.times ?? 1) - 1;
  if (left <= 0) script.splice(i, 1);
  else a.times = left;
  return a;
}

function authorized(req) {
  if (state.tokenRevoked) return false;
  if (state.token === null) return true;
  return req.headers.authorization === `Bearer ${state.token}`;
}

// A random fault for one request of `kind` ("audio" or "tus"), or null.
function randomFault(kind, method = 'POST', contentLength = null) {
  const r = state.random;
  if (!r) return null;
  if (r.burstLeft[kind] > 0) {
    r.burstLeft[kind]--;
    return { kind: 'burst503', answer: { status: 503, body: '' } };
  }
  const rates = r.rates[kind] ?? {};
  const x = r.next();
  let acc = 0;
  for (const name of ['burst503', 'reset', 'unauthorized', 'ended', 'slow', 'cut']) {
    acc += Number(rates[name] ?? 0);
    if (x >= acc) continue;
    switch (name) {
      case 'burst503': {
        const [lo, hi] = r.burst;
        r.burstLeft[kind] = lo + Math.floor(r.next() * (hi - lo + 1)) - 1;
        return { kind: name, answer: { status: 503, body: '' } };
      }
      case 'reset':
        return { kind: name, answer: { reset: true } };
      case 'unauthorized':
        state.tokenRevoked = true;
        return { kind: name, answer: { status: state.authStatus, body: '' } };
      case 'ended':
        return kind === 'audio' ? { kind: name, answer: { status: 409, body: '' } } : null;
      case 'slow':
        return { kind: name, answer: { delayMs: r.slowMs } };
      case 'cut': {
        // tus PATCH only: the connection breaks part-way through the body.
        if (kind !== 'tus' || method !== 'PATCH') return null;
        const length = Number(contentLength ?? 0);
        return { kind: name, answer: { cutAfterBytes: Math.floor(r.next() * length) } };
      }
    }
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Live chunk upload

const AUDIO_PATH = /^\/v1\/meetings\/([^/?]+)\/audio$/;

async function handleAudio(req, res, url, meetingId) {
  state.stats.requests.audio++;
  const body = await readBody(req);
  const q = url.searchParams;
  const chunk = {
    seq: state.chunks.length,
    meetingId: decodeURIComponent(meetingId),
    offsetMs: q.get('offsetMs'),
    sources: q.get('sources'),
    query: url.search.startsWith('?') ? url.search.slice(1) : url.search,
    contentType: req.headers['content-type'] ?? null,
    authorization: req.headers.authorization ?? null,
    size: body.length,
    status: null,
    stored: false,
    time: Math.round(performance.now() - started),
    receivedAt: Date.now(),
    body,
  };
  state.chunks.push(chunk);

  let answer;
  const faults = state.stats.faults.audio;
  const fault = randomFault('audio');
  if (fault) {
    faults[fault.kind]++;
    if (fault.kind === 'ended') {
      state.ended.set(chunk.meetingId, { now: true });
    }
    answer = fault.answer;
  }
  if (!answer || (answer.status === undefined && !answer.reset)) {
    const delay = answer?.delayMs ?? 0;
    if (!authorized(req)) {
      answer = { status: state.authStatus, body: '', delayMs: delay };
    } else if (isEnded(chunk)) {
      answer = { status: 409, json: { detail: 'meeting has ended' }, delayMs: delay };
    } else {
      const scripted = takeScripted(state.audioScript, 'POST');
      if (scripted) faults.scripted++;
      answer = { ...(scripted ?? state.audioDefault) };
      if (delay && !answer.delayMs) answer.delayMs = delay;
    }
  }
  if (answer.delayMs) await sleep(answer.delayMs);
  const status = writeAnswer(req, res, { status: 201, ...answer });
  chunk.status = status;
  chunk.stored = typeof status === 'number' && status >= 200 && status < 300;
  if (chunk.stored) {
    state.storedCount.set(chunk.meetingId, (state.storedCount.get(chunk.meetingId) ?? 0) + 1);
  }
  log(`audio ${chunk.meetingId} offsetMs=${chunk.offsetMs} sources=${chunk.sources} -> ${status}`);
}

function isEnded(chunk) {
  const e = state.ended.get(chunk.meetingId);
  if (!e) return false;
  if (e.now) return true;
  if (e.fromOffsetMs !== undefined && Number(chunk.offsetMs) >= e.fromOffsetMs) return true;
  if (e.afterStored !== undefined && (state.storedCount.get(chunk.meetingId) ?? 0) >= e.afterStored) {
    e.now = true; // once ended, the meeting stays ended
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// tus

async function handleTus(req, res) {
  state.stats.requests.tus++;
  const entry = {
    method: req.method,
    path: req.url,
    uploadOffset: req.headers['upload-offset'] ?? null,
    uploadLength: req.headers['upload-length'] ?? null,
    uploadMetadata: req.headers['upload-metadata'] ?? null,
    contentLength: req.headers['content-length'] ?? null,
    authorization: req.headers.authorization ?? null,
    status: null,
    time: Math.round(performance.now() - started),
  };
  state.tusRequests.push(entry);
  res.on('finish', () => {
    if (entry.status === null) entry.status = res.statusCode;
  });

  const faults = state.stats.faults.tus;
  let answer = null;
  const fault = randomFault('tus', req.method, req.headers['content-length']);
  if (fault) {
    faults[fault.kind]++;
    answer = fault.answer;
  }
  if (!answer || (answer.status === undefined && !answer.reset)) {
    const delay = answer?.delayMs ?? 0;
    const cut = answer?.cutAfterBytes;
    if (!authorized(req)) {
      answer = { status: state.authStatus, body: '', delayMs: delay };
    } else {
      const scripted = takeScripted(state.tusScript, req.method);
      if (scripted) faults.scripted++;
      answer = scripted ? { ...scripted } : { delayMs: delay };
      if (delay && !answer.delayMs) answer.delayMs = delay;
      const passes = answer.status === undefined && !answer.reset;
      if (cut !== undefined && passes && answer.cutAfterBytes === undefined) {
        answer.cutAfterBytes = cut;
      }
    }
  }
  if (answer.delayMs) await sleep(answer.delayMs);
  if (answer.reset || answer.status !== undefined) {
    // Answered here: drain what the client sends so that the answer is read cleanly.
    if (!answer.reset) await readBody(req).catch(() => {});
    entry.status = writeAnswer(req, res, answer);
    return;
  }
  if (answer.cutAfterBytes !== undefined) cutAfter(req, entry, Number(answer.cutAfterBytes));
  await tus.handle(req, res);
}

// Resets the connection once about `n` body bytes have arrived (a little more may reach the tus
// server: the chunk that crosses the limit). The tus server keeps what it received.
function cutAfter(req, entry, n) {
  const socket = req.socket;
  const headerBytes = socket.bytesRead; // the request head has been read by now
  let seen = -headerBytes;
  const onData = (chunk) => {
    seen += chunk.length;
    if (seen >= n) {
      socket.off('data', onData);
      entry.status = 'reset';
      resetConnection(req);
    }
  };
  if (n <= 0) {
    entry.status = 'reset';
    resetConnection(req);
    return;
  }
  socket.on('data', onData);
}

async function listUploads() {
  let names = [];
  try {
    names = await fsProm.readdir(directory);
  } catch {
    return [];
  }
  const uploads = [];
  for (const name of names.sort()) {
    if (name.endsWith('.json')) continue;
    try {
      const u = await store.getUpload(name);
      uploads.push({
        id: u.id,
        size: u.size ?? null,
        offset: u.offset,
        metadata: u.metadata ?? {},
        path: path.resolve(directory, name),
        creationDate: u.creation_date ?? null,
      });
    } catch {
      // not an upload of the store
    }
  }
  return uploads;
}

// ---------------------------------------------------------------------------------------------
// Control

function chunkView(c, withBytes) {
  const { body, ...rest } = c;
  return withBytes ? { ...rest, bytes: body.toString('base64') } : rest;
}

async function handleControl(req, res, url) {
  const route = `${req.method} ${url.pathname}`;
  const input = req.method === 'POST' ? await readBody(req) : Buffer.alloc(0);
  let json = {};
  if (input.length) {
    try {
      json = JSON.parse(input.toString('utf8'));
    } catch (e) {
      sendJson(res, 400, { error: `bad JSON: ${e.message}` });
      return;
    }
  }
  switch (route) {
    case 'POST /_control/token':
      state.token = json.token ?? null;
      if (json.status !== undefined) state.authStatus = json.status;
      state.tokenRevoked = false;
      sendJson(res, 200, { token: state.token });
      return;
    case 'POST /_control/audio/script':
      state.audioScript = Array.isArray(json.answers) ? json.answers.map((a) => ({ ...a })) : [];
      if (json.default) state.audioDefault = json.default;
      sendJson(res, 200, { queued: state.audioScript.length });
      return;
    case 'POST /_control/audio/ended': {
      const e = {};
      if (json.fromOffsetMs !== undefined) e.fromOffsetMs = Number(json.fromOffsetMs);
      if (json.afterStored !== undefined) e.afterStored = Number(json.afterStored);
      if (e.fromOffsetMs === undefined && e.afterStored === undefined) e.now = true;
      state.ended.set(String(json.meetingId), e);
      sendJson(res, 200, {});
      return;
    }
    case 'POST /_control/tus/script':
      state.tusScript = Array.isArray(json.answers) ? json.answers.map((a) => ({ ...a })) : [];
      sendJson(res, 200, { queued: state.tusScript.length });
      return;
    case 'POST /_control/random':
      if (json.seed === null || json.seed === undefined) {
        state.random = null;
      } else {
        state.random = {
          next: seeded(Number(json.seed)),
          rates: { audio: json.audio ?? {}, tus: json.tus ?? {} },
          slowMs: Number(json.slowMs ?? 2000),
          burst: json.burst ?? [1, 4],
          burstLeft: { audio: 0, tus: 0 },
        };
      }
      sendJson(res, 200, {});
      return;
    case 'GET /_control/chunks': {
      const id = url.searchParams.get('meetingId');
      const withBytes = url.searchParams.get('bytes') === '1';
      const list = state.chunks.filter((c) => id === null || c.meetingId === id);
      sendJson(res, 200, list.map((c) => chunkView(c, withBytes)));
      return;
    }
    case 'GET /_control/tus/uploads':
      sendJson(res, 200, await listUploads());
      return;
    case 'GET /_control/tus/requests':
      sendJson(res, 200, state.tusRequests);
      return;
    case 'GET /_control/stats':
      sendJson(res, 200, {
        ...state.stats,
        token: state.token,
        tokenRevoked: state.tokenRevoked,
        chunksStored: state.chunks.filter((c) => c.stored).length,
      });
      return;
    case 'POST /_control/reset': {
      state = freshState();
      for (const name of await fsProm.readdir(directory).catch(() => [])) {
        await fsProm.rm(path.join(directory, name), { force: true, recursive: true });
      }
      sendJson(res, 200, {});
      return;
    }
  }
  const m = /^\/_control\/chunks\/(\d+)\/bytes$/.exec(url.pathname);
  if (req.method === 'GET' && m) {
    const c = state.chunks[Number(m[1])];
    if (!c) {
      sendJson(res, 404, { error: 'no such chunk' });
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': c.body.length });
    res.end(c.body);
    return;
  }
  sendJson(res, 404, { error: `unknown control request ${route}` });
}

// ---------------------------------------------------------------------------------------------
// Server

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let work;
  if (url.pathname.startsWith('/_control/')) {
    work = handleControl(req, res, url);
  } else if (url.pathname === '/v1/uploads' || url.pathname.startsWith('/v1/uploads/')) {
    work = handleTus(req, res);
  } else {
    const m = AUDIO_PATH.exec(url.pathname);
    if (m && req.method === 'POST') {
      work = handleAudio(req, res, url, m[1]);
    } else {
      work = readBody(req).then(() => sendJson(res, m ? 405 : 404, { detail: 'not found' }));
    }
  }
  work.catch((e) => {
    log(`handler failed: ${e?.stack ?? e}`);
    if (!res.headersSent) sendJson(res, 500, { detail: String(e) });
    else res.end();
  });
});
server.keepAliveTimeout = 30000;
fs.mkdirSync(directory, { recursive: true });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
