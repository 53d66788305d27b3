// Every command the window's capability grants, called from the page through the real bridge:
// each answers, or refuses with its own text; none is an unknown command. The grant is read
// from config/capabilities/main.json, and a granted name without a row here fails the walk.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import zlib from "node:zlib";

import { buildVersion, startNotificationService, useProgramFixture, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const grant = JSON.parse(fs.readFileSync(path.join(here, "../../config/capabilities/main.json"), "utf8"));
const granted = Object.entries(grant.permissions).flatMap(([plugin, cmds]) => cmds.map((c) => `plugin:${plugin}|${c}`));

// A PNG file of 8-bit RGBA pixels, made here: signature, IHDR, one IDAT, IEND.
function pngOf(width, height, rgba) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8 bits, RGBA, deflate, no filter method, no interlace
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0, ...rgba.slice(y * width * 4, (y + 1) * width * 4)]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const PIXELS = [255, 0, 0, 255, 0, 128, 255, 64];
const PNG = pngOf(2, 1, PIXELS);
const CURSOR = { x: 123, y: 456 };

// What each granted command is called with (`args`, or a function of the results so far) and
// what it must give: `value` (deep-equal), `check` (an assertion on the value), or `refused` (a
// pattern of the refusal's text).
function rows(fx, ctx) {
  const appDir = () => fx.session.appDir();
  const refusedAs = (text) => ({ refused: new RegExp(`^${text.replace(/[|.*+?^${}()[\]\\]/g, "\\$&")}`) });
  const unsupported = (cmd) => refusedAs(`${cmd} is not supported on this platform: `);
  const menu = (cmd) => ({ refused: new RegExp(`^${cmd.replace("|", "\\|")} is not built: the program has no menu of its own$`) });
  const tray = (cmd) => ({ refused: new RegExp(`^${cmd.replace("|", "\\|")} is not built: the program has no tray icon$`) });
  const monitor = (m) => {
    assert.deepEqual(m.size, { width: 1280, height: 1024 });
    assert.deepEqual(m.position, { x: 0, y: 0 });
    assert.equal(m.scaleFactor, 1);
  };
  const position = (p) => assert.ok(Number.isInteger(p.x) && Number.isInteger(p.y), JSON.stringify(p));
  const noUpdate = { rid: 999999, onEvent: "__channel:grant" };
  const r = (cmd) => ctx.results[cmd];
  const table = {
    "plugin:app|bundle_type": { value: null },
    "plugin:app|host_version": { check: (v) => assert.match(v, /^\d+\.\d+\.\d+$/) },
    "plugin:app|identifier": { value: "com.tarnu.app" },
    "plugin:app|name": { value: "Tarnu Desktop Client" },
    "plugin:app|register_listener": { value: null },
    "plugin:app|remove_listener": { value: null },
    "plugin:app|supports_multiple_windows": { value: true },
    "plugin:app|version": { value: buildVersion() },

    "plugin:event|emit": { args: { event: "grant-walk", payload: 1 }, value: null },
    "plugin:event|emit_to": { args: { event: "grant-walk", payload: 2 }, value: null },
    "plugin:event|listen": { args: { event: "grant-walk", handler: 77 }, value: 77 },
    "plugin:event|unlisten": { args: { event: "grant-walk", eventId: 77 }, value: null },

    "plugin:fs|exists": { args: { path: "grant-walk.json" }, value: true },
    "plugin:fs|mkdir": { args: { path: "grant-walk-folder" }, value: null },
    "plugin:fs|read_dir": {
      args: () => ({ path: appDir() }),
      check: (v) => assert.ok(v.some((e) => e.name === "grant-walk-folder" && e.isDirectory)),
    },
    "plugin:fs|read_file": { args: { path: "grant-dot.png" }, value: [...PNG] },
    "plugin:fs|read_text_file": { args: { path: "grant-walk.json" }, value: '{"a":1}' },
    "plugin:fs|read_text_file_lines": { args: { path: "grant-walk.json" }, check: (v) => assert.ok(Number.isInteger(v)) },
    "plugin:fs|read_text_file_lines_next": {
      args: () => ({ rid: r("plugin:fs|read_text_file_lines") }),
      value: { lines: ['{"a":1}'], done: true },
    },
    "plugin:fs|scope-app-index": refusedAs("plugin:fs|scope-app-index is not a command"),
    "plugin:fs|scope-app-recursive": refusedAs("plugin:fs|scope-app-recursive is not a command"),

    "plugin:image|from_bytes": { args: { bytes: [...PNG] }, check: (v) => assert.ok(Number.isInteger(v)) },
    "plugin:image|from_path": { args: { path: "grant-dot.png" }, check: (v) => assert.ok(Number.isInteger(v)) },
    "plugin:image|new": { args: { rgba: PIXELS, width: 1, height: 2 }, check: (v) => assert.ok(Number.isInteger(v)) },
    "plugin:image|rgba": { args: () => ({ rid: r("plugin:image|from_path") }), value: PIXELS },
    "plugin:image|size": { args: () => ({ rid: r("plugin:image|new") }), value: { width: 1, height: 2 } },

    "plugin:log|log": { args: { level: 3, message: "grant walk" }, value: null },

    "plugin:notification|batch": unsupported("plugin:notification|batch"),
    "plugin:notification|cancel": unsupported("plugin:notification|cancel"),
    "plugin:notification|check_permissions": { value: { display: "granted" } },
    "plugin:notification|create_channel": unsupported("plugin:notification|create_channel"),
    "plugin:notification|delete_channel": unsupported("plugin:notification|delete_channel"),
    "plugin:notification|get_active": unsupported("plugin:notification|get_active"),
    "plugin:notification|get_pending": unsupported("plugin:notification|get_pending"),
    "plugin:notification|is_permission_granted": { value: true },
    "plugin:notification|list_channels": unsupported("plugin:notification|list_channels"),
    "plugin:notification|notify": { args: { options: { title: "Grant walk", body: "notify" } }, value: null },
    "plugin:notification|permission_state": { value: "granted" },
    "plugin:notification|register_action_types": unsupported("plugin:notification|register_action_types"),
    "plugin:notification|register_listener": unsupported("plugin:notification|register_listener"),
    "plugin:notification|remove_active": unsupported("plugin:notification|remove_active"),
    "plugin:notification|request_permission": { value: "granted" },
    "plugin:notification|show": { args: { options: { title: "Grant walk", body: "show" } }, value: null },

    "plugin:opener|open_url": { args: { url: "https://example.org/grant" }, value: null },
    "plugin:opener|reveal_item_in_dir": {
      args: () => ({ path: appDir() }),
      ...refusedAs("Not allowed to reveal a path: no path is in the opener's scope"),
    },

    "plugin:path|basename": { args: { path: "/a/b.txt", ext: ".txt" }, value: "b" },
    "plugin:path|dirname": { args: { path: "/a/b.txt" }, value: "/a" },
    "plugin:path|extname": { args: { path: "/a/b.tar.gz" }, value: "gz" },
    "plugin:path|is_absolute": { args: { path: "a/b" }, value: false },
    "plugin:path|join": { args: { paths: ["a", "..", "b", "c/"] }, value: "b/c/" },
    "plugin:path|normalize": { args: { path: "/a/./b/../c" }, value: "/a/c" },
    "plugin:path|resolve": { args: { paths: ["/x", "y", "../z"] }, value: "/x/z" },
    // The app-data folder, which is the file-system plugin's scope.
    "plugin:path|resolve_directory": { args: { directory: 14, path: "grant-walk.json" }, check: (v) => assert.equal(v, path.join(appDir(), "grant-walk.json")) },

    // Each ends the program: called by the tests below, not in the walk.
    "plugin:process|exit": { ends: true },
    "plugin:process|restart": { ends: true },

    "plugin:resources|close": { args: () => ({ rid: r("plugin:image|from_bytes") }), value: null },

    // On the store the walk set up with {"a": 1}, saved; in the grant's order.
    "plugin:store|clear": { args: () => ({ rid: ctx.store }), value: null },
    "plugin:store|delete": { args: () => ({ rid: ctx.store, key: "a" }), value: false },
    "plugin:store|entries": { args: () => ({ rid: ctx.store }), value: [] },
    "plugin:store|get": { args: () => ({ rid: ctx.store, key: "a" }), value: [null, false] },
    "plugin:store|get_store": { args: { path: "grant-walk.json" }, check: (v) => assert.equal(v, ctx.store) },
    "plugin:store|has": { args: () => ({ rid: ctx.store, key: "a" }), value: false },
    "plugin:store|keys": { args: () => ({ rid: ctx.store }), value: [] },
    "plugin:store|length": { args: () => ({ rid: ctx.store }), value: 0 },
    "plugin:store|load": { args: { path: "grant-walk.json" }, check: (v) => assert.equal(v, ctx.store) },
    "plugin:store|reload": { args: () => ({ rid: ctx.store }), value: null },
    "plugin:store|reset": { args: () => ({ rid: ctx.store }), value: null },
    "plugin:store|save": { args: () => ({ rid: ctx.store }), value: null },
    "plugin:store|set": { args: () => ({ rid: ctx.store, key: "b", value: 2 }), value: null },
    "plugin:store|values": { args: () => ({ rid: ctx.store }), value: [2] },

    "plugin:updater|check": { value: null },
    "plugin:updater|download": { args: noUpdate, refused: /^resource id 999999 is invalid$/ },
    "plugin:updater|download_and_install": { args: noUpdate, refused: /^resource id 999999 is invalid$/ },
    "plugin:updater|install": { args: { rid: 999999, bytesRid: 1 }, refused: /^resource id 999999 is invalid$/ },

    "plugin:webview|get_all_webviews": { value: [{ label: "main", windowLabel: "main" }] },
    "plugin:webview|internal_toggle_devtools": { value: null, again: true },
    "plugin:webview|webview_position": { value: { x: 0, y: 0 } },
    "plugin:webview|webview_size": { value: { width: 350, height: 600 } },

    "plugin:window|activity_name": unsupported("plugin:window|activity_name"),
    "plugin:window|available_monitors": { check: (v) => (assert.equal(v.length, 1), monitor(v[0])) },
    "plugin:window|current_monitor": { check: monitor },
    "plugin:window|cursor_position": { value: CURSOR },
    "plugin:window|get_all_windows": { value: ["main"] },
    "plugin:window|inner_position": { check: position },
    "plugin:window|inner_size": { value: { width: 350, height: 600 } },
    // The window has a fixed size: the toggle leaves it as it is.
    "plugin:window|internal_toggle_maximize": { value: null },
    "plugin:window|is_always_on_top": { value: true },
    "plugin:window|is_closable": { value: true },
    "plugin:window|is_decorated": { value: true },
    "plugin:window|is_enabled": { value: true },
    "plugin:window|is_focused": { check: (v) => assert.equal(typeof v, "boolean") },
    "plugin:window|is_fullscreen": { value: false },
    "plugin:window|is_maximizable": { value: true },
    "plugin:window|is_maximized": { value: false },
    "plugin:window|is_minimizable": { value: true },
    "plugin:window|is_minimized": { value: false },
    "plugin:window|is_resizable": { value: false },
    "plugin:window|is_visible": { value: true },
    "plugin:window|monitor_from_point": { args: { x: 1279.5, y: 10 }, check: monitor },
    "plugin:window|outer_position": { check: position },
    "plugin:window|outer_size": { check: (v) => assert.ok(v.width >= 350 && v.height >= 600, JSON.stringify(v)) },
    "plugin:window|primary_monitor": { check: (v) => v !== null && monitor(v) },
    "plugin:window|scale_factor": { value: 1 },
    "plugin:window|scene_identifier": unsupported("plugin:window|scene_identifier"),
    "plugin:window|theme": { value: "light" },
    "plugin:window|title": { value: "Tarnu" },
  };
  // Whatever the grant names of the menu and tray plugins, which are not built.
  for (const cmd of granted) {
    if (cmd.startsWith("plugin:menu|")) table[cmd] = menu(cmd);
    if (cmd.startsWith("plugin:tray|")) table[cmd] = tray(cmd);
  }
  return table;
}

describe("the window's grant", () => {
  let updates;
  let openerDir;
  before(async () => {
    // The update endpoint says there is no update.
    updates = http.createServer((req, res) => {
      res.statusCode = 204;
      res.end();
    });
    await new Promise((r) => updates.listen(0, "127.0.0.1", r));
    openerDir = fs.mkdtempSync("/tmp/tarnu-grant-opener-");
    fs.writeFileSync(path.join(openerDir, "open.sh"), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${openerDir}/opened.txt"\n`, { mode: 0o755 });
  });
  const fx = useProgramFixture({
    setup: (f) =>
      f.start({
        extraEnv: {
          TARNU_TEST_UPDATER_ENDPOINT: `http://127.0.0.1:${updates.address().port}/latest.json`,
          TARNU_TEST_OPENER: path.join(openerDir, "open.sh"),
        },
      }),
  });
  after(() => {
    updates?.close();
    if (openerDir) fs.rmSync(openerDir, { recursive: true, force: true });
  });

  it("has a row here for every granted name, and 140 of them", () => {
    assert.equal(granted.length, 140);
    assert.deepEqual(Object.keys(rows(fx, {})).sort(), [...granted].sort());
  });

  it("answers every granted command or refuses it with its text, never as an unknown command", async () => {
    const s = fx.session;
    fs.writeFileSync(path.join(s.appDir(), "grant-dot.png"), PNG);
    execFileSync("xdotool", ["mousemove", String(CURSOR.x), String(CURSOR.y)], { env: s.env });
    const ctx = { results: {} };
    const store = await s.invoke("plugin:store|load", { path: "grant-walk.json" });
    ctx.store = store.value;
    assert.deepEqual(await s.invoke("plugin:store|set", { rid: ctx.store, key: "a", value: 1 }), { ok: true, value: null });
    assert.deepEqual(await s.invoke("plugin:store|save", { rid: ctx.store }), { ok: true, value: null });
    const table = rows(fx, ctx);
    const service = await startNotificationService();
    const answered = [];
    const refused = [];
    try {
      for (const cmd of granted) {
        const row = table[cmd];
        if (row.ends) continue;
        const args = typeof row.args === "function" ? row.args() : (row.args ?? {});
        const got = await s.invoke(cmd, args);
        if (!got.ok) assert.doesNotMatch(String(got.error), /^Command .* not found$/, cmd);
        if (row.refused) {
          assert.equal(got.ok, false, `${cmd} answered ${JSON.stringify(got.value)}`);
          assert.equal(got.type, "string", cmd);
          assert.match(got.error, row.refused, cmd);
          refused.push(cmd);
          continue;
        }
        assert.equal(got.ok, true, `${cmd} refused: ${got.error}`);
        if ("value" in row) assert.deepEqual(got.value, row.value, cmd);
        if (row.check) row.check(got.value);
        // A toggle is put back as it was.
        if (row.again) assert.deepEqual(await s.invoke(cmd, args), { ok: true, value: null }, cmd);
        ctx.results[cmd] = got.value;
        answered.push(cmd);
      }
      // What the answers did.
      await waitFor(() => service.calls.length === 2, { what: "the two notices at the service" });
      assert.deepEqual(
        service.calls.map((c) => [c.app_name, c.summary, c.body]),
        [
          ["com.tarnu.app", "Grant walk", "notify"],
          ["com.tarnu.app", "Grant walk", "show"],
        ],
      );
    } finally {
      await service.stop();
    }
    await waitFor(() => fs.existsSync(path.join(openerDir, "opened.txt")), { what: "the opener" });
    assert.equal(fs.readFileSync(path.join(openerDir, "opened.txt"), "utf8"), "https://example.org/grant\n");
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(s.appDir(), "grant-walk.json"), "utf8")), {});
    assert.ok(fs.statSync(path.join(s.appDir(), "grant-walk-folder")).isDirectory());
    assert.deepEqual(await s.invoke("plugin:window|inner_size"), { ok: true, value: { width: 350, height: 600 } });
    assert.deepEqual(await s.invoke("plugin:window|monitor_from_point", { x: 1280, y: 10 }), { ok: true, value: null });
    assert.deepEqual(await s.invoke("plugin:resources|close", { rid: ctx.results["plugin:image|new"] }), { ok: true, value: null });
    assert.equal((await s.invoke("plugin:image|size", { rid: ctx.results["plugin:image|new"] })).error, `resource id ${ctx.results["plugin:image|new"]} is invalid`);
    assert.equal(answered.length + refused.length, 138);
  });

  it("opens and closes the web inspector in this build", async () => {
    const s = fx.session;
    const windows = () =>
      execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(s.pid)], { env: s.env })
        .toString()
        .trim()
        .split("\n")
        .filter(Boolean).length;
    assert.equal(windows(), 1);
    assert.deepEqual(await s.invoke("plugin:webview|internal_toggle_devtools"), { ok: true, value: null });
    await waitFor(() => windows() === 2, { what: "the inspector's window" });
    assert.deepEqual(await s.invoke("plugin:webview|internal_toggle_devtools"), { ok: true, value: null });
    await waitFor(() => windows() === 1, { what: "the inspector closed" });
  });

  it("ends the program with the code exit is given", async () => {
    const s = fx.session;
    s.invoke("plugin:process|exit", { code: 3 }).catch(() => {});
    await waitFor(() => s.exitCode() !== null, { what: "the program to end" });
    assert.equal(s.exitCode(), 3);
  });

  it("restarts the program", async () => {
    const s = await fx.start();
    const old = s.pid;
    s.invoke("plugin:process|restart").catch(() => {});
    await waitFor(() => s.exitCode() !== null, { what: "the old process to end" });
    assert.equal(s.exitCode(), 0);
    await waitFor(() => s.programPids().some((p) => p !== old), { what: "the program started again" });
  });
});
