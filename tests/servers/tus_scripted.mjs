// A scripted HTTP test peer on 127.0.0.1 and an ephemeral port: a small in-memory tus 1.0.0
// server whose answers a test can replace one by one, and a log of every request.
//
//   node tus_scripted.mjs
//
// Without a script, the server behaves as a tus server: POST to any path creates an upload
// and answers 201 with an absolute "Location" ".../uploads/<id>" under the creation path;
// HEAD and PATCH address an upload by the last path segment; unknown ids answer 404; a PATCH
// whose "Upload-Offset" differs from the stored length answers 409. Any other method answers
// 200 with the body "ok".
//
// Control endpoints (not logged):
//   POST /_script   body: {"<METHOD>": [answer, ...], ...}: replaces every script; the next
//                   requests of that method take these answers, in order, before normal
//                   behaviour resumes.
//   GET  /_log      the requests seen so far: [{method, path, headers, length, conn}]
//   GET  /_uploads  the stored uploads: {"<id>": {length, offset}}
//
// An answer is an object with any of:
//   status          status code (default 200)
//   headers         headers to send; "{offset}", "{id}" and "{port}" are replaced by the
//                   upload's offset after the request, its id and the server's port
//   body            body text
//   apply           first handle the request normally (store the bytes, create the upload),
//                   then send this answer in place of the normal one
//   hang            never answer (the connection stays open)
//   reset           reset the connection as soon as request bytes arrive
//   brokenBody      send the head announcing a longer body, a few bytes, then reset
//   slowBody        send the head and the first byte of the body, then the rest after this
//                   many milliseconds
//   sticky          the answer stays in place for every later request of that method
import http from 'node:http';

const scripts = {};
const log = [];
const uploads = {};
let nextId = 1;
let connections = 0;
let port = 0;

function fill(text, ctx) {
  return String(text)
    .replaceAll('{offset}', String(ctx.offset ?? ''))
    .replaceAll('{id}', String(ctx.id ?? ''))
    .replaceAll('{port}', String(port));
}

function lastSegment(path) {
  const p = path.split('?')[0];
  return p.substring(p.lastIndexOf('/') + 1);
}

// Normal tus behaviour; answers {status, headers, body, ctx}.
function normal(req, body) {
  const path = req.url.split('?')[0];
  if (req.method === 'POST') {
    const id = `u${nextId++}`;
    uploads[id] = {
      length: Number(req.headers['upload-length'] ?? 0),
      data: Buffer.alloc(0),
      metadata: req.headers['upload-metadata'] ?? null,
    };
    const base = path.endsWith('/') ? path.slice(0, -1) : path;
    return {
      status: 201,
      headers: { Location: `http://127.0.0.1:${port}${base}/${id}`, 'Tus-Resumable': '1.0.0' },
      body: '',
      ctx: { id, offset: 0 },
    };
  }
  if (req.method === 'HEAD' || req.method === 'PATCH') {
    const id = lastSegment(path);
    const u = uploads[id];
    if (!u) return { status: 404, headers: {}, body: 'not found', ctx: { id } };
    if (req.method === 'PATCH') {
      if (Number(req.headers['upload-offset']) !== u.data.length) {
        return { status: 409, headers: {}, body: 'offset mismatch', ctx: { id, offset: u.data.length } };
      }
      u.data = Buffer.concat([u.data, body]);
    }
    return {
      status: req.method === 'HEAD' ? 200 : 204,
      headers: { 'Upload-Offset': String(u.data.length), 'Upload-Length': String(u.length), 'Cache-Control': 'no-store' },
      body: '',
      ctx: { id, offset: u.data.length },
    };
  }
  return { status: 200, headers: {}, body: 'ok', ctx: {} };
}

function send(res, status, headers, body) {
  // Header values are written byte for byte (latin1), so tests can send bytes above 0x7E.
  const raw = [];
  for (const [k, v] of Object.entries(headers)) raw.push(k, v);
  res.writeHead(status, raw);
  res.end(body);
}

function answer(req, res, body, scripted) {
  if (!scripted) {
    const n = normal(req, body);
    send(res, n.status, n.headers, n.body);
    return;
  }
  let ctx = {};
  let status = scripted.status ?? 200;
  let headers = {};
  let text = scripted.body ?? '';
  if (scripted.apply) {
    const n = normal(req, body);
    ctx = n.ctx;
    if (scripted.status === undefined) status = n.status;
    if (scripted.headers === undefined) headers = n.headers;
  } else if (req.method === 'HEAD' || req.method === 'PATCH') {
    const id = lastSegment(req.url);
    ctx = { id, offset: uploads[id]?.data.length };
  }
  for (const [k, v] of Object.entries(scripted.headers ?? {})) headers[k] = fill(v, ctx);
  text = fill(text, ctx);
  if (scripted.brokenBody) {
    res.writeHead(status, { ...headers, 'Content-Length': '1000' });
    res.write('partial');
    setTimeout(() => res.socket?.resetAndDestroy(), 50);
    return;
  }
  if (scripted.slowBody) {
    res.writeHead(status, { ...headers, 'Content-Length': String(Buffer.byteLength(text) + 1) });
    res.write('.');
    setTimeout(() => res.end(text), scripted.slowBody);
    return;
  }
  send(res, status, headers, text);
}

const server = http.createServer((req, res) => {
  if (req.url === '/_log' && req.method === 'GET') {
    send(res, 200, { 'Content-Type': 'application/json' }, JSON.stringify(log));
    return;
  }
  if (req.url === '/_uploads' && req.method === 'GET') {
    const out = {};
    for (const [id, u] of Object.entries(uploads)) out[id] = { length: u.length, offset: u.data.length, metadata: u.metadata };
    send(res, 200, { 'Content-Type': 'application/json' }, JSON.stringify(out));
    return;
  }
  const chunks = [];
  if (req.url === '/_script' && req.method === 'POST') {
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const add = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      for (const key of Object.keys(scripts)) delete scripts[key];
      for (const [method, list] of Object.entries(add)) scripts[method] = list;
      send(res, 204, {}, '');
    });
    return;
  }
  const entry = { method: req.method, path: req.url, headers: req.headers, length: 0, conn: req.socket.connId };
  log.push(entry);
  const queue = scripts[req.method];
  const scripted = queue?.[0]?.sticky ? queue[0] : queue?.shift();
  if (scripted?.hang) {
    req.resume();
    return;
  }
  if (scripted?.reset) {
    req.once('data', () => req.socket.resetAndDestroy());
    req.once('end', () => req.socket.resetAndDestroy());
    return;
  }
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    entry.length = body.length;
    answer(req, res, body, scripted);
  });
});
server.keepAliveTimeout = 60000;
server.on('connection', (socket) => {
  socket.connId = ++connections;
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`listening ${port}\n`);
});
