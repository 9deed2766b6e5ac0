// A small Express application run on Node behind the gateway: a login with a
// session and CSRF-protected forms, uploads, and files served with entity
// tags and ranges. Its data come from the environment (APP_FILES, APP_LOG,
// APP_USER, APP_PASSWORD, APP_API_TOKEN);
// it prints "listening on PORT" once it takes requests.
"use strict";
const crypto = require("node:crypto");
const fs = require("node:fs");
const express = require("express");
const session = require("express-session");
const multer = require("multer");

const USER = process.env.APP_USER || "grace";
const PASSWORD = process.env.APP_PASSWORD || "pw-hopper-1906";
const API_TOKEN = process.env.APP_API_TOKEN || "tests-token-7f3a";
const LIMITED_BODY = 1000000;
const log = process.env.APP_LOG || "/dev/null";

const app = express();
// Behind the gateway, which reaches it from 127.0.0.1: its X-Forwarded-*
// name the client.
app.set("trust proxy", "127.0.0.1");

// One JSON line per request: what the application received and its answer.
app.use((req, res, next) => {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  req.record = {
    method: req.method, path: req.path, query: req.url.split("?")[1] || "",
    headers, remote: req.socket.remoteAddress, remotePort: String(req.socket.remotePort),
    protocol: "HTTP/" + req.httpVersion,
  };
  res.on("finish", () => {
    req.record.status = res.statusCode;
    fs.appendFileSync(log, JSON.stringify(req.record) + "\n");
  });
  next();
});

function digest() {
  const hash = crypto.createHash("sha256");
  let size = 0;
  return {
    update(chunk) { hash.update(chunk); size += chunk.length; },
    result() { return { size, sha256: hash.digest("hex") }; },
  };
}

function hashStream(stream, done) {
  const d = digest();
  stream.on("data", (chunk) => d.update(chunk));
  stream.on("end", () => done(null, d.result()));
  stream.on("error", done);
}

// A multer storage that keeps only each file's size and hash.
const hashingStorage = {
  _handleFile(req, file, cb) { hashStream(file.stream, cb); },
  _removeFile(req, file, cb) { cb(null); },
};

app.post("/upload/", multer({ storage: hashingStorage }).any(), (req, res) => {
  const files = req.files.map((f) => ({ field: f.fieldname, name: f.originalname,
                                        size: f.size, sha256: f.sha256 }));
  req.record.body = { files, fields: { ...req.body } };
  res.json(req.record.body);
});

app.put("/put/:name", (req, res, next) => {
  hashStream(req, (err, result) => {
    if (err) return next(err);
    req.record.body = { name: req.params.name, ...result };
    res.status(201).json(req.record.body);
  });
});

// Refuses a body over its limit from the announced length, unread.
app.post("/limited/", (req, res, next) => {
  if (Number(req.get("content-length") || 0) > LIMITED_BODY) {
    req.record.body = { refused: true };
    res.status(413).set("Connection", "close").type("text/plain").send("too large\n");
    return;
  }
  hashStream(req, (err, result) => {
    if (err) return next(err);
    req.record.body = result;
    res.json(result);
  });
});

app.get("/api/notes/", (req, res) => {
  if (req.get("authorization") !== "Bearer " + API_TOKEN) {
    res.status(401).set("WWW-Authenticate", "Bearer").json({ error: "token required" });
    return;
  }
  res.json({ notes: ["from the API"] });
});

app.get("/whoami/", (req, res) => {
  res.json({ absolute: `${req.protocol}://${req.host}/account/`,
             secure: req.secure, client: req.ip });
});

app.get("/page/", (req, res) => res.type("text/plain").send("a page with an entity tag\n"));

app.use("/files", express.static(process.env.APP_FILES || __dirname));

// Everything below has a session, and every unsafe request carries its CSRF
// token, as a form field or in the X-CSRF-Token header.
app.use(session({ secret: "tests-only-not-a-secret", resave: false, saveUninitialized: true,
                  name: "sid", cookie: { httpOnly: true, sameSite: "lax" } }));
app.use(express.urlencoded({ extended: false }));
app.use((req, res, next) => {
  if (!req.session.csrf) req.session.csrf = crypto.randomBytes(18).toString("base64url");
  if (["GET", "HEAD"].includes(req.method)) return next();
  const sent = (req.body && req.body._csrf) || req.get("x-csrf-token");
  if (sent !== req.session.csrf) {
    res.status(403).type("text/plain").send("CSRF token missing or wrong\n");
    return;
  }
  next();
});

const escape = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const page = (title, body) =>
  `<!doctype html><html><head><title>${title}</title></head><body>${body}</body></html>`;

app.get("/login/", (req, res) => {
  const error = req.query.failed ? '<p id="error">Wrong name or password.</p>' : "";
  res.send(page("Sign in", `<h1>Sign in</h1>${error}
<form method="post" action="/login/">
  <input type="hidden" name="_csrf" value="${req.session.csrf}">
  <label>Name <input name="username" autocomplete="username"></label>
  <label>Password <input name="password" type="password" autocomplete="current-password"></label>
  <button id="signin" type="submit">Sign in</button>
</form>`));
});

app.post("/login/", (req, res, next) => {
  if (req.body.username !== USER || req.body.password !== PASSWORD) {
    res.redirect(303, "/login/?failed=1");
    return;
  }
  // A new session at login, as session fixation demands.
  req.session.regenerate((err) => {
    if (err) return next(err);
    req.session.user = USER;
    req.session.csrf = crypto.randomBytes(18).toString("base64url");
    req.session.notes = [];
    res.redirect(303, "/account/");
  });
});

function signedIn(req, res, next) {
  if (req.session.user) return next();
  if (req.method === "GET") res.redirect(302, "/login/?next=" + encodeURIComponent(req.path));
  else res.status(403).type("text/plain").send("sign in first\n");
}

app.get("/account/", signedIn, (req, res) => {
  const notes = req.session.notes.map((n) => `<li>${escape(n)}</li>`).join("");
  res.send(page("Account", `<h1>Signed in as <span id="user">${escape(req.session.user)}</span></h1>
<ul id="notes">${notes}</ul>
<form method="post" action="/account/">
  <input type="hidden" name="_csrf" value="${req.session.csrf}">
  <input name="note"><button id="add" type="submit">Add</button>
</form>
<form method="post" action="/logout/">
  <input type="hidden" name="_csrf" value="${req.session.csrf}">
  <button id="logout" type="submit">Sign out</button>
</form>
<script>
  // The page's own script posts with the token in a header, as AJAX code does.
  window.postNote = async (note) => {
    const token = document.querySelector("[name=_csrf]").value;
    const reply = await fetch("/ajax/note/", {
      method: "POST", credentials: "same-origin",
      headers: {"X-CSRF-Token": token, "X-Requested-With": "XMLHttpRequest"},
      body: new URLSearchParams({note}),
    });
    return {status: reply.status, text: await reply.text()};
  };
</script>`));
});

app.post("/account/", signedIn, (req, res) => {
  req.session.notes.push(String(req.body.note || ""));
  res.redirect(303, "/account/");
});

app.post("/ajax/note/", signedIn, (req, res) => {
  req.session.notes.push(String(req.body.note || ""));
  res.json({ notes: req.session.notes });
});

app.post("/logout/", (req, res, next) => {
  req.session.destroy((err) => (err ? next(err) : res.redirect(303, "/login/")));
});

// With APP_TLS_CERT and APP_TLS_KEY it listens with TLS only, as an
// application does behind a gateway that reaches it over HTTPS.
const server = process.env.APP_TLS_CERT
  ? require("node:https").createServer(
      { cert: fs.readFileSync(process.env.APP_TLS_CERT), key: fs.readFileSync(process.env.APP_TLS_KEY) },
      app)
  : require("node:http").createServer(app);
server.listen(0, "127.0.0.1", () => {
  console.log(`listening on ${server.address().port}`);
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
