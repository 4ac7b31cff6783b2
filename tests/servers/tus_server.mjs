// A real tus 1.0.0 server (@tus/server with its file store) on 127.0.0.1 and an ephemeral port.
//
//   node tus_server.mjs <directory>
//
// Uploads are created under "/v1/uploads" and stored as files named by their id in
// <directory>. GET /_log answers the requests seen so far as JSON
// ([{method, path, uploadOffset, length, conn}]); every tus request is recorded before the
// tus server handles it.
import http from 'node:http';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const directory = process.argv[2];
if (!directory) {
  process.stderr.write('usage: node tus_server.mjs <directory>\n');
  process.exit(2);
}

const tus = new Server({ path: '/v1/uploads', datastore: new FileStore({ directory }) });
const log = [];
let connections = 0;

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/_log') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(log));
    return;
  }
  log.push({
    method: req.method,
    path: req.url,
    uploadOffset: req.headers['upload-offset'] ?? null,
    length: Number(req.headers['content-length'] ?? 0),
    conn: req.socket.connId,
  });
  tus.handle(req, res).catch((e) => {
    process.stderr.write(`tus handler failed: ${e}\n`);
    if (!res.headersSent) res.writeHead(500);
    res.end();
  });
});
server.on('connection', (socket) => {
  socket.connId = ++connections;
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
