// The development backend: one HTTP handler served on both loopback addresses (so that
// "localhost" reaches it whichever address it resolves to first), and an optional control
// server on 127.0.0.1 that takes the backend off the network and back for offline tests.
import http from "node:http";

import { Accounts } from "./accounts.js";
import { handleAuth } from "./authApi.js";
import { handleGraphql, loadSchema } from "./graphql.js";
import {
  HttpError,
  answerPreflight,
  applyCors,
  isLoopbackHost,
  requireJsonContent,
  requireLoopbackHost,
  sendJson,
  sendText,
} from "./http.js";
import { handleFile, handleLast, handleSync, handleUpload } from "./screenshots.js";
import { DEMO_EMAIL, DEMO_PASSWORD, seedDemo } from "./seed.js";
import { SERVICE } from "./service.js";
import { Store } from "./store.js";

export { DEMO_EMAIL, DEMO_PASSWORD, SERVICE };

const LOOPBACK = ["127.0.0.1", "::1"];

async function route(req, res, deps) {
  requireLoopbackHost(req);
  const url = new URL(req.url, "http://localhost");
  const p = url.pathname;
  if (req.method === "OPTIONS") return answerPreflight(req, res);
  applyCors(req, res);

  if (p === "/" || p === "/health") {
    if (req.method !== "GET" && req.method !== "HEAD") return sendJson(res, 405, { message: "Method not allowed" }, { Allow: "GET, HEAD" });
    return p === "/" ? sendText(res, 200, "Tarnu development backend\n") : sendJson(res, 200, { status: "ok", service: SERVICE });
  }
  if (p === "/graphql") return handleGraphql(req, res, deps);
  if (p.startsWith("/api/auth/")) return handleAuth(req, res, deps, p.slice("/api/auth".length));
  if (p === "/api/screenshot/sync") return handleSync(req, res, deps);
  if (p === "/api/screenshot/upload") return handleUpload(req, res, deps);
  if (p === "/api/screenshot/last") return handleLast(req, res, deps, undefined);
  if (p.startsWith("/api/screenshot/last/")) {
    let id;
    try {
      id = decodeURIComponent(p.slice("/api/screenshot/last/".length));
    } catch {
      throw new HttpError(400, "Malformed timer id", "BAD_REQUEST");
    }
    return handleLast(req, res, deps, id);
  }
  // Update manifest: this backend never offers an update.
  if (p === "/desktop/latest.json") {
    res.writeHead(204, { "Cache-Control": "no-store" });
    return res.end();
  }
  if (p.startsWith("/files/screenshots/")) return handleFile(req, res, deps, p.slice("/files/screenshots/".length));
  throw new HttpError(404, "Not found", "NOT_FOUND");
}

function makeHandler(deps) {
  return (req, res) => {
    const started = Date.now();
    res.on("finish", () => {
      const op = res.operationName ? ` ${res.operationName}` : "";
      deps.log(`${req.method} ${req.url.split("?")[0]}${op} -> ${res.statusCode} (${Date.now() - started} ms)`);
    });
    Promise.resolve()
      .then(() => route(req, res, deps))
      .catch((e) => {
        if (res.headersSent) {
          res.destroy();
          return;
        }
        if (e instanceof HttpError) {
          // A refused upload is not read to its end: close the connection after the answer.
          const extra = e.status === 413 ? { Connection: "close" } : {};
          sendJson(res, e.status, { message: e.message, code: e.code, statusCode: e.status }, extra);
          return;
        }
        deps.log(`request failed: ${e?.stack ?? e}`);
        sendJson(res, 500, { message: "Internal server error", code: "INTERNAL_SERVER_ERROR", statusCode: 500 });
      });
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (e) => reject(e);
    server.once("error", onError);
    server.listen({ port, host, exclusive: true }, () => {
      server.off("error", onError);
      resolve(server.address().port);
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// Starts the backend. `port` 0 picks a free port; `controlPort` null serves no control
// server, 0 a free port. `log` receives one text per line of output; `clock` gives the time
// in milliseconds.
export async function startBackend({ port = 4000, dbPath = ":memory:", controlPort = null, log = () => {}, clock = Date.now } = {}) {
  const { store, created } = await Store.open(dbPath, clock);
  const accounts = new Accounts(store, log);
  if (created) seedDemo(store, accounts);
  // Test gates: GraphQL operations refused with a message, operations answered with a server
  // error, operations whose reply is held, and operations dropped on their way in; and the
  // screenshot sync answered with a server error.
  const gates = { refusals: new Map(), failures: new Map(), holds: new Map(), drops: new Map(), syncFailure: null };
  const deps = { schema: loadSchema(), store, accounts, log, gates };
  const handler = makeHandler(deps);

  let servers = [];
  let boundPort = port;
  let holding = false;
  // Binds every loopback address on one port; with port 0 a port free on all of them is sought.
  async function bindAll() {
    for (let attempt = 0; ; attempt++) {
      const fresh = [];
      try {
        let chosen = boundPort;
        for (const host of LOOPBACK) {
          // Idle connections are kept longer than clients keep them, so a client never sends
          // a request on a connection the server is just closing; the header time-out, which
          // also runs on idle connections, must not end them sooner.
          const server = http.createServer({ keepAliveTimeout: 65_000, headersTimeout: 66_000 }, handler);
          // Offline with the port held: a connection is reset as soon as it is made.
          server.prependListener("connection", (socket) => {
            if (holding) socket.resetAndDestroy();
          });
          try {
            chosen = await listen(server, chosen, host);
            fresh.push(server);
          } catch (e) {
            // A machine without IPv6 serves IPv4 alone.
            if (host !== LOOPBACK[0] && (e.code === "EADDRNOTAVAIL" || e.code === "EAFNOSUPPORT")) continue;
            throw e;
          }
        }
        servers = fresh;
        boundPort = chosen;
        return;
      } catch (e) {
        await Promise.all(fresh.map(closeServer));
        if (port !== 0 || e.code !== "EADDRINUSE" || attempt >= 5) throw e;
        boundPort = 0;
      }
    }
  }

  try {
    await bindAll();
  } catch (e) {
    store.close();
    throw e;
  }
  if (port === 0) port = boundPort;
  let reachable = true;
  let switching = Promise.resolve();

  // Offline closes the listening sockets and every connection, so that connections are refused.
  // With `holdPort` the sockets stay bound instead and every connection is reset at once: the
  // program sees a failed connection all the same, and nothing else on the machine can take the
  // port in the meantime (other test runs wait for this same port).
  async function setReachable(on, { holdPort = false } = {}) {
    // Changes run one after the other; a failed one (the port taken meanwhile) does not block
    // the next.
    switching = switching.catch(() => {}).then(async () => {
      if (on === reachable) return;
      if (on) {
        if (holding) holding = false;
        else await bindAll();
        reachable = true;
        log("reachable again");
      } else if (holdPort) {
        reachable = false;
        holding = true;
        for (const server of servers) server.closeAllConnections();
        log("offline: resetting connections, port held");
      } else {
        reachable = false;
        await Promise.all(servers.map(closeServer));
        servers = [];
        log("offline: not accepting connections");
      }
    });
    return switching;
  }

  let control = null;
  let controlUrl = null;
  if (controlPort !== null) {
    control = http.createServer((req, res) => {
      const p = new URL(req.url, "http://127.0.0.1").pathname;
      // The backend's port too: whoever finds a switch here can tell which backend it turns off.
      const reply = () => sendJson(res, 200, { reachable, service: SERVICE, port });
      const fail = (e) => sendJson(res, 500, { message: String(e?.message ?? e) });
      // The switch changes state: only for a client of this machine that says it is sending
      // JSON, which a page of another site cannot do without a preflight this server never passes.
      if (!isLoopbackHost(req.headers.host)) return sendJson(res, 403, { message: "Host not allowed" });
      if (req.method === "POST") {
        try {
          requireJsonContent(req);
        } catch (e) {
          return sendJson(res, e.status, { message: e.message, code: e.code });
        }
      }
      if (req.method === "POST" && p === "/offline") return setReachable(false).then(reply, fail);
      if (req.method === "POST" && p === "/online") return setReachable(true).then(reply, fail);
      if (req.method === "GET" && p === "/state") return reply();
      sendJson(res, 404, { message: "POST /offline, POST /online or GET /state" });
    });
    try {
      const cp = await listen(control, controlPort, "127.0.0.1");
      controlUrl = `http://127.0.0.1:${cp}`;
    } catch (e) {
      await Promise.all(servers.map(closeServer));
      store.close();
      throw e;
    }
  }

  let closed = null;
  return {
    url: `http://localhost:${port}`,
    port,
    controlUrl,
    store,
    get reachable() {
      return reachable;
    },
    setReachable,
    // Answers the GraphQL operation `name` with an error `message` until called with null.
    refuseOperation(name, message) {
      if (message === null) gates.refusals.delete(name);
      else gates.refusals.set(name, message);
    },
    // Answers the GraphQL operation `name` ("*": every operation) with HTTP 500 and runs nothing,
    // until `release()`; `answered` counts the 500s sent.
    failOperation(name = "*") {
      const gate = { answered: 0 };
      gates.failures.set(name, gate);
      return {
        get answered() {
          return gate.answered;
        },
        release() {
          if (gates.failures.get(name) === gate) gates.failures.delete(name);
        },
      };
    },
    // Runs the next requests of operation `name` but keeps their replies back: `reached` settles
    // once one has run, `release()` sends them all and ends the hold. `abandoned` counts the held
    // requests whose client closed the connection while waiting (gave up on its answer).
    holdReplies(name) {
      let reached;
      let release;
      const hold = { reached: null, released: new Promise((r) => (release = r)), abandoned: 0 };
      const ran = new Promise((r) => (reached = r));
      hold.reached = reached;
      gates.holds.set(name, hold);
      return {
        reached: ran,
        get abandoned() {
          return hold.abandoned;
        },
        release() {
          if (gates.holds.get(name) === hold) gates.holds.delete(name);
          release();
        },
      };
    },
    // Closes the connection of every request of operation `name` once its body has been read,
    // until `release()`: nothing runs and nothing is answered, as a request lost on its way to the
    // backend. `dropped` counts the requests closed so.
    dropOperation(name) {
      const gate = { dropped: 0 };
      gates.drops.set(name, gate);
      return {
        get dropped() {
          return gate.dropped;
        },
        release() {
          if (gates.drops.get(name) === gate) gates.drops.delete(name);
        },
      };
    },
    // Answers every screenshot sync with HTTP 500 and stores nothing, until `release()`;
    // `answered` counts the 500s sent.
    failScreenshotSync() {
      const gate = { answered: 0 };
      gates.syncFailure = gate;
      return {
        get answered() {
          return gate.answered;
        },
        release() {
          if (gates.syncFailure === gate) gates.syncFailure = null;
        },
      };
    },
    close() {
      closed ??= (async () => {
        await switching.catch(() => {});
        await Promise.all([...servers, ...(control ? [control] : [])].map(closeServer));
        store.close();
      })();
      return closed;
    },
  };
}
