// The end-to-end fixture takes down whatever it started when a set-up or a test fails half-way:
// a run of fixture_probe.mjs in a temporary folder of its own leaves no process, no folder and
// no backend port behind.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, it } from "node:test";

import { childrenOf, hasDevBackend, waitFor } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

describe("the end-to-end fixture", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  for (const [name, probeCase, restarted] of [
    ["a set-up that fails with the backend, the X server and the program up", "setup", false],
    ["a test that fails after the program was killed and started again on its data", "test", true],
  ]) {
    it(`stops everything after ${name}`, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnu-fixture-"));
      try {
        const tmp = path.join(dir, "tmp");
        fs.mkdirSync(tmp);
        const reportFile = path.join(dir, "report.json");
        // Run as a program of its own, not as a part of this test run.
        const env = { ...process.env, PROBE_CASE: probeCase, PROBE_REPORT: reportFile, TMPDIR: tmp };
        delete env.NODE_TEST_CONTEXT;
        const probe = spawn(process.execPath, [path.join(here, "fixture_probe.mjs")], { env, stdio: "ignore" });
        let code = null;
        const ended = new Promise((resolve) => probe.on("exit", (c) => resolve((code = c))));
        // Something left running keeps the probe from ending: it is ended here, with all below it.
        await waitFor(() => code !== null, { what: "the probe to end", timeout: 90000 }).catch(async (e) => {
          const all = [probe.pid];
          for (let i = 0; i < all.length; i++) all.push(...childrenOf(all[i]));
          for (const pid of all) {
            try {
              process.kill(pid, "SIGKILL");
            } catch {
              // already gone
            }
          }
          await ended;
          const report = fs.existsSync(reportFile) ? fs.readFileSync(reportFile, "utf8") : "no report";
          throw new Error(`${e.message}; its report: ${report}`);
        });
        assert.notEqual(code, 0, "the probe's failure is reported");
        const report = JSON.parse(fs.readFileSync(reportFile, "utf8"));

        assert.match(report.up?.display ?? "", /^:\d+$/, "the X server was up");
        assert.deepEqual([report.up.backend, report.up.program, report.restarted], [true, true, restarted]);
        assert.deepEqual(report.running, [], "processes still running");
        assert.deepEqual(report.left, [], "folders left in the temporary folder");
        assert.equal(report.portFree, true, "the backend's port is free");
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
