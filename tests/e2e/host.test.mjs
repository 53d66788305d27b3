// The real program under WebDriver: page, bridge, events, close guard, single instance, CSP.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import {
  ProgramSession,
  buildVersion,
  childrenOf,
  closeRequestTool,
  dropFocus,
  focusedWindow,
  runProgram,
  runTool,
  useProgramFixture,
  waitFor,
  xWindow,
} from "./harness.mjs";

// One X server for the file; each describe() below starts the program on it afresh.
const shared = useProgramFixture();

describe("page and bridge", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("loads the interface from the app origin at its home route", async () => {
    const href = await fx.session.driver.executeScript("return location.href");
    assert.equal(href, "app://localhost/");
    assert.equal(await fx.session.driver.getTitle(), "Tarnu");
    // Nobody is signed in: the home route's signed-out view, not the sign-in screen.
    const text = await fx.session.driver.wait(async () => {
      const t = await fx.session.driver.findElement({ css: "main" }).getText();
      return t.includes("Sign in to start tracking your time.") ? t : null;
    }, 10000);
    assert.match(text, /Login/);
  });

  it("shows a fixed 350 x 600 window centred on the screen", async () => {
    const rect = await fx.session.driver.manage().window().getRect();
    assert.deepEqual(rect, { x: (1280 - 350) / 2, y: (1024 - 600) / 2, width: 350, height: 600 });
    // Neither the page nor the driver can give it another size.
    await fx.session.driver.executeScript("window.resizeTo(800, 900)");
    try {
      await fx.session.driver.manage().window().setRect({ width: 700, height: 700 });
    } catch {
      // a refusal is as good
    }
    await new Promise((r) => setTimeout(r, 500)); // let the requests land first
    await waitFor(
      async () => {
        const r = await fx.session.driver.executeScript("return [outerWidth, outerHeight]");
        return r[0] === 350 && r[1] === 600;
      },
      { what: "the window back at 350 x 600", timeout: 5000 },
    );
  });

  it("resolves a round trip and rejects unknown commands with the text", async () => {
    const value = { a: [1, "x", null], b: { c: true }, s: "ünïcode ✓" };
    assert.deepEqual(await fx.session.invoke("__test_echo", { value }), { ok: true, value });
    assert.deepEqual(await fx.session.invoke("x"), { ok: false, error: "Command x not found", type: "string" });
    assert.deepEqual(await fx.session.invoke("__test_fail", { text: "it broke" }), { ok: false, error: "it broke", type: "string" });
    const missing = await fx.session.invoke("__test_echo", {});
    assert.equal(missing.ok, false);
    assert.equal(missing.type, "string");
    assert.match(missing.error, /invalid args `value` for command `__test_echo`/);
  });

  it("refuses plugin commands outside the capability and runs granted ones", async () => {
    for (const cmd of ["plugin:window|close", "plugin:window|set_size", "plugin:shell|execute"]) {
      const r = await fx.session.invoke(cmd);
      assert.equal(r.ok, false, cmd);
      assert.equal(r.type, "string");
      assert.match(r.error, /not allowed/);
    }
    assert.deepEqual(await fx.session.invoke("plugin:app|version"), { ok: true, value: buildVersion() });
    // The granted window queries answer; none of them changes the window.
    assert.deepEqual(await fx.session.invoke("plugin:window|inner_size"), { ok: true, value: { width: 350, height: 600 } });
    assert.deepEqual(await fx.session.invoke("plugin:window|title"), { ok: true, value: "Tarnu" });
    assert.deepEqual(await fx.session.invoke("plugin:window|is_resizable"), { ok: true, value: false });
    const monitor = await fx.session.invoke("plugin:window|current_monitor");
    assert.deepEqual(monitor.value.size, { width: 1280, height: 1024 });
    assert.deepEqual(await fx.session.invoke("plugin:window|get_all_windows"), { ok: true, value: ["main"] });
  });

  for (const [name, cmd] of [
    ["sync", "__test_emit_then_reply"],
    ["async", "__test_emit_then_reply_async"],
  ]) {
    it(`delivers a ${name} command's events before its reply`, async () => {
      const order = await fx.session.script(
        `const done = arguments[arguments.length - 1];
         const order = [];
         window.__tarnu.listen(arguments[1], (e) => order.push("event:" + e.payload.seq)).then((unlisten) =>
           window.__tarnu.invoke(arguments[0], { event: arguments[1] }).then((r) => {
             order.push(r);
             // Anything still queued behind the reply would land within a few frames.
             setTimeout(() => { unlisten(); done(order); }, 200);
           }));`,
        cmd,
        `e2e-order-${name}`,
      );
      assert.deepEqual(order, ["event:0", "event:1", "event:2", "reply"]);
    });
  }

  it("stops delivering an event once unlistened", async () => {
    const seen = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       let n = 0;
       window.__tarnu.listen("e2e-unlisten", () => n++).then(async (unlisten) => {
         await window.__tarnu.invoke("__test_emit_then_reply", { event: "e2e-unlisten" });
         await unlisten();
         await window.__tarnu.invoke("__test_emit_then_reply", { event: "e2e-unlisten" });
         setTimeout(() => done(n), 200);
       });`,
    );
    assert.equal(seen, 3);
  });

  it("mirrors log records to the page as log://log", async () => {
    const got = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       window.__tarnu.listen("log://log", (e) => {
         if (e.payload.message.includes("e2e log line")) done(e.payload);
       }).then(() => window.__tarnu.invoke("plugin:log|log", { level: 4, message: "e2e log line" }));`,
    );
    assert.equal(got.level, 4);
    assert.match(got.message, /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] e2e log line$/);
  });
});

describe("bridge from other frames", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("refuses whatever a subframe posts to the bridge, sandboxed or not, and answers the top frame", async () => {
    const driver = fx.session.driver;
    const refusal = "a message to the bridge from a frame other than the app's top frame was refused";
    const count = (text) => fx.session.logText().split(text).length - 1;
    const frames = [
      { name: "sandboxed", attrs: { sandbox: "allow-scripts", src: "about:blank" } },
      { name: "same-origin", attrs: { src: "about:blank" } },
    ];
    const before = count(refusal);
    let posted = 0;
    for (const frame of frames) {
      const marker = `e2e-subframe-${frame.name}`;
      const element = await driver.executeAsyncScript(
        `const [attrs, done] = arguments;
         const f = document.createElement("iframe");
         for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
         f.addEventListener("load", () => done(f), { once: true });
         document.body.appendChild(f);`,
        frame.attrs,
      );
      await driver.switchTo().frame(element);
      try {
        posted += await driver.executeScript(
          `const marker = arguments[0];
           const call = (id) => JSON.stringify({ id, cmd: "plugin:log|log", args: { level: 3, message: marker } });
           const handler = window.webkit.messageHandlers.__tarnu;
           const guess = "0".repeat(64);
           const posts = [
             call(1),
             { id: 2, cmd: "plugin:log|log", args: { level: 3, message: marker } },
             [guess, call(3)],
             guess + call(4),
             "",
           ];
           for (const p of posts) handler.postMessage(p);
           return posts.length;`,
          marker,
        );
      } finally {
        await driver.switchTo().defaultContent();
      }
    }
    // Messages are taken in the order they were posted: once this call is answered, every one
    // of the subframes' has been looked at.
    assert.deepEqual(await fx.session.invoke("plugin:log|log", { level: 3, message: "e2e-top-frame" }), {
      ok: true,
      value: null,
    });
    await waitFor(() => fx.session.logText().includes("e2e-top-frame"), { what: "the top frame's log line" });
    const log = fx.session.logText();
    assert.equal(count(refusal) - before, posted, log);
    assert.doesNotMatch(log, /e2e-subframe-/);
    assert.deepEqual(await fx.session.invoke("__test_echo", { value: 3 }), { ok: true, value: 3 });
    // The key shows in no source the top frame can reach, so a same-origin frame cannot copy it.
    const sources = await driver.executeScript(
      `const t = window.__tarnu;
       return [t.invoke, t.listen, t.__emit, t.__settle, window.webkit.messageHandlers.__tarnu.postMessage].map(String);`,
    );
    for (const source of sources) assert.doesNotMatch(source, /[0-9a-f]{64}/);
  });
});

describe("bridge under bad input", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  // Invokes in the page with arguments built there (`argsJs` is an expression), so that values
  // WebDriver could not carry (lone surrogates, deep nesting) reach the bridge as they are.
  const invokeBuilt = (cmd, argsJs) =>
    fx.session.script(
      `const done = arguments[arguments.length - 1];
       const nested = (depth) => { let v = []; for (let i = 1; i < depth; i++) v = [v]; return v; };
       const depthOf = (v) => { let d = 0; while (Array.isArray(v)) { d++; v = v[0]; } return d; };
       window.__tarnu.invoke(arguments[0], ${argsJs}).then(
         (value) => done({ ok: true, value: Array.isArray(value) ? { depth: depthOf(value) } : value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      cmd,
    );

  it("answers calls whose arguments are no object or hold half a surrogate pair", async () => {
    const cases = [
      ["[1, 2]", { ok: false, error: "invalid args for command `__test_echo`: invalid type: sequence, expected a map", type: "string" }],
      ['"text"', { ok: false, error: 'invalid args for command `__test_echo`: invalid type: string "text", expected a map', type: "string" }],
      ["5", { ok: false, error: "invalid args for command `__test_echo`: invalid type: integer `5`, expected a map", type: "string" }],
      ['{ value: "a\\ud800b" }', { ok: true, value: "a\ufffdb" }],
      ['{ "\\udc00unread": 1, value: "\\ud83d\\ude00" }', { ok: true, value: "\u{1f600}" }],
    ];
    for (const [argsJs, expected] of cases) assert.deepEqual(await invokeBuilt("__test_echo", argsJs), expected, argsJs);
  });

  it("refuses arguments, replies and events nested deeper than the limit", async () => {
    const deep = { ok: false, error: "invalid args for command `__test_echo`: nested deeper than 256 levels", type: "string" };
    assert.deepEqual(await invokeBuilt("__test_echo", "{ value: nested(300) }"), deep);
    assert.deepEqual(await invokeBuilt("__test_echo", "{ value: nested(255) }"), { ok: true, value: { depth: 255 } });
    assert.deepEqual(await invokeBuilt("__test_nested", "{ depth: 5000 }"), {
      ok: false,
      error: "the reply is nested deeper than 256 levels",
      type: "string",
    });
    assert.deepEqual(await invokeBuilt("__test_nested", "{ depth: 256 }"), { ok: true, value: { depth: 256 } });

    const got = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       const depths = [];
       window.__tarnu.listen("e2e-deep", (e) => { let d = 0, v = e.payload; while (Array.isArray(v)) { d++; v = v[0]; } depths.push(d); })
         .then(() => window.__tarnu.invoke("__test_nested", { depth: 5000, event: "e2e-deep" }))
         .then(() => window.__tarnu.invoke("__test_nested", { depth: 3, event: "e2e-deep" }))
         .then(() => done(depths));`,
    );
    assert.deepEqual(got, [3]);
    assert.match(fx.session.logText(), /event `e2e-deep` not delivered: its payload is nested deeper than 256 levels/);
    assert.match(fx.session.logText(), /the reply to call \d+ is nested deeper than 256 levels; the call is rejected/);
  });

  it("answers every message posted to the handler that carries an id, once, and survives the rest", async () => {
    const result = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       // The bridge looks each answer up by its id among the calls it waits for: counting those
       // look-ups counts the answers that reach the page.
       const answered = {};
       const get = Map.prototype.get;
       Map.prototype.get = function (key) {
         if (typeof key === "number" && key >= 900000000) answered[key] = (answered[key] || 0) + 1;
         return get.call(this, key);
       };
       const post = (m) => { try { window.webkit.messageHandlers.__tarnu.postMessage(m); } catch (e) {} };
       const call = (id, rest) => '{"id":' + id + ',"cmd":"__test_echo"' + rest;
       const deep = (n) => "[".repeat(n) + "]".repeat(n);
       const ids = [];
       const withId = (id, m) => { ids.push(id); post(m); };
       withId(900000001, call(900000001, ',"args":[1]}'));
       withId(900000002, call(900000002, ',"args":"x"}'));
       withId(900000003, call(900000003, ',"args":7}'));
       withId(900000004, call(900000004, ',"args":{"\\\\ud800":1,"value":"\\\\udfff"}}'));
       withId(900000011, call(900000011, ',"args":{"value":"\\ud800"}}'));
       withId(900000005, call(900000005, ',"args":{"value":' + deep(150000) + '}}'));
       withId(900000006, call(900000006, ',"args":{"value":' + "[".repeat(150000)));
       withId(900000007, call(900000007, ',"args":{"value":1'));
       withId(900000008, '{"id":900000008,"args":{}}');
       withId(900000009, { id: 900000009, cmd: "__test_echo", args: { value: 1 } });
       // Nothing to answer these with.
       for (const m of ["", "nope", "[]", deep(150000), '{"cmd":"__test_echo","args":' + deep(150000) + "}", 42, null, [1, 2], { cmd: "x" }])
         post(m);
       let v = []; for (let i = 1; i < 150000; i++) v = [v];
       post(v);
       post({ id: 900000010, cmd: "__test_echo", args: { value: v } });
       // Answers come in order: once this call is answered, so is every message before it.
       window.__tarnu.invoke("__test_echo", { value: "after" }).then((after) => {
         Map.prototype.get = get;
         done({ after, ids, answered });
       });`,
    );
    assert.equal(result.after, "after");
    const expected = Object.fromEntries(result.ids.map((id) => [String(id), 1]));
    // The deep object posted as a value may not get past the page's own copy of it.
    delete result.answered["900000010"];
    assert.deepEqual(result.answered, expected);
    assert.ok(fx.session.programAlive());
    const log = fx.session.logText();
    for (const [id, text] of [
      [900000001, "invalid args for command `__test_echo`: invalid type: sequence, expected a map"],
      [900000005, "invalid args for command `__test_echo`: nested deeper than 256 levels"],
      [900000006, "the call is not JSON text: invalid JSON at byte"],
      [900000008, "the call names no command"],
      [900000009, "a call must be posted as JSON text"],
    ])
      assert.ok(log.includes(`call ${id} from the page refused: ${text}`), `${id} in\n${log}`);
    assert.deepEqual(await fx.session.invoke("__test_echo", { value: [1, { a: "b" }] }), { ok: true, value: [1, { a: "b" }] });
  });

  // The page's message is refused for its size before a byte past its head is read: a 64 MiB
  // message holds up neither the window nor the call made right after it. Read on the main loop,
  // it held both for 11 s and more, past the script's time-out here.
  it("refuses a call past its command's limit unread and answers the call after it", async (t) => {
    const result = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       const big = "x".repeat(64 * 1048576);
       const t0 = performance.now();
       // No JSON past its head: read whole, it would be refused as no JSON text.
       window.webkit.messageHandlers.__tarnu.postMessage('{"id":900000300,"cmd":"plugin:log|log","args":{"level":3,"message":"' + big);
       window.__tarnu.invoke("__test_echo", { value: "next" }).then((after) => {
         const ms = performance.now() - t0;
         window.__tarnu.invoke("plugin:log|log", { level: 3, message: "x".repeat(2 * 1048576) }).then(
           () => done({ after, ms, refusal: "answered" }),
           (refusal) => done({ after, ms, refusal }));
       });`,
    );
    t.diagnostic(`the call after a 64 MiB message answered after ${Math.round(result.ms)} ms`);
    assert.equal(result.after, "next");
    const text = "the call is larger than the 1048576 bytes a call of `plugin:log|log` may have";
    assert.equal(result.refusal, text);
    await waitFor(() => fx.session.logText().includes(`call 900000300 from the page refused: ${text}`), {
      what: "the unread message's refusal in the log",
    });
    assert.doesNotMatch(fx.session.logText(), /call 900000300 from the page refused: the call is not JSON text/);
  });

  it("logs a reply or an event that the page could not take", async () => {
    await fx.session.script(
      `const done = arguments[arguments.length - 1];
       // A page whose own scripts broke what the bridge relies on.
       const get = Map.prototype.get;
       Map.prototype.get = function (key) {
         if (key === 900000100) throw new Error("the page broke its maps");
         return get.call(this, key);
       };
       const consoleError = console.error;
       console.error = () => { throw new Error("the page broke its console"); };
       window.__tarnu.listen("e2e-broken", () => { throw new Error("listener failed"); }).then(() => {
         window.webkit.messageHandlers.__tarnu.postMessage('{"id":900000100,"cmd":"__test_echo","args":{"value":1}}');
         return window.__tarnu.invoke("__test_emit_then_reply", { event: "e2e-broken" });
       }).then(() => {
         Map.prototype.get = get;
         console.error = consoleError;
         done(true);
       });`,
    );
    await waitFor(() => fx.session.logText().includes("the page could not take the reply to call 900000100: "), {
      what: "the failed reply in the log",
    });
    await waitFor(() => fx.session.logText().includes("the page could not take the event `e2e-broken`: "), {
      what: "the failed event in the log",
    });
    assert.match(fx.session.logText(), /the page could not take the reply to call 900000100: .*the page broke its maps/);
    assert.deepEqual(await fx.session.invoke("__test_echo", { value: 2 }), { ok: true, value: 2 });
  });
});

describe("close guard", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("refuses a close while the timer flag is set, announces it each time, then closes with 0", async () => {
    await fx.session.script(
      `const done = arguments[arguments.length - 1];
       window.__closeAttempts = [];
       window.__tarnu.listen("attempt_close_while_running", (e) => window.__closeAttempts.push(e.payload))
         .then(() => done(true));`,
    );
    assert.deepEqual(await fx.session.invoke("__test_set_timer_running", { running: true }), { ok: true, value: true });
    const win = xWindow("Tarnu", fx.session.env);
    for (let i = 1; i <= 2; ++i) {
      dropFocus(fx.session.env);
      assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
      await waitFor(() => focusedWindow(fx.session.env) === win, { what: "the focus back on the window" });
      await waitFor(async () => (await fx.session.driver.executeScript("return window.__closeAttempts.length")) === i, {
        what: `close attempt ${i}`,
      });
    }
    assert.deepEqual(await fx.session.driver.executeScript("return window.__closeAttempts"), [null, null]);
    assert.ok(fx.session.programAlive());
    assert.equal(await fx.session.driver.getTitle(), "Tarnu");

    await fx.session.invoke("__test_set_timer_running", { running: false });
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], fx.session.env), 0);
    await waitFor(() => fx.session.exitCode() !== null, { what: "the program to end" });
    assert.equal(fx.session.exitCode(), 0);
  });
});

describe("single instance", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("a second start hands over, focuses the first, exits 0 and leaves the first running", async () => {
    const env = { ...fx.session.env };
    const win = xWindow("Tarnu", env);
    dropFocus(env);
    assert.equal(focusedWindow(env), 0);
    assert.equal(await runProgram(env, ["--some", "argument"]), 0);
    await waitFor(() => focusedWindow(env) === win, { what: "the focus on the first window" });
    await waitFor(() => fx.session.logText().includes("Another instance detected. Focusing main window."), {
      what: "the hand-over record",
    });
    assert.ok(fx.session.programAlive());
    assert.deepEqual(await fx.session.invoke("__test_echo", { value: 1 }), { ok: true, value: 1 });
  });

  it("a second start ends with 0 and focuses the first while other clients hold the instance socket idle", async () => {
    const env = { ...fx.session.env };
    const socketPath = path.join(env.XDG_RUNTIME_DIR, "com.tarnu.app", "instance.sock");
    // Twelve connections that never say a word, each opened again as soon as the program drops
    // it, so that the second start always meets them.
    let holding = true;
    const idle = new Set();
    const hold = () =>
      new Promise((resolve, reject) => {
        const s = net.connect(socketPath, () => resolve(s));
        idle.add(s);
        s.on("error", reject);
        s.on("close", () => {
          idle.delete(s);
          if (holding) hold().catch(() => {});
        });
      });
    await Promise.all(Array.from({ length: 12 }, hold));
    try {
      const handovers = () => fx.session.logText().split("Another instance detected. Focusing main window.").length - 1;
      const before = handovers();
      const win = xWindow("Tarnu", env);
      dropFocus(env);
      assert.equal(await runProgram(env, ["--held"]), 0);
      await waitFor(() => focusedWindow(env) === win, { what: "the focus on the first window" });
      await waitFor(() => handovers() === before + 1, { what: "the hand-over record" });
      // The second start is gone: only the first program runs on this data.
      assert.deepEqual(fx.session.programPids(), [fx.session.pid]);
      assert.deepEqual(await fx.session.invoke("__test_echo", { value: 2 }), { ok: true, value: 2 });
    } finally {
      holding = false;
      for (const s of idle) s.destroy();
    }
  });
});

describe("one instance per data folder", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("a start on the same data with another runtime folder, or none, ends with 1 and leaves the first running", async () => {
    const other = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-e2e-run-"));
    try {
      fs.chmodSync(other, 0o700);
      const noRuntime = { ...fx.session.env, TMPDIR: other };
      delete noRuntime.XDG_RUNTIME_DIR;
      const refusals = () => fx.session.logText().split("another instance works on the data folder").length - 1;
      for (const [what, env] of [
        ["another XDG_RUNTIME_DIR", { ...fx.session.env, XDG_RUNTIME_DIR: other }],
        ["no XDG_RUNTIME_DIR", noRuntime],
      ]) {
        const before = refusals();
        assert.equal(await runProgram(env, ["--again"]), 1, what);
        assert.equal(refusals(), before + 1, what);
        assert.deepEqual(fx.session.programPids(), [fx.session.pid], what);
      }
      // Nothing was left listening where the refused starts looked.
      for (const folder of fs.readdirSync(other)) assert.ok(!fs.existsSync(path.join(other, folder, "instance.sock")), folder);
      assert.ok(fx.session.programAlive());
      assert.deepEqual(await fx.session.invoke("__test_echo", { value: 3 }), { ok: true, value: 3 });
    } finally {
      fs.rmSync(other, { recursive: true, force: true });
    }
  });
});

describe("content security policy and plugins", () => {
  const fx = useProgramFixture({ within: shared });
  let server;
  let requests = [];
  let port;
  let openerLog;
  before(async () => {
    server = http.createServer((req, res) => {
      requests.push(`${req.headers.host}${req.url}`);
      res.end("ok");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    port = server.address().port;
    openerLog = path.join(fs.mkdtempSync("/tmp/tarnu-opener-"), "opened.txt");
    const opener = `${openerLog}.sh`;
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${openerLog}"\n`, { mode: 0o755 });
    await fx.start({ extraEnv: { TARNU_TEST_OPENER: opener } });
  });
  // After the fixture's own: the program is gone by then.
  after(async () => {
    server?.close();
    if (openerLog) fs.rmSync(path.dirname(openerLog), { recursive: true, force: true });
  });

  it("blocks a fetch to an origin outside connect-src and allows http://localhost:*", async () => {
    const result = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       const violations = [];
       document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
       const blocked = fetch("http://127.0.0.1:" + arguments[0] + "/blocked").then(() => "loaded", (e) => "refused");
       const allowed = fetch("http://localhost:" + arguments[0] + "/allowed", { mode: "no-cors" }).then(() => "loaded", (e) => "refused:" + e);
       const until = Date.now() + 3000;
       Promise.all([blocked, allowed]).then(function report(r) {
         // The violation report is delivered on its own schedule.
         if (violations.length === 0 && Date.now() < until) return setTimeout(() => report(r), 50);
         done({ blocked: r[0], allowed: r[1], violations });
       });`,
      port,
    );
    assert.equal(result.blocked, "refused");
    assert.equal(result.allowed, "loaded");
    assert.ok(
      result.violations.some((d) => d.startsWith("connect-src")),
      JSON.stringify(result.violations),
    );
    assert.ok(!requests.some((r) => r.endsWith("/blocked")), JSON.stringify(requests));
    assert.ok(requests.some((r) => r.endsWith("/allowed")));
  });

  it("does not run an inline script but applies inline styles", async () => {
    const result = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       const el = document.createElement("script");
       el.textContent = "window.__inlineRan = true;";
       document.body.appendChild(el);
       const box = document.createElement("div");
       box.setAttribute("style", "width: 123px");
       document.body.appendChild(box);
       setTimeout(() => done({ ran: window.__inlineRan === true, width: box.getBoundingClientRect().width }), 100);`,
    );
    assert.deepEqual(result, { ran: false, width: 123 });
  });

  it("keeps store.json values and saves the file privately", async () => {
    const rid = await fx.session.invoke("plugin:store|load", { path: "store.json" });
    assert.equal(rid.ok, true);
    assert.deepEqual(await fx.session.invoke("plugin:store|set", { rid: rid.value, key: "accessToken", value: "abc" }), { ok: true, value: null });
    assert.deepEqual(await fx.session.invoke("plugin:store|get", { rid: rid.value, key: "accessToken" }), { ok: true, value: ["abc", true] });
    assert.deepEqual(await fx.session.invoke("plugin:store|get", { rid: rid.value, key: "nope" }), { ok: true, value: [null, false] });
    assert.deepEqual(await fx.session.invoke("plugin:store|save", { rid: rid.value }), { ok: true, value: null });
    const file = path.join(fx.session.appDir(), "store.json");
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")), { accessToken: "abc" });
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(fx.session.appDir()).mode & 0o777, 0o700);
    const outside = await fx.session.invoke("plugin:store|load", { path: "../escape.json" });
    assert.equal(outside.ok, false);
  });

  it("keeps store.json about as small as its values and refuses values nested too deep", async () => {
    const r = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       const nested = (depth) => { let v = []; for (let i = 1; i < depth; i++) v = [v]; return v; };
       const answer = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
       (async () => {
         const rid = await window.__tarnu.invoke("plugin:store|load", { path: "store.json" });
         // 40 KB of nested arrays, as deep as the limit lets them be kept.
         const wide = []; for (let i = 0; i < 80; i++) wide.push(nested(250));
         const set = await answer(window.__tarnu.invoke("plugin:store|set", { rid, key: "wide", value: wide }));
         const tooDeep = await answer(window.__tarnu.invoke("plugin:store|set", { rid, key: "deep", value: nested(20000) }));
         const saved = await answer(window.__tarnu.invoke("plugin:store|save", { rid }));
         const token = await answer(window.__tarnu.invoke("set_secure_token", { key: "accessToken", value: "t0k" }));
         const read = await answer(window.__tarnu.invoke("get_secure_token", { key: "accessToken" }));
         done({ size: JSON.stringify(wide).length, set, tooDeep, saved, token, read });
       })();`,
    );
    assert.ok(r.size > 40000);
    assert.deepEqual(r.set, { ok: true, value: null });
    assert.equal(r.tooDeep.ok, false);
    assert.match(r.tooDeep.error, /nested deeper than 256 levels/);
    assert.deepEqual(
      [r.saved, r.token, r.read],
      [
        { ok: true, value: null },
        { ok: true, value: null },
        { ok: true, value: "t0k" },
      ],
    );
    const file = path.join(fx.session.appDir(), "store.json");
    assert.ok(fs.statSync(file).size < r.size + 200, `store.json of ${fs.statSync(file).size} bytes`);
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.equal(stored.accessToken, "t0k");
    assert.equal(stored.wide.length, 80);
    assert.equal(stored.deep, undefined);
  });

  it("opens allowed URL schemes through the opener and refuses the rest", async () => {
    assert.deepEqual(await fx.session.invoke("plugin:opener|open_url", { url: "https://example.org/a b" }), { ok: true, value: null });
    // Each call starts an opener of its own and does not wait for it: the second starts once the
    // first has written, so that the log's order is the order of the calls.
    await waitFor(() => fs.existsSync(openerLog) && fs.readFileSync(openerLog, "utf8").includes("\n"), {
      what: "the first opener",
    });
    assert.deepEqual(await fx.session.invoke("plugin:opener|open_url", { url: "mailto:someone@example.org" }), { ok: true, value: null });
    for (const url of ["file:///etc/passwd", "ms-settings:privacy", "javascript:alert(1)"]) {
      const r = await fx.session.invoke("plugin:opener|open_url", { url });
      assert.equal(r.ok, false, url);
      assert.equal(r.type, "string");
    }
    await waitFor(() => fs.existsSync(openerLog) && fs.readFileSync(openerLog, "utf8").split("\n").length >= 3, {
      what: "the opener",
    });
    assert.deepEqual(fs.readFileSync(openerLog, "utf8").trim().split("\n"), ["https://example.org/a b", "mailto:someone@example.org"]);
  });
});

describe("website data", () => {
  const fx = useProgramFixture({ within: shared });

  it("keeps the page's localStorage under the app folder across a restart", async () => {
    const first = await fx.start();
    await first.driver.executeScript("localStorage.setItem('e2e-key', 'kept')");
    assert.equal(await runTool(closeRequestTool, ["Tarnu"], first.env), 0);
    await waitFor(() => first.exitCode() !== null, { what: "the first program to end" });
    assert.equal(first.exitCode(), 0);
    await fx.stop({ keepData: true });
    assert.ok(fs.existsSync(path.join(first.appDir(), "webview")));
    const second = await fx.start({ dataHome: first.dataHome });
    assert.equal(await second.driver.executeScript("return localStorage.getItem('e2e-key')"), "kept");
  });
});

describe("private folders", () => {
  it("makes the app folder, logs and the page's data folder the owner's only with DATABASE_URL set", async () => {
    const elsewhere = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-e2e-db-"));
    const s = await ProgramSession.start(shared.xvfb.display, {
      extraEnv: { DATABASE_URL: `sqlite:${path.join(elsewhere, "tarnu.db")}?mode=rwc` },
    });
    try {
      // The page is up: the log, the engine's folders and the database are all in place.
      assert.ok(fs.existsSync(path.join(elsewhere, "tarnu.db")), "the database named by DATABASE_URL is used");
      for (const dir of [s.appDir(), path.join(s.appDir(), "logs"), path.join(s.appDir(), "webview"), path.join(s.appDir(), "webview", "data")]) {
        assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
      }
    } finally {
      await s.stop();
      fs.rmSync(elsewhere, { recursive: true, force: true });
    }
  });
});

describe("process plugin", () => {
  const fx = useProgramFixture({ within: shared, session: {} });

  it("restart ends the process with 0 and a new instance takes over", async () => {
    const oldPid = fx.session.pid;
    fx.session.invoke("plugin:process|restart").catch(() => {});
    await waitFor(() => fx.session.exitCode() !== null, { what: "the old process to end" });
    assert.equal(fx.session.exitCode(), 0);
    const fresh = await waitFor(() => fx.session.programPids().filter((p) => p !== oldPid), { what: "the new process" });
    assert.equal(fresh.length, 1);
    // Its web processes start once it has registered as the instance and built its window.
    await waitFor(() => childrenOf(fresh[0]).length > 0, { what: "the new instance's window" });
    assert.equal(await runProgram(fx.session.env), 0);
    assert.ok(fresh.every((p) => fx.session.programPids().includes(p)));
  });
});
