// The file-system plugin through the real bridge: the page reads what lies in the
// application-data folder and nothing else, and writes nothing.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import fs from "node:fs";
import path from "node:path";

import { useProgramFixture } from "./harness.mjs";

describe("file-system plugin", () => {
  const fx = useProgramFixture({ session: {} });

  it("reads the store below the application-data folder", async () => {
    const rid = await fx.session.invoke("plugin:store|load", { path: "store.json" });
    assert.equal(rid.ok, true, JSON.stringify(rid));
    assert.deepEqual(await fx.session.invoke("plugin:store|set", { rid: rid.value, key: "fsProbe", value: "ünï ✓" }), { ok: true, value: null });
    assert.deepEqual(await fx.session.invoke("plugin:store|save", { rid: rid.value }), { ok: true, value: null });
    const file = path.join(fx.session.appDir(), "store.json");
    // The very call a page makes, in the page.
    const read = await fx.session.script(
      `const done = arguments[arguments.length - 1];
       window.__tarnu.invoke("plugin:fs|read_text_file", { path: arguments[0] }).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      file,
    );
    assert.equal(read.ok, true, JSON.stringify(read));
    assert.equal(read.value, fs.readFileSync(file, "utf8"));
    assert.equal(JSON.parse(read.value).fsProbe, "ünï ✓");
    const bytes = await fx.session.invoke("plugin:fs|read_file", { path: file });
    assert.deepEqual(bytes.value, [...fs.readFileSync(file)]);
    const listing = await fx.session.invoke("plugin:fs|read_dir", { path: fx.session.appDir() });
    assert.deepEqual(
      listing.value.find((e) => e.name === "store.json"),
      { name: "store.json", isDirectory: false, isFile: true, isSymlink: false },
    );
  });

  it("refuses /etc/passwd, a link out of the folder, and any write, reading and making nothing", async () => {
    const passwd = await fx.session.invoke("plugin:fs|read_text_file", { path: "/etc/passwd" });
    assert.equal(passwd.ok, false);
    assert.equal(passwd.type, "string");
    assert.match(passwd.error, /^\/etc\/passwd is outside the file-system scope/);
    assert.doesNotMatch(passwd.error, /root:/);

    fs.symlinkSync("/etc/passwd", path.join(fx.session.appDir(), "passwd-link"));
    const linked = await fx.session.invoke("plugin:fs|read_text_file", { path: path.join(fx.session.appDir(), "passwd-link") });
    assert.deepEqual(linked, {
      ok: false,
      type: "string",
      error: `${path.join(fx.session.appDir(), "passwd-link")} is a symbolic link: the file-system plugin does not follow links`,
    });

    const target = path.join(fx.session.appDir(), "written.txt");
    const write = await fx.session.invoke("plugin:fs|write_text_file", { path: target, data: "x" });
    assert.deepEqual(write, { ok: false, type: "string", error: "plugin:fs|write_text_file not allowed by the window's capability" });
    assert.equal(fs.existsSync(target), false);
    const outside = path.join(fx.session.dir, "made-outside");
    const mkdir = await fx.session.invoke("plugin:fs|mkdir", { path: outside });
    assert.equal(mkdir.ok, false);
    assert.equal(fs.existsSync(outside), false);
  });

  it("makes private folders inside the folder", async () => {
    const dir = path.join(fx.session.appDir(), "made", "deeper");
    assert.deepEqual(await fx.session.invoke("plugin:fs|mkdir", { path: dir, options: { recursive: true } }), { ok: true, value: null });
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.deepEqual(await fx.session.invoke("plugin:fs|exists", { path: dir }), { ok: true, value: true });
  });

  // A store is read whole: a file larger than a store may be is refused by its size before any
  // of it is read (a 10 GiB file read whole would take the memory of the machine).
  const storeLimit = 16 * 1024 * 1024;
  const refusal = (file, size) => `${file} is ${size} bytes, more than the ${storeLimit} bytes a store may hold; it is not read`;

  it("refuses to load a store file larger than a store may be, and loads the others", async () => {
    const dir = fx.session.appDir();
    for (const [name, size] of [
      ["past-limit.json", storeLimit + 1],
      ["huge.json", 10 * 1024 ** 3],
    ]) {
      fs.writeFileSync(path.join(dir, name), "");
      fs.truncateSync(path.join(dir, name), size);
      assert.deepEqual(await fx.session.invoke("plugin:store|load", { path: name }), {
        ok: false,
        type: "string",
        error: refusal(path.join(dir, name), size),
      });
    }
    fs.writeFileSync(path.join(dir, "at-limit.json"), `{"k":"${"x".repeat(storeLimit - 8)}"}`);
    const rid = await fx.session.invoke("plugin:store|load", { path: "at-limit.json" });
    assert.equal(rid.ok, true, JSON.stringify(rid).slice(0, 300));
    assert.deepEqual(await fx.session.invoke("plugin:store|length", { rid: rid.value }), { ok: true, value: 1 });
    assert.ok(fx.session.programAlive());
  });

  it("starts on a 10 GiB store.json, refusing it without reading it", async () => {
    const old = await fx.stop({ keepData: true });
    const file = path.join(old.appDir(), "store.json");
    fs.truncateSync(file, 10 * 1024 ** 3);
    await fx.start({ dataHome: old.dataHome });
    assert.equal(await fx.session.driver.executeScript("return location.href"), "app://localhost/");
    assert.deepEqual(await fx.session.invoke("plugin:store|load", { path: "store.json" }), {
      ok: false,
      type: "string",
      error: refusal(file, 10 * 1024 ** 3),
    });
    assert.ok(fx.session.programAlive());
    assert.deepEqual(await fx.session.invoke("__test_echo", { value: 4 }), { ok: true, value: 4 });
  });
});
