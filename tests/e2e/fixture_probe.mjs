// Run by fixture.test.mjs as a program of its own: a fixture whose set-up (PROBE_CASE=setup) or
// whose test, after a restart on kept data (PROBE_CASE=test), fails half-way; once the fixture's
// teardown has run, it writes to PROBE_REPORT what was up before the failure and what was left.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import { after, describe, it } from "node:test";

import { backendPort, childrenOf, useProgramFixture } from "./harness.mjs";

const report = { up: null, restarted: false };

// Processes below this one that still run (a zombie has ended).
function runningDescendants() {
  const out = [];
  for (let todo = [process.pid]; todo.length;) {
    for (const pid of childrenOf(todo.pop())) {
      todo.push(pid);
      try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        if (stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z") out.push(stat.slice(0, stat.lastIndexOf(")") + 1));
      } catch {
        // gone meanwhile
      }
    }
  }
  return out;
}

const portFree = () =>
  new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(backendPort, () => srv.close(() => resolve(true)));
  });

describe("a fixture that fails half-way", () => {
  const fx = useProgramFixture({
    colleague: { member: true },
    session: {},
    async setup() {
      report.up = { display: fx.xvfb.display, backend: !!fx.backend, program: fx.session.programAlive() };
      if (process.env.PROBE_CASE === "setup") throw new Error("the set-up fails here");
    },
  });

  it("fails after a restart on the kept data", async () => {
    await fx.restart({ kill: true });
    report.restarted = fx.session.programAlive();
    throw new Error("the test fails here");
  });

  // After the fixture's own teardown.
  after(async () => {
    report.running = runningDescendants();
    report.left = fs.readdirSync(os.tmpdir());
    report.portFree = await portFree();
    fs.writeFileSync(process.env.PROBE_REPORT, JSON.stringify(report));
  });
});
