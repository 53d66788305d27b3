// Screenshots travel only under the session of the user they were taken for. The demo account
// tracks time, the connection goes, its capture goes on and it signs out offline; a colleague
// signs in on the same machine with the connection back and works there: every request the
// colleague's session sends holds the colleague's screenshots only, and none of the demo
// account's is refused or counted as failed. The demo account signs in again and its
// screenshots reach its own account. The development backend logs who sent what.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, it } from "node:test";

import {
  buildDir,
  CAPTURE_FLOOR,
  COLLEAGUE,
  controllerState,
  DEMO,
  hasDevBackend,
  pageHelpers,
  PROBE_WAIT_MS,
  sessionDb,
  sqliteRows,
  SYNC_WAIT_MS,
  useProgramFixture,
  waitFor,
} from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "screenshot-owner");

describe("screenshots stay with their user", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ colleague: { member: true } });

  const { click, fill, find, pathname, press, signIn, signOut, waitText } = pageHelpers(() => fx.session, artifacts);
  const userId = (email) => fx.backend.store.get("SELECT id FROM users WHERE email = ?", [email]).id;
  const localShots = () =>
    sqliteRows(sessionDb(fx.session), "SELECT id, timer_id, user_id, synced, retry_count FROM screenshots ORDER BY capture_time");
  const backendShots = (email) => fx.backend.store.all("SELECT client_screenshot_id FROM screenshots WHERE user_id = ?", [userId(email)]);
  // Every screenshot sync request the backend answered: the user whose session sent it, and each
  // screenshot it held with its outcome.
  const syncPosts = () =>
    fx.backend.lines
      .map((l) => l.match(/screenshot sync by user (\S+): (.*)$/))
      .filter(Boolean)
      .map(([, user, items]) => ({ user, items: items.split(" ").map((i) => i.split("=")) }));
  const isOnline = async () => (await controllerState(fx.session))?.isOnline ?? null;
  const clockIn = async () => {
    await click("Clock In");
    await waitText("Start New Timer");
    await press("Start Timer");
    await find("//button[normalize-space()='Pause']", "the running timer's card");
  };

  it("another user's session never carries them; their own user's uploads them on return", async () => {
    await fx.start({ args: [CAPTURE_FLOOR] });
    const demo = userId(DEMO.email);
    const colleague = userId(COLLEAGUE.email);
    await signIn(DEMO.email, DEMO.password);
    await clockIn();
    await waitFor(() => localShots().length >= 1, { what: "a first screenshot" });

    await fx.backend.setReachable(false);
    await waitFor(async () => (await isOnline()) === false, { what: "the program to notice it is offline", timeout: PROBE_WAIT_MS });
    const offlineFrom = localShots().length;
    await waitFor(() => localShots().length >= offlineFrom + 2, { what: "screenshots taken offline", timeout: 30000 });
    await signOut();
    const demoShots = localShots();
    const waiting = demoShots.filter((r) => r.synced === 0);
    assert.ok(waiting.length >= 2, "the demo account's screenshots wait for upload");
    assert.ok(
      demoShots.every((r) => r.user_id === demo),
      "every screenshot is the demo account's",
    );

    await fx.backend.setReachable(true);
    // The colleague signs in with the program online again: the road on which the previous
    // user's screenshots would be sent.
    await waitFor(async () => (await isOnline()) === true, { what: "the program back online", timeout: PROBE_WAIT_MS });
    await signIn(COLLEAGUE.email, COLLEAGUE.password);
    await clockIn();
    // The colleague's own screenshots are uploaded under their session: sync runs have gone
    // through for them, with the demo account's screenshots waiting the whole time.
    await waitFor(() => syncPosts().some((p) => p.user === colleague && p.items.some(([, outcome]) => outcome === "stored")), {
      what: "a screenshot of the colleague's uploaded",
      timeout: SYNC_WAIT_MS,
    });
    // Signing out stops the colleague's timer, and with it the capture.
    await signOut();

    const demoIds = new Set(demoShots.map((r) => r.id));
    for (const post of syncPosts().filter((p) => p.user === colleague)) {
      assert.deepEqual(
        post.items.filter(([id]) => demoIds.has(id)),
        [],
        "no screenshot of the demo account under the colleague's session",
      );
    }
    assert.ok(localShots().filter((r) => r.user_id === colleague).length >= 1);
    for (const r of localShots().filter((r) => demoIds.has(r.id) && r.synced === 0)) {
      assert.equal(r.retry_count, 0, `screenshot ${r.id} was never counted as failed`);
    }

    // The demo account returns: its screenshots reach its own account, each once. (Its timer,
    // stopped at the sign-out while offline, may still be shown running until that stop has
    // reached the backend: the home screen is not waited for.)
    await waitFor(async () => (await pathname()) === "/auth/login", { what: "the sign-in screen" });
    await fill("email", DEMO.email);
    await fill("password", DEMO.password);
    await click("Log in");
    await waitFor(async () => (await pathname()) !== "/auth/login", { what: "the demo account signed in again" });
    await waitFor(
      () =>
        localShots()
          .filter((r) => demoIds.has(r.id))
          .every((r) => r.synced === 1),
      {
        what: "the demo account's screenshots uploaded",
        timeout: SYNC_WAIT_MS,
      },
    );
    const stored = backendShots(DEMO.email).map((r) => r.client_screenshot_id);
    assert.deepEqual(
      [...demoIds].filter((id) => !stored.includes(id)),
      [],
    );
    assert.deepEqual(
      backendShots(COLLEAGUE.email).filter((r) => demoIds.has(r.client_screenshot_id)),
      [],
    );
    for (const post of syncPosts()) {
      const owner = post.user === demo ? demoIds : null;
      if (owner) continue;
      assert.deepEqual(
        post.items.filter(([id]) => demoIds.has(id)),
        [],
        `a post by ${post.user} held a demo screenshot`,
      );
    }
    assert.ok(
      syncPosts().every((p) => p.items.every(([, outcome]) => outcome === "stored")),
      "nothing refused",
    );
  });
});
