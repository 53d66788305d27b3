// Offline work the backend refuses, in the real program against the development backend: a
// refusal is the backend's answer whatever its words say ("Database connection lost"), so it uses
// up one of the work's attempts and is tried again at the pace of refusals, not within seconds as
// a request that got no answer is; once the backend takes it, the work is booked once. The case
// prints each try the backend saw and what the queue counted.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { buildDir, DEMO, hasDevBackend, offlineSteps, pageHelpers, PROBE_WAIT_MS, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "refused-work");
const TASK = "Implement sign-in";
// Refused work is tried again 30 s after the run; a wait for the next try allows this.
const NEXT_TRY_MS = 2 * PROBE_WAIT_MS;

describe("work the backend refuses", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true, session: {}, setup: () => helpers.signIn(DEMO.email, DEMO.password) });
  const helpers = pageHelpers(() => fx.session, artifacts);
  const { click, waitText, shot, text } = helpers;
  const { goOffline, goOnline, startTimer, work } = offlineSteps(fx, helpers, TASK);
  const store = () => fx.backend.store;
  const demo = () => store().get("SELECT id FROM users WHERE email = ?", [DEMO.email]);
  const queue = () => {
    try {
      return JSON.parse(JSON.parse(fs.readFileSync(path.join(fx.session.appDir(), "store.json"), "utf8")).timerQueue ?? "[]");
    } catch {
      // caught between the store's write and its rename
      return null;
    }
  };

  it('a booking refused with "Database connection lost" uses up an attempt and waits for the next run', async (t) => {
    const mark = store().nowIso();
    await goOffline();
    await startTimer("Refused while the database is down");
    await work(3);
    const stoppedAt = Date.now();
    await click("Stop");
    await waitText("Ready to clock in?");
    // The screen shows the stop at the click; the queue has it once it is saved.
    const entry = await waitFor(() => (queue() ?? []).find((e) => e.action === "STOPPED"), { what: "the stop queued" });
    assert.equal(entry.origin, "offline");
    assert.equal(queue().length, 1);

    // Each try of the booking as the backend logs it, stamped when seen.
    const tries = [];
    let seen = 0;
    const watch = setInterval(() => {
      for (; seen < fx.backend.lines.length; seen++) if (/ CreateTimerEntry -> /.test(fx.backend.lines[seen])) tries.push(Date.now());
    }, 50);
    const attempts = () => queue()?.find((e) => e.id === entry.id)?.attempts;
    const report = (label) =>
      t.diagnostic(
        `${label}: ${tries.length} booking request(s) at +${tries.map((at) => ((at - tries[0]) / 1000).toFixed(1)).join(" s, +")} s; ` +
          `the entry's attempts ${attempts() ?? "(gone from the queue)"}`,
      );
    try {
      fx.backend.refuseOperation("CreateTimerEntry", "Database connection lost");
      await goOnline();
      await waitFor(() => tries.length > 0, { what: "the booking to reach the backend", timeout: PROBE_WAIT_MS });
      await waitFor(() => attempts() >= 1, { what: "the refusal counted as an attempt", timeout: 10000 }).catch((e) => {
        report("the refusal not counted");
        throw e;
      });
      report("after the refusal");

      // Taken at the next run of refused work, not within seconds as unanswered work would be.
      fx.backend.refuseOperation("CreateTimerEntry", null);
      const refused = tries.length;
      const booked = () => store().all("SELECT * FROM timers WHERE user_id = ? AND created_at >= ?", [demo().id, mark]);
      await waitFor(() => queue()?.length === 0 && booked().length === 1, { what: "the work booked once", timeout: NEXT_TRY_MS });
      await waitFor(() => tries.length > refused, { what: "the booking's try seen in the backend's log" });
      report("once the backend takes it");
      const gap = (tries.at(-1) - tries.at(-2)) / 1000;
      assert.ok(gap >= 20, `tried again ${gap.toFixed(1)} s after a refusal`);
      // A run asked for while one works follows it at once; beyond that, one try per run.
      assert.ok(tries.length <= 3, `${tries.length} tries`);
      const [row] = booked();
      t.diagnostic(`the backend booked ${row.status} ${row.start_time} .. ${row.end_time}: ${row.accumulated_seconds} s`);
      assert.equal(row.status, "STOPPED");
      assert.ok(Date.parse(row.end_time) <= stoppedAt + 5000, "booked up to the stop given offline");
      assert.ok((await text()).includes("Ready to clock in?"));
      await shot("01-booked-after-a-refusal");
    } finally {
      clearInterval(watch);
      fx.backend.refuseOperation("CreateTimerEntry", null);
    }
  });
});
