// The test web app and the API stand-in for the end-to-end tests of the program.
//
// Serves one HTML page on several origins: the local development origin
// (http://localhost:5173, on 127.0.0.1 and ::1) and three loopback origins with ephemeral
// ports ("a", "b", "c"). The page uses the bridge the program injects: it subscribes to the
// three events, reports every event, and runs the steps the test queues (invoke a command,
// navigate) and reports their outcome. Every origin reaches the same state, so the test reads
// one log whichever origin the main window shows.
//
// Also the web app's API stand-in (origin "api"): live chunk posts at
// /v1/meetings/<id>/audio are recorded (query, authorization, size, RMS of the samples) and
// answered 201; 503 while the test has switched the API to "unavailable", 422 with a detail
// text while it is "reject", and never while it is "hang".
//
// Test control (any origin, but the test uses "a"):
//   GET  /t/origins            -> {"dev", "a", "b", "c", "api"}
//   POST /t/push   {step}      -> queues a step for the page: {"op":"invoke","command","args"}
//                                 (with "detach": true the page does not wait for its answer
//                                 before it runs the next step),
//                                 {"op":"navigate","url"} or {"op":"back"} (history.back());
//                                 answers {"id"}
//   GET  /t/log?since=N        -> {"next", "entries": [...]}: what pages reported
//   GET  /t/chunks             -> the chunks the API received
//   POST /t/api {"mode"}       -> "ok", "unavailable", "reject" or "hang"
// Page side: GET /t/next (long poll for a step), POST /t/report.
//
// Prints "listening <port of a>" once every origin accepts connections. When port 5173 of
// localhost is taken, writes "port 5173 on localhost is busy" to stderr and exits with code 3.
import http from "node:http";

const log = [];
const steps = [];
const waiting = [];
const chunks = [];
let apiMode = "ok";
let nextStep = 1;
const origins = {};

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Lumarelle test web app</title></head>
<body><h1>Test web app</h1><pre id="out"></pre>
<script>
(() => {
  const report = (kind, data) =>
    fetch("/t/report", {
      method: "POST",
      body: JSON.stringify({ kind, origin: location.origin, path: location.pathname, data }),
    }).catch(() => {});
  const bridge = window.__TAURI__;
  const invoke = bridge && bridge.core && bridge.core.invoke;
  const text = (e) => (typeof e === "string" ? e : e && e.message ? e.message : JSON.stringify(e));

  async function run(step) {
    if (step.op === "navigate" || step.op === "back") {
      await report("result", { id: step.id, ok: true, value: null });
      if (step.op === "back") history.back();
      else location.href = step.url;
      return false;
    }
    if (step.op === "invoke" && step.detach) {
      // Runs beside the steps that follow; its result is reported when it comes.
      invoke(step.command, step.args).then(
        (value) => report("result", { id: step.id, ok: true, value }),
        (e) => report("result", { id: step.id, ok: false, error: text(e) }),
      );
      return true;
    }
    if (step.op === "invoke") {
      try {
        const value = await invoke(step.command, step.args);
        await report("result", { id: step.id, ok: true, value });
      } catch (e) {
        await report("result", { id: step.id, ok: false, error: text(e) });
      }
    }
    return true;
  }

  async function loop() {
    for (;;) {
      let step = null;
      try {
        const r = await fetch("/t/next", { cache: "no-store" });
        if (r.status === 200) step = await r.json();
      } catch (e) {
        await new Promise((ok) => setTimeout(ok, 200));
      }
      if (step && !(await run(step))) return;
    }
  }

  (async () => {
    // Two animation frames on: the page has been painted.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => report("painted", { at: performance.now() })),
    );
    await report("loaded", { bridge: !!invoke });
    if (bridge) {
      for (const name of ["capture://status", "capture://error", "names://update"]) {
        try {
          await bridge.event.listen(name, (e) => report("event", { event: e.event, payload: e.payload }));
        } catch (e) {
          await report("listen-failed", { event: name, error: text(e) });
        }
      }
    }
    await report("ready", {});
    loop();
  })();
})();
</script></body></html>`;

function body(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => resolve(Buffer.concat(parts)));
  });
}

function json(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
  res.end(text);
}

function rmsOf(wav) {
  if (wav.length <= 44) return 0;
  let sum = 0;
  const n = Math.floor((wav.length - 44) / 2);
  for (let i = 0; i < n; i++) {
    const s = wav.readInt16LE(44 + 2 * i) / 32768;
    sum += s * s;
  }
  return Math.sqrt(sum / Math.max(1, n));
}

function giveStep() {
  while (waiting.length && steps.length) {
    const res = waiting.shift();
    if (res.writableEnded || res.destroyed) continue;
    json(res, 200, steps.shift());
  }
}

async function handle(req, res) {
  const url = new URL(req.url, "http://x");
  const path = url.pathname;
  const audio = path.match(/^\/v1\/meetings\/([^/]+)\/audio$/);
  if (audio && req.method === "POST") {
    const data = await body(req);
    if (apiMode === "unavailable") return json(res, 503, { detail: "unavailable for the test" });
    if (apiMode === "hang") return; // never answers: the request stays open
    if (apiMode === "reject") return json(res, 422, { detail: 'chunk "refused"\nby the test' });
    chunks.push({
      meetingId: decodeURIComponent(audio[1]),
      offsetMs: Number(url.searchParams.get("offsetMs")),
      sources: url.searchParams.get("sources"),
      authorization: req.headers["authorization"] || null,
      size: data.length,
      rms: rmsOf(data),
    });
    return json(res, 201, { stored: true });
  }
  if (path.startsWith("/v1/")) return json(res, 404, { detail: "not served by the stand-in" });
  if (path === "/t/origins") return json(res, 200, origins);
  if (path === "/t/push" && req.method === "POST") {
    const step = JSON.parse((await body(req)).toString() || "{}");
    step.id = nextStep++;
    steps.push(step);
    giveStep();
    return json(res, 200, { id: step.id });
  }
  if (path === "/t/next") {
    waiting.push(res);
    giveStep();
    setTimeout(() => {
      const i = waiting.indexOf(res);
      if (i >= 0) {
        waiting.splice(i, 1);
        res.writeHead(204, { "cache-control": "no-store" });
        res.end();
      }
    }, 5000);
    return;
  }
  if (path === "/t/report" && req.method === "POST") {
    const entry = JSON.parse((await body(req)).toString() || "{}");
    entry.seq = log.length;
    log.push(entry);
    return json(res, 200, null);
  }
  if (path === "/t/log") {
    const since = Number(url.searchParams.get("since") || 0);
    return json(res, 200, { next: log.length, entries: log.slice(since) });
  }
  if (path === "/t/chunks") return json(res, 200, chunks);
  if (path === "/t/api" && req.method === "POST") {
    apiMode = JSON.parse((await body(req)).toString()).mode;
    return json(res, 200, { mode: apiMode });
  }
  if (path === "/favicon.ico") {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(PAGE);
}

function serve(host, port) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      handle(req, res).catch((e) => {
        console.error(e);
        if (!res.headersSent) json(res, 500, { detail: String(e) });
      });
    });
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

try {
  await serve("127.0.0.1", 5173);
} catch (e) {
  console.error(e.code === "EADDRINUSE" ? "port 5173 on localhost is busy" : String(e));
  process.exit(3);
}
try {
  await serve("::1", 5173);
} catch (e) {
  if (e.code === "EADDRINUSE") {
    console.error("port 5173 on localhost is busy");
    process.exit(3);
  }
  // No IPv6 loopback here: 127.0.0.1 serves the name alone.
}
origins.dev = "http://localhost:5173";
for (const name of ["a", "b", "c", "api"]) {
  origins[name] = `http://127.0.0.1:${await serve("127.0.0.1", 0)}`;
}
console.log(`listening ${new URL(origins.a).port}`);
