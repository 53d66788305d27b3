// Signed updates end to end: a local update server offers a newer build (a copy of the test
// program stamped with another version) signed with a minisign key made here; the program
// downloads it, checks it, writes it over its own file and comes back running it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { buildVersion, childrenOf, program, runProgram, useProgramFixture, waitFor } from "./harness.mjs";

const MARKER = Buffer.from("@@TARNU_TEST_VERSION_SLOT@@");
// The version the newer build is stamped with and offered as: the next patch after the build's.
const CURRENT = buildVersion();
const NEWER = CURRENT.replace(/^(\d+)\.(\d+)\.(\d+).*$/, (_, major, minor, patch) => `${major}.${minor}.${Number(patch) + 1}`);

// A copy of the program that reports `version`: written after every copy of the marker (the
// slot itself and its copy in the debug information).
function stampedBuild(bytes, version) {
  const out = Buffer.from(bytes);
  let at = out.indexOf(MARKER);
  assert.ok(at >= 0, "the test build has a version slot");
  for (; at >= 0; at = out.indexOf(MARKER, at + 1)) out.write(`${version}\0`, at + MARKER.length, "latin1");
  return out;
}

// The toast slides in first, and a click while it moves lands beside the button. So the
// button is clicked once it stays in place, until it is gone: a click that reached it replaces
// the offer with the download's progress at once.
async function clickInstall(s) {
  const offerButton = async () => (await s.driver.findElements({ xpath: "//button[normalize-space()='Install & Restart']" }))[0];
  let last = "";
  await waitFor(
    async () => {
      // The whole update may be done, and the page gone with its process, by the next look.
      const button = await offerButton().catch((e) => {
        if (s.exitCode() === null) throw e;
      });
      if (!button) return true;
      const rect = JSON.stringify(await button.getRect());
      const still = rect === last;
      last = rect;
      // A refused click (still covered for a moment) is tried again; it is the cause reported
      // should the offer never be taken.
      if (still) await button.click();
      return false;
    },
    { what: "a click on Install & Restart to start the download", interval: 300, timeout: 30000 },
  );
}

// In `dir`: a minisign key pair, a copy of the program installed under bin/ (the update replaces
// it, not the build's own file), and the newer build stamped with the next version, signed with the trusted
// comment `comment`.
function signedUpdate(dir, comment) {
  const minisign = (...args) => execFileSync("minisign", args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  minisign("-G", "-W", "-f", "-p", "update.pub", "-s", "update.key");
  const pubkey = fs.readFileSync(path.join(dir, "update.pub")).toString("base64");
  const installed = path.join(dir, "bin", "tarnu-desktop");
  fs.mkdirSync(path.dirname(installed));
  fs.copyFileSync(program, installed);
  fs.chmodSync(installed, 0o755);
  const newer = stampedBuild(fs.readFileSync(program), NEWER);
  fs.writeFileSync(path.join(dir, `tarnu-desktop-${NEWER}`), newer);
  minisign("-S", "-W", "-s", "update.key", "-m", `tarnu-desktop-${NEWER}`, "-t", comment);
  const signature = fs.readFileSync(path.join(dir, `tarnu-desktop-${NEWER}.minisig`)).toString("base64");
  return { pubkey, installed, newer, signature };
}

// An update server on the loopback; every path asked is added to `served`. Resolves with the
// server and its manifest endpoint.
async function updateServer(served, handler) {
  const server = http.createServer((req, res) => {
    served.push(req.url);
    handler(req, res, `http://127.0.0.1:${server.address().port}`);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, endpoint: `http://127.0.0.1:${server.address().port}/desktop/latest.json` };
}

// A Xvfb and a folder for one case (`fx` starts the program); the program session, and then the
// update server it sets, are stopped after it.
function updateCase() {
  const c = { fx: useProgramFixture(), served: [] };
  before(async () => {
    c.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-update-"));
  });
  // After the fixture's own: the program is gone by then.
  after(async () => {
    await new Promise((r) => (c.server ? c.server.close(r) : r()));
    if (c.dir) fs.rmSync(c.dir, { recursive: true, force: true });
  });
  return c;
}

describe("signed update", () => {
  const c = updateCase();

  it("installs a signed newer build over the program and comes back running it", async () => {
    const { pubkey, installed, newer, signature } = signedUpdate(c.dir, `file:tarnu-desktop version:${NEWER}`);
    const { served } = c;
    let endpoint;
    ({ server: c.server, endpoint } = await updateServer(served, (req, res, base) => {
      if (req.url === "/desktop/latest.json") {
        res.setHeader("Content-Type", "application/json");
        res.end(
          JSON.stringify({
            version: NEWER,
            notes: "A newer build",
            pub_date: "2026-12-14T12:00:00Z",
            platforms: { "linux-x86_64": { url: `${base}/tarnu-desktop-${NEWER}`, signature } },
          }),
        );
      } else if (req.url === `/tarnu-desktop-${NEWER}`) {
        res.setHeader("Content-Length", newer.length);
        res.end(newer);
      } else {
        res.statusCode = 404;
        res.end();
      }
    }));

    const s = await c.fx.start({
      programPath: installed,
      extraEnv: { TARNU_TEST_UPDATER_ENDPOINT: endpoint, TARNU_TEST_UPDATER_PUBKEY: pubkey },
    });
    assert.deepEqual(await s.invoke("plugin:app|version"), { ok: true, value: CURRENT });
    const text = () => s.driver.executeScript("return document.body.innerText");
    await waitFor(async () => (await text()).includes(`Update v${NEWER} available`), { what: "the update offer" });
    const oldPid = s.pid;
    await clickInstall(s);

    // The old process ends once the update is in place; the new one takes over as the instance.
    await waitFor(() => s.exitCode() !== null, { what: "the old process to end", timeout: 60000 }).catch(async (e) => {
      const page = await text().catch((x) => `(no page: ${x})`);
      throw new Error(`${e.message}; the page shows: ${page}; requests: ${served.join(" ")}`);
    });
    assert.equal(s.exitCode(), 0);
    assert.ok(fs.readFileSync(installed).equals(newer), "the program file holds the new build");
    assert.equal(fs.statSync(installed).mode & 0o777, 0o755);
    assert.deepEqual(fs.readdirSync(path.dirname(installed)), ["tarnu-desktop"]);
    const fresh = await waitFor(() => s.programPids().filter((p) => p !== oldPid), { what: "the new process" });
    assert.equal(fresh.length, 1);
    assert.equal(fs.readlinkSync(`/proc/${fresh[0]}/exe`), installed);
    await waitFor(() => s.logText().includes(`Tarnu Desktop Client v${NEWER} starting`), { what: "the new build's start" });
    await waitFor(() => childrenOf(fresh[0]).length > 0, { what: "the new instance's window" });
    // It holds the instance: a further start hands over to it.
    assert.equal(await runProgram(s.env, [], 20000, installed), 0);
    assert.ok(s.programPids().includes(fresh[0]));
    assert.deepEqual(served.slice(0, 2), ["/desktop/latest.json", `/tarnu-desktop-${NEWER}`]);
  });
});

describe("update offered over plain http from elsewhere", () => {
  const c = updateCase();

  it("refuses the download, says why in the error toast and the report, and leaves the program", async () => {
    // Properly signed: the address alone is refused.
    const { pubkey, installed, signature } = signedUpdate(c.dir, `version:${NEWER}`);
    const { served } = c;
    // The manifest comes from this computer, which may use plain http; the download it names does not.
    let endpoint;
    ({ server: c.server, endpoint } = await updateServer(served, (req, res) => {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ version: NEWER, url: `http://updates.example.com/tarnu-desktop-${NEWER}`, signature }));
    }));

    const original = fs.readFileSync(installed);
    const s = await c.fx.start({
      programPath: installed,
      extraEnv: { TARNU_TEST_UPDATER_ENDPOINT: endpoint, TARNU_TEST_UPDATER_PUBKEY: pubkey },
    });
    const text = () => s.driver.executeScript("return document.body.innerText");
    await waitFor(async () => (await text()).includes(`Update v${NEWER} available`), { what: "the update offer" });
    await clickInstall(s);

    const reason =
      "the update download is offered over plain http from updates.example.com: " +
      "updates are fetched only over https (plain http only from this computer)";
    await waitFor(async () => (await text()).includes("Update failed"), { what: "the error toast" });
    const page = await text();
    assert.ok(page.includes(reason), page);
    assert.ok(page.includes("Retry"), page);
    await waitFor(() => s.logText().includes(`[updater] install failed for v${NEWER}: ${reason}`), { what: "the error report" });
    assert.equal(s.exitCode(), null);
    assert.ok(fs.readFileSync(installed).equals(original), "the program file is unchanged");
    assert.deepEqual(fs.readdirSync(path.dirname(installed)), ["tarnu-desktop"]);
    assert.deepEqual(served, ["/desktop/latest.json"]);
  });
});
