// The demo account as the client's home screen and start dialog see it: the week's totals
// summed from TimerHistory over today, this week and last week (local calendar, weeks from
// Monday) at chosen moments, its two organizations and their lists, and paused time left out
// of a timer's total.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { demoEntries } from "../src/seed.js";
import { ok, signIn, startTestBackend } from "./helpers.js";

// A zone with daylight-saving time, so that a week across the change is one of the cases.
process.env.TZ = "Europe/Berlin";

const local = (y, mo, d, h = 0, mi = 0, s = 0, ms = 0) => new Date(y, mo - 1, d, h, mi, s, ms);

// The three periods of the home screen at `now`, as UTC ISO texts.
function periods(now) {
  const day = local(now.getFullYear(), now.getMonth() + 1, now.getDate());
  const weekStart = new Date(day.getFullYear(), day.getMonth(), day.getDate() - ((day.getDay() + 6) % 7));
  const endOf = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59, 999);
  return {
    today: [day, endOf(day)],
    thisWeek: [weekStart, now],
    lastWeek: [new Date(weekStart.getFullYear(), weekStart.getMonth(), weekStart.getDate() - 7), endOf(new Date(weekStart.getFullYear(), weekStart.getMonth(), weekStart.getDate() - 1))],
  };
}

async function totals(base, token, now) {
  const out = {};
  for (const [name, [start, end]] of Object.entries(periods(now))) {
    const h = await ok(base, "TimerHistory", { dto: { startDate: start.toISOString(), endDate: end.toISOString(), limit: 500 } }, token);
    assert.ok(h.timers.every((t) => t.status === "STOPPED"), "the seeded entries are finished");
    out[name] = h.timers.reduce((sum, t) => sum + t.totalSeconds, 0) / 60;
  }
  return out;
}

// Minutes worked, by hand from the demo's working days: Monday 375 (105 + 90 + 195 less a
// 15-minute pause), Tuesday 415, Wednesday 370, Thursday 315, Friday 235; a full week 1710.
describe("the demo account's seeded weeks", () => {
  const cases = [
    // Wednesday afternoon: two whole entries (one with a 10-minute pause), and the third cut
    // five minutes before now (14:40-14:55).
    ["a Wednesday at 15:00", local(2026, 12, 16, 15, 0), { today: 150 + 75 + 15, thisWeek: 375 + 415 + 240, lastWeek: 1710 }],
    // The same a fraction of a second later: the cut entry still books whole seconds.
    ["a Wednesday at 15:00:00.229", local(2026, 12, 16, 15, 0, 0, 229), { today: 150 + 75 + 15, thisWeek: 375 + 415 + 240, lastWeek: 1710 }],
    // Before the first entry of the day: one short entry just before now stands in.
    ["a Monday at 08:00", local(2026, 12, 14, 8, 0), { today: 45, thisWeek: 45, lastWeek: 1710 }],
    // The day's first entry begun three minutes before the margin is too short to keep: the
    // short entry stands in for it (08:48-09:33).
    ["a Wednesday at 09:38", local(2026, 12, 16, 9, 38), { today: 45, thisWeek: 375 + 415 + 45, lastWeek: 1710 }],
    // Five minutes before now is still yesterday: the short entry ends halfway from midnight.
    ["a Monday at 00:03", local(2026, 12, 14, 0, 3), { today: 1.5, thisWeek: 1.5, lastWeek: 1710 }],
    ["a Monday at 00:20", local(2026, 12, 14, 0, 20), { today: 15, thisWeek: 15, lastWeek: 1710 }],
    // A Sunday: the whole working week behind it, Saturday empty, a morning's sketches today.
    ["a Sunday at 12:00", local(2026, 12, 20, 12, 0), { today: 90, thisWeek: 1710 + 90, lastWeek: 1710 }],
    // The week after clocks went forward (29 March 2026): last week's Sunday had 23 hours.
    ["the Tuesday after the change to summer time", local(2026, 3, 31, 15, 0), { today: 150 + 40 + 100, thisWeek: 375 + 290, lastWeek: 1710 }],
    // The week after clocks went back (25 October 2026).
    ["the Monday after the change to winter time", local(2026, 10, 26, 17, 0), { today: 375, thisWeek: 375, lastWeek: 1710 }],
  ];
  for (const [name, now, expected] of cases) {
    it(`${name}: today, this week and last week`, async () => {
      const backend = await startTestBackend({ clock: () => now.getTime() });
      try {
        const token = await signIn(backend.url);
        assert.deepEqual(await totals(backend.url, token, now), expected);
      } finally {
        await backend.close();
      }
    });
  }

  // Whatever the moment a database is made, its today holds finished work that began today and
  // ended before that moment: seven seconds past every minute of two weeks, one with each change
  // of clocks. (Made in the first two seconds after midnight, it has nothing of today.)
  it("any minute of the day: today holds an entry, begun today and ended before now", () => {
    for (const monday of [local(2026, 3, 23), local(2026, 10, 19)]) {
      const sunday = local(monday.getFullYear(), monday.getMonth() + 1, monday.getDate() + 6, 23, 59);
      for (let minute = monday; minute <= sunday; minute = new Date(minute.getTime() + 60_000)) {
        const now = minute.getTime() + 7_000;
        const midnight = local(minute.getFullYear(), minute.getMonth() + 1, minute.getDate()).getTime();
        const today = demoEntries(now).filter((e) => e.start >= midnight);
        const at = new Date(now).toString();
        assert.ok(today.length > 0, `nothing today at ${at}`);
        for (const e of today) {
          assert.ok(e.start < e.end && e.end < now, `${at}: ${new Date(e.start)}..${new Date(e.end)}`);
          assert.ok(e.seconds >= 1 && e.seconds <= (e.end - e.start) / 1000, `${at}: ${e.seconds} s`);
        }
      }
    }
  });

  it("entries lie in working hours, in both organizations, some with notes", async () => {
    const now = local(2026, 12, 18, 18, 0);
    const backend = await startTestBackend({ clock: () => now.getTime() });
    try {
      const token = await signIn(backend.url);
      const [start, end] = [local(2026, 12, 7), now];
      const h = await ok(backend.url, "TimerHistory", { dto: { startDate: start.toISOString(), endDate: end.toISOString(), limit: 500 } }, token);
      const stored = backend.store.all("SELECT t.*, o.name AS org FROM timers t JOIN organizations o ON o.id = t.organization_id");
      assert.equal(stored.length, h.totalCount);
      for (const t of stored) {
        const [from, to] = [new Date(t.start_time), new Date(t.end_time)];
        assert.ok(from.getHours() >= 8 && to.getHours() < 18, `${t.start_time}..${t.end_time}`);
        assert.ok(t.accumulated_seconds > 0 && t.accumulated_seconds <= (to - from) / 1000);
        assert.ok(t.task_id && t.project_id && t.client_id);
      }
      assert.deepEqual([...new Set(stored.map((t) => t.org))].sort(), ["Northwind Studio", "Tarnu Demo"]);
      const noted = stored.filter((t) => t.note).length;
      assert.ok(noted > 0 && noted < stored.length);
    } finally {
      await backend.close();
    }
  });
});

describe("the demo account's organizations", () => {
  let backend;
  let token;
  before(async () => {
    backend = await startTestBackend();
    token = await signIn(backend.url);
  });
  after(() => backend.close());

  it("a member of two, the first active; switching changes clients, projects and tasks, and back", async () => {
    const base = backend.url;
    const lists = async () => ({
      clients: (await ok(base, "ListClient", { dto: { search: "", status: "ACTIVE" } }, token)).map((c) => c.name),
      projects: (await ok(base, "GetAllProject", { dto: { name: "" } }, token)).projects.map((p) => `${p.name} (${p.client.name})`),
      tasks: (await ok(base, "GetAllTask", { dto: { name: "" } }, token)).tasks.map((t) => t.name),
    });
    const demo = {
      clients: ["Acme Corporation", "Globex Industries"],
      projects: ["Mobile App (Globex Industries)", "Website Redesign (Acme Corporation)"],
      tasks: ["Build onboarding flow", "Design landing page", "Fix crash on launch", "Implement sign-in", "Write release notes"],
    };
    const northwind = {
      clients: ["Contoso Ltd", "Fabrikam"],
      projects: ["Brand Refresh (Contoso Ltd)", "Product Photos (Fabrikam)"],
      tasks: ["Edit photo set", "Logo concepts", "Style guide"],
    };

    const me = await ok(base, "GetOrganizations", {}, token);
    assert.deepEqual(me.organizations.map((o) => o.name), ["Tarnu Demo", "Northwind Studio"]);
    assert.equal(me.activeOrganization.name, "Tarnu Demo");
    assert.deepEqual(await lists(), demo);

    const other = me.organizations[1].id;
    const switched = await ok(base, "SwitchOrganization", { organizationId: other }, token);
    assert.deepEqual([switched.activeOrganizationId, switched.activeOrganization.name], [other, "Northwind Studio"]);
    assert.deepEqual(await lists(), northwind);
    // Searches apply within the active organization only.
    assert.deepEqual((await ok(base, "GetAllTask", { dto: { name: "landing" } }, token)).tasks, []);
    assert.deepEqual((await ok(base, "ListClient", { dto: { search: "fab", status: "ACTIVE" } }, token)).map((c) => c.name), ["Fabrikam"]);

    // A timer started there belongs to that organization's task, project and client.
    const [logo] = (await ok(base, "GetAllTask", { dto: { name: "logo" } }, token)).tasks;
    const started = await ok(base, "StartTimer", { dto: { note: "", taskId: logo.id } }, token);
    assert.deepEqual([started.task.name, started.project.name, started.client.name], ["Logo concepts", "Brand Refresh", "Contoso Ltd"]);
    await ok(base, "StopTimer", {}, token);

    await ok(base, "SwitchOrganization", { organizationId: me.organizations[0].id }, token);
    assert.deepEqual(await lists(), demo);
  });

  it("a paused stretch is not counted in TimerHistory, during the pause nor after the stop", async () => {
    const base = backend.url;
    const started = await ok(base, "StartTimer", { dto: { note: "with a break" } }, token);
    const history = async () => {
      const h = await ok(
        base,
        "TimerHistory",
        { dto: { startDate: started.startTime, endDate: new Date(backend.now() + 1000).toISOString(), limit: 500 } },
        token,
      );
      const t = h.timers.find((x) => x.id === started.id);
      return [t.status, t.totalSeconds];
    };
    backend.advance(40_000);
    await ok(base, "PauseTimer", {}, token);
    backend.advance(3_600_000);
    assert.deepEqual(await history(), ["PAUSED", 40]);
    await ok(base, "ResumeTimer", {}, token);
    backend.advance(20_000);
    assert.deepEqual(await history(), ["ACTIVE", 60]);
    await ok(base, "StopTimer", {}, token);
    backend.advance(600_000);
    assert.deepEqual(await history(), ["STOPPED", 60]);
  });
});
