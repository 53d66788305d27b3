// The client's GraphQL operations against a running in-memory backend.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, it } from "node:test";

import { buildSchema, parse, validate } from "graphql";

import { DEMO_EMAIL, OPERATIONS, ok, op, register, signIn, startTestBackend } from "./helpers.js";

const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

describe("schema.graphql", () => {
  it("accepts every operation document of the client", () => {
    const schema = buildSchema(fs.readFileSync(new URL("../schema.graphql", import.meta.url), "utf8"));
    assert.equal(Object.keys(OPERATIONS).length, 17);
    for (const [name, doc] of Object.entries(OPERATIONS)) {
      assert.deepEqual(validate(schema, parse(doc)).map((e) => e.message), [], name);
    }
  });
});

describe("GraphQL operations", () => {
  let backend;
  let base;
  let token;
  before(async () => {
    backend = await startTestBackend();
    base = backend.url;
    token = await signIn(base);
  });
  after(() => backend.close());

  it("Login gives a token and the user; Me and GetOrganizations describe the demo account", async () => {
    const login = await ok(base, "Login", { input: { email: DEMO_EMAIL, password: "Tarnu-demo-1" } });
    assert.match(login.setCookieHeader, /^[A-Za-z0-9_-]{40,}$/);
    assert.equal(login.__typename, "LoginResponse");
    assert.deepEqual(Object.keys(login.user), ["id", "email", "name", "emailVerified", "activeOrganizationId", "__typename"]);
    assert.equal(login.user.emailVerified, true);

    const me = await ok(base, "Me", {}, login.setCookieHeader);
    assert.equal(me.id, login.user.id);
    assert.equal(me.email, DEMO_EMAIL);
    assert.match(me.lastLoginAt, ISO);
    assert.deepEqual(me.organizations.map((o) => o.name), ["Tarnu Demo", "Northwind Studio"]);
    assert.equal(me.organizations[0].id, me.activeOrganizationId);

    const orgs = await ok(base, "GetOrganizations", {}, token);
    assert.deepEqual(orgs.activeOrganization, { id: me.activeOrganizationId, name: "Tarnu Demo", __typename: "Organization" });
  });

  it("a login with a wrong password, an unknown address or a password with added blanks is refused", async () => {
    for (const input of [
      { email: DEMO_EMAIL, password: "Tarnu-demo-2" },
      { email: "nobody@tarnu.dev", password: "Tarnu-demo-1" },
      { email: DEMO_EMAIL, password: " Tarnu-demo-1 " },
    ]) {
      const reply = await op(base, "Login", { input });
      assert.equal(reply.status, 200);
      assert.equal(reply.json.data, null);
      assert.equal(reply.json.errors[0].message, "Invalid email or password");
      assert.deepEqual(reply.json.errors[0].path, ["login"]);
    }
    // The address is compared without case and surrounding blanks, as addresses are.
    assert.ok(await signIn(base, "  Demo@Tarnu.DEV ", "Tarnu-demo-1"));
  });

  it("the option lists: clients by search and status, projects and tasks by name", async () => {
    const clients = await ok(base, "ListClient", { dto: { search: "acme", status: "ACTIVE" } }, token);
    assert.equal(clients.length, 1);
    assert.equal(clients[0].name, "Acme Corporation");
    assert.equal(clients[0].billingRate, 85);
    assert.deepEqual(await ok(base, "ListClient", { dto: { search: "zzz", status: "ACTIVE" } }, token), []);
    assert.deepEqual(await ok(base, "ListClient", { dto: { search: "", status: "INACTIVE" } }, token), []);

    const projects = await ok(base, "GetAllProject", { dto: { name: "" } }, token);
    assert.equal(projects.currentPage, 1);
    assert.equal(projects.totalPages, 1);
    assert.deepEqual(projects.projects.map((p) => [p.name, p.client.name]), [
      ["Mobile App", "Globex Industries"],
      ["Website Redesign", "Acme Corporation"],
    ]);
    assert.deepEqual((await ok(base, "GetAllProject", { dto: { name: "web" } }, token)).projects.map((p) => p.name), ["Website Redesign"]);

    const tasks = await ok(base, "GetAllTask", { dto: { name: "" } }, token);
    assert.deepEqual(
      tasks.tasks.map((t) => t.name),
      ["Build onboarding flow", "Design landing page", "Fix crash on launch", "Implement sign-in", "Write release notes"],
    );
    const design = tasks.tasks.find((t) => t.name === "Design landing page");
    assert.equal(design.project.name, "Website Redesign");
    assert.equal(design.assignedUser.user.email, DEMO_EMAIL);
    const found = await ok(base, "GetAllTask", { dto: { name: "IMPLEMENT" } }, token);
    assert.deepEqual(found.tasks.map((t) => t.name), ["Implement sign-in"]);
  });

  it("GetOrganizationsForOffline gives each organization with its projects, tasks and clients", async () => {
    const [org, other] = await ok(base, "GetOrganizationsForOffline", {}, token);
    assert.equal(org.name, "Tarnu Demo");
    const site = org.projects.find((p) => p.name === "Website Redesign");
    assert.equal(site.tasks.length, 3);
    assert.equal(site.client.name, "Acme Corporation");
    assert.equal(org.tasks.find((t) => t.name === "Design landing page").project.client.name, "Acme Corporation");
    assert.deepEqual(org.clients.map((c) => c.name), ["Acme Corporation", "Globex Industries"]);
    // The other organization comes whole too, though it is not the active one.
    assert.equal(other.name, "Northwind Studio");
    assert.deepEqual(other.clients.map((c) => c.name), ["Contoso Ltd", "Fabrikam"]);
    assert.deepEqual(other.tasks.map((t) => [t.name, t.project.client.name]), [
      ["Edit photo set", "Fabrikam"],
      ["Logo concepts", "Contoso Ltd"],
      ["Style guide", "Contoso Ltd"],
    ]);
  });

  it("a timer's road: start with a task, pause, resume, stop; ActiveTimer follows", async () => {
    const user = await register(backend, "road@tarnu.dev");
    const org = await ok(base, "CreateOrganization", { dto: { name: "Road Works" } }, user);
    assert.equal(org.teamMembers[0].role, "OWNER");
    assert.equal(org.teamMembers[0].user.email, "road@tarnu.dev");

    assert.equal(await ok(base, "ActiveTimer", {}, user), null);
    const [demoTask] = (await ok(base, "GetAllTask", { dto: { name: "landing" } }, token)).tasks;
    // A task of an organization the user does not belong to is refused.
    const foreign = await op(base, "StartTimer", { dto: { taskId: demoTask.id } }, user);
    assert.equal(foreign.json.errors[0].extensions.code, "BAD_USER_INPUT");

    const started = await ok(base, "StartTimer", { dto: { note: "Landing", taskId: demoTask.id } }, token);
    assert.equal(started.status, "ACTIVE");
    assert.equal(started.totalSeconds, 0);
    assert.equal(started.lastResumedAt, started.startTime);
    assert.deepEqual(
      [started.task.name, started.project.name, started.client.name],
      ["Design landing page", "Website Redesign", "Acme Corporation"],
    );

    // 90.9 seconds of running time, then a pause: the whole seconds are counted and the stretch ends.
    backend.advance(90_900);
    assert.equal((await ok(base, "ActiveTimer", {}, token)).totalSeconds, 90);
    const paused = await ok(base, "PauseTimer", {}, token);
    assert.deepEqual([paused.status, paused.totalSeconds, paused.lastResumedAt], ["PAUSED", 90, null]);
    assert.equal((await op(base, "PauseTimer", {}, token)).json.errors[0].extensions.code, "NO_ACTIVE_TIMER");

    // Paused time is not counted; after the resume the new stretch is.
    backend.advance(600_000);
    const resumed = await ok(base, "ResumeTimer", {}, token);
    assert.equal(resumed.status, "ACTIVE");
    assert.equal(resumed.totalSeconds, 90);
    backend.advance(30_000);
    assert.equal((await ok(base, "ActiveTimer", {}, token)).totalSeconds, 120);
    assert.match(resumed.lastResumedAt, ISO);
    const again = await op(base, "ResumeTimer", {}, token);
    assert.equal(again.json.errors[0].message, "No paused timer");
    assert.equal(again.json.errors[0].extensions.code, "NO_PAUSED_TIMER");

    backend.advance(5_000);
    const stopped = await ok(base, "StopTimer", {}, token);
    assert.equal(stopped.id, started.id);
    assert.equal(stopped.status, "STOPPED");
    assert.equal(stopped.totalSeconds, 125);
    assert.equal(stopped.endTime, new Date(backend.now()).toISOString());
    assert.equal(stopped.taskId, demoTask.id);
    assert.match(stopped.endTime, ISO);
    assert.equal(await ok(base, "ActiveTimer", {}, token), null);

    const none = await op(base, "StopTimer", {}, token);
    assert.equal(none.status, 200);
    assert.match(none.json.errors[0].message, /no active timer/i);
    assert.equal(none.json.errors[0].extensions.code, "NO_ACTIVE_TIMER");
  });

  it("starting a timer while one runs or is paused stops that one first", async () => {
    const user = await register(backend, "twice@tarnu.dev");
    const first = await ok(base, "StartTimer", { dto: {} }, user);
    await ok(base, "PauseTimer", {}, user);
    const second = await ok(base, "StartTimer", { dto: { note: "second" } }, user);
    assert.notEqual(second.id, first.id);
    const active = await ok(base, "ActiveTimer", {}, user);
    assert.equal(active.id, second.id);
    assert.equal(active.note, "second");
    const history = await ok(
      base,
      "TimerHistory",
      { dto: { startDate: new Date(backend.now() - 60_000).toISOString(), endDate: new Date(backend.now() + 60_000).toISOString(), limit: 500 } },
      user,
    );
    assert.deepEqual(
      history.timers.map((t) => [t.id, t.status]).sort(),
      [
        [first.id, "STOPPED"],
        [second.id, "ACTIVE"],
      ].sort(),
    );
  });

  it("CreateTimerEntry records a finished entry; TimerHistory counts within its period and limit", async () => {
    const user = await register(backend, "history@tarnu.dev");
    const entry = await ok(
      base,
      "CreateTimerEntry",
      { dto: { note: "offline work", startTime: "2024-05-06T09:00:00.000Z", endTime: "2024-05-06T10:00:00.000Z" } },
      user,
    );
    assert.deepEqual(
      [entry.status, entry.startTime, entry.endTime, entry.totalSeconds, entry.note],
      ["STOPPED", "2024-05-06T09:00:00.000Z", "2024-05-06T10:00:00.000Z", 3600, "offline work"],
    );
    // Without a note, and with an offset instead of "Z".
    const bare = await ok(base, "CreateTimerEntry", { dto: { startTime: "2024-05-06T12:00:00+02:00", endTime: "2024-05-06T10:30:00Z" } }, user);
    assert.deepEqual([bare.startTime, bare.totalSeconds, bare.note], ["2024-05-06T10:00:00.000Z", 1800, null]);

    const day = { startDate: "2024-05-06T00:00:00.000Z", endDate: "2024-05-06T23:59:59.999Z" };
    const all = await ok(base, "TimerHistory", { dto: { ...day, limit: 500 } }, user);
    assert.equal(all.totalCount, 2);
    assert.deepEqual(all.timers.map((t) => t.totalSeconds), [1800, 3600]);
    const one = await ok(base, "TimerHistory", { dto: { ...day, limit: 1 } }, user);
    assert.deepEqual([one.timers.length, one.totalCount], [1, 2]);
    const before = await ok(base, "TimerHistory", { dto: { startDate: "2024-05-05T00:00:00.000Z", endDate: "2024-05-05T23:59:59.999Z", limit: 500 } }, user);
    assert.deepEqual([before.timers, before.totalCount], [[], 0]);

    for (const dto of [
      { startTime: "yesterday", endTime: "2024-05-06T10:00:00Z" },
      { startTime: "2024-05-06T10:00:00Z", endTime: "2024-05-06T09:00:00Z" },
      { startTime: "2024-05-06T10:00:00", endTime: "2024-05-06T11:00:00" },
    ]) {
      const reply = await op(base, "CreateTimerEntry", { dto }, user);
      assert.equal(reply.json.errors[0].extensions.code, "BAD_USER_INPUT", JSON.stringify(dto));
    }
  });

  it("SwitchOrganization changes the active organization and with it the option lists", async () => {
    const user = await register(backend, "switch@tarnu.dev");
    const first = await ok(base, "CreateOrganization", { dto: { name: "First" } }, user);
    const second = await ok(base, "CreateOrganization", { dto: { name: "Second", industry: "Design", size: "1-10" } }, user);
    let orgs = await ok(base, "GetOrganizations", {}, user);
    assert.equal(orgs.activeOrganizationId, first.id);
    assert.deepEqual(orgs.organizations.map((o) => o.name), ["First", "Second"]);

    const switched = await ok(base, "SwitchOrganization", { organizationId: second.id }, user);
    assert.equal(switched.activeOrganizationId, second.id);
    assert.equal(switched.activeOrganization.name, "Second");
    orgs = await ok(base, "GetOrganizations", {}, user);
    assert.equal(orgs.activeOrganizationId, second.id);
    // The demo organization's clients are not this user's.
    assert.deepEqual(await ok(base, "ListClient", { dto: { search: "", status: "ACTIVE" } }, user), []);

    const demoOrg = (await ok(base, "Me", {}, token)).activeOrganizationId;
    const refused = await op(base, "SwitchOrganization", { organizationId: demoOrg }, user);
    assert.equal(refused.json.errors[0].extensions.code, "NOT_FOUND");
  });

  it("every operation but Login and Logout needs a live session: UNAUTHENTICATED otherwise", async () => {
    const variables = {
      Me: {},
      CreateOrganization: { dto: { name: "x" } },
      CreateTimerEntry: { dto: { startTime: "2024-05-06T09:00:00Z", endTime: "2024-05-06T10:00:00Z" } },
      StartTimer: { dto: {} },
      StopTimer: {},
      PauseTimer: {},
      ResumeTimer: {},
      ActiveTimer: {},
      ListClient: { dto: { search: "", status: "ACTIVE" } },
      GetAllProject: { dto: { name: "" } },
      GetAllTask: { dto: { name: "" } },
      GetOrganizations: {},
      SwitchOrganization: { organizationId: "x" },
      GetOrganizationsForOffline: {},
      TimerHistory: { dto: { startDate: "2024-05-06T00:00:00Z", endDate: "2024-05-07T00:00:00Z", limit: 500 } },
    };
    for (const badToken of [undefined, "not-a-session"]) {
      for (const [name, vars] of Object.entries(variables)) {
        const reply = await op(base, name, vars, badToken);
        assert.equal(reply.status, 200, name);
        const [error] = reply.json.errors;
        assert.equal(error.message, "Unauthorized", name);
        assert.equal(error.extensions.code, "UNAUTHENTICATED", name);
        assert.ok(Array.isArray(error.path) && error.locations, name);
      }
    }
  });

  it("Logout ends the session: the token no longer works, a second Logout still succeeds", async () => {
    const mine = await signIn(base);
    assert.equal((await ok(base, "Me", {}, mine)).email, DEMO_EMAIL);
    assert.deepEqual((await op(base, "Logout", {}, mine)).json, { data: { logout: true } });
    assert.equal((await op(base, "Me", {}, mine)).json.errors[0].extensions.code, "UNAUTHENTICATED");
    assert.deepEqual((await op(base, "Logout", {}, mine)).json, { data: { logout: true } });
    // Other sessions of the same user go on.
    assert.equal((await ok(base, "Me", {}, token)).email, DEMO_EMAIL);
  });
});
