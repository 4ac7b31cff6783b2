// Pages for the window shell tests, on 127.0.0.1 with an ephemeral port.
//   /app            a plain page (the "remote web app")
//   /frame?src=URL  a page with an iframe of URL; messages from frames collect in
//                   window.frameResults. With spy=1 before src, every text the page's
//                   JSON.parse reads that holds "recording" collects in window.seen (what an
//                   event's dispatch into this main frame would show it)
//   /probe?cmd=C    calls command C through the bridge on load and posts the outcome to its
//                   parent as {cmd, ok} or {cmd, err}
//   /listener?event=E  listens to event E through the bridge on load, posts the outcome to its
//                   parent as {listen: "ok"} or {listen: "failed", err}, then every event's
//                   payload as {payload}
//   /rawlisten?event=E  subscribes to event E by calling the bridge's invoke with
//                   "plugin:event|listen" itself, past the bridge script's own check, and posts
//                   {raw: "ok"} or {raw: "failed", err} to its parent
// With "--tls <key> <cert>" it serves https.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";

const html = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
  `<body>${body}</body></html>`;

const handler = (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  let page;
  if (url.pathname === "/app") {
    page = html("app", "<p>remote app</p>");
  } else if (url.pathname === "/frame") {
    const src = JSON.stringify(url.searchParams.get("src") ?? "");
    const spy =
      url.searchParams.get("spy") === "1"
        ? `<script>window.seen = [];
           const parse = JSON.parse;
           JSON.parse = function (text, reviver) {
             if (typeof text === "string" && text.includes("recording")) window.seen.push(text);
             return parse.call(this, text, reviver);
           };</script>`
        : "";
    page = html(
      "frame",
      `${spy}<script>window.frameResults = [];
       addEventListener("message", (e) => window.frameResults.push(e.data));</script>
       <iframe id="child"></iframe>
       <script>document.getElementById("child").src = ${src};</script>`,
    );
  } else if (url.pathname === "/probe") {
    const cmd = JSON.stringify(url.searchParams.get("cmd") ?? "");
    page = html(
      "probe",
      `<script>
       const cmd = ${cmd};
       const post = (r) => parent.postMessage(Object.assign({ cmd, origin: location.origin }, r), "*");
       if (!window.__TAURI__) post({ err: "no bridge" });
       else window.__TAURI__.core.invoke(cmd, {}).then((ok) => post({ ok }), (err) => post({ err: String(err) }));
       </script>`,
    );
  } else if (url.pathname === "/listener") {
    const event = JSON.stringify(url.searchParams.get("event") ?? "");
    page = html(
      "listener",
      `<script>
       const post = (r) => parent.postMessage(r, "*");
       window.__TAURI__.event
         .listen(${event}, (e) => post({ payload: e.payload }))
         .then(() => post({ listen: "ok" }), (err) => post({ listen: "failed", err: String(err) }));
       </script>`,
    );
  } else if (url.pathname === "/rawlisten") {
    const event = JSON.stringify(url.searchParams.get("event") ?? "");
    page = html(
      "rawlisten",
      `<script>
       const post = (r) => parent.postMessage(r, "*");
       window.__TAURI__.core
         .invoke("plugin:event|listen", { event: ${event} })
         .then(() => post({ raw: "ok" }), (err) => post({ raw: "failed", err: String(err) }));
       </script>`,
    );
  } else {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found");
    return;
  }
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(page);
};

const server =
  process.argv[2] === "--tls"
    ? https.createServer(
        { key: fs.readFileSync(process.argv[3]), cert: fs.readFileSync(process.argv[4]) },
        handler,
      )
    : http.createServer(handler);

server.listen(0, "127.0.0.1", () => {
  console.log(`listening ${server.address().port}`);
});
