import { describe, expect, it } from "vitest";

import { phaseOf, reconcileStep, type BackendCall, type EntryPhase } from "./reconcileStep";
import type { OfflineEntry, OfflineTimerEntry } from "./timerQueue";

const NOW = Date.parse("2026-03-02T09:00:00.000Z");
const at = (secondsAgo: number) => new Date(NOW - secondsAgo * 1000).toISOString();
const p = (from: number, to: number) => ({ startTime: at(from), endTime: at(to) });

function mk(fields: Partial<OfflineTimerEntry> = {}): OfflineEntry {
  return {
    id: "c",
    action: "ACTIVE",
    startTime: at(60),
    attempts: 0,
    totalSeconds: 0,
    origin: "offline",
    userId: "u1",
    stretches: [],
    ...fields,
  } as OfflineEntry;
}

// Two stretches worked and paused between: 09:00 is the run.
const twoStretches = { action: "PAUSED", startTime: at(100), totalSeconds: 400, stretches: [p(900, 600), p(400, 300)] };

type Row = [
  what: string,
  entry: Partial<OfflineTimerEntry>,
  organizationId: string | undefined,
  phase: EntryPhase["kind"],
  call: BackendCall | null,
  // The answer, and the entry it leads to (fields that change); "throws" when it is no answer.
  answer?: unknown,
  after?: Partial<OfflineTimerEntry> | "throws" | null,
];

// Phase x event: where an entry stands, the call it makes next, and what each answer makes of it.
const rows: Row[] = [
  [
    "a paused timer's first stretch is booked at its real times",
    twoStretches,
    undefined,
    "booking",
    { kind: "createEntry", period: p(900, 600) },
    "E1",
    { serverId: "E1", stretches: [p(400, 300)], totalSeconds: 100, bookedSeconds: 300, sentPeriod: undefined },
  ],
  ["a booking answered without an id", twoStretches, undefined, "booking", { kind: "createEntry", period: p(900, 600) }, null, "throws"],
  [
    "a timer of another organization switches to it first",
    { ...twoStretches, organizationId: "org-2" },
    "org-1",
    "booking",
    { kind: "switchOrganization", organizationId: "org-2" },
    {},
    { ...twoStretches, organizationId: "org-2" },
  ],
  [
    "a timer of the organization made active this run books at once",
    { ...twoStretches, organizationId: "org-2" },
    "org-2",
    "booking",
    { kind: "createEntry", period: p(900, 600) },
    "E1",
    { serverId: "E1", stretches: [p(400, 300)], totalSeconds: 100, bookedSeconds: 300 },
  ],
  [
    "a booking sent before whose answer was lost, found",
    { ...twoStretches, sentPeriod: p(900, 600) },
    undefined,
    "looking",
    { kind: "findEntry", period: p(900, 600) },
    "E7",
    { serverId: "E7", stretches: [p(400, 300)], totalSeconds: 100, bookedSeconds: 300, sentPeriod: undefined },
  ],
  [
    "a booking sent before whose answer was lost, not found: sent again next",
    { ...twoStretches, sentPeriod: p(900, 600) },
    undefined,
    "looking",
    { kind: "findEntry", period: p(900, 600) },
    null,
    { ...twoStretches, sentPeriod: undefined },
  ],
  // Its screenshots are those taken before the next stretch began.
  [
    "a booked stretch with another after it",
    { ...twoStretches, stretches: [p(400, 300)], serverId: "E1" },
    undefined,
    "repointing",
    { kind: "remap", serverTimerId: "E1", capturedBefore: at(400) },
    3,
    { serverId: undefined, stretches: [p(400, 300)] },
  ],
  [
    "the last stretch of a paused timer takes every screenshot left",
    { ...twoStretches, stretches: [], serverId: "E2" },
    undefined,
    "repointing",
    { kind: "remap", serverTimerId: "E2", capturedBefore: undefined },
    1,
    { serverId: undefined },
  ],
  [
    "the last closed stretch of a running timer: up to its resume",
    { action: "RESUME", startTime: at(60), stretches: [], serverId: "E2" },
    undefined,
    "repointing",
    { kind: "remap", serverTimerId: "E2", capturedBefore: at(60) },
    1,
    { serverId: undefined },
  ],
  [
    "running with nothing else to book: a server timer carries it on from now, the stretch since the resume closed",
    { action: "RESUME", startTime: at(60), bookedSeconds: 300, taskId: "t1", organizationId: "org-2" },
    "org-2",
    "running",
    { kind: "startTimer" },
    "S1",
    { action: "STOPPED", stretches: [p(60, 0)], totalSeconds: 60, startTime: at(0), runningServerId: "S1", startingAt: undefined },
  ],
  [
    "resumed a moment before the server timer was asked for: carried on, the fraction of a second not booked as an entry",
    { action: "RESUME", startTime: at(0.13), bookedSeconds: 300, stretches: [] },
    undefined,
    "running",
    { kind: "startTimer" },
    "S1",
    { action: "STOPPED", stretches: [], totalSeconds: 0, startTime: at(0), runningServerId: "S1", startingAt: undefined },
  ],
  [
    "resumed at a moment ahead of this clock: carried on from that moment, no stretch of negative length",
    { action: "RESUME", startTime: at(-30), bookedSeconds: 300, stretches: [] },
    undefined,
    "running",
    { kind: "startTimer" },
    "S1",
    { action: "STOPPED", stretches: [], totalSeconds: 0, startTime: at(-30), runningServerId: "S1", startingAt: undefined },
  ],
  [
    "paused right after a resume: the stretch shorter than a second is not booked, the one before is",
    { action: "PAUSED", startTime: at(0), totalSeconds: 300.13, stretches: [p(400, 100), p(0.13, 0)] },
    undefined,
    "booking",
    { kind: "createEntry", period: p(400, 100) },
    "E1",
    { serverId: "E1", stretches: [], totalSeconds: 0.13, bookedSeconds: 300 },
  ],
  [
    "paused with only a stretch shorter than a second left: it waits, nothing to book",
    { action: "PAUSED", startTime: at(0), totalSeconds: 0.13, bookedSeconds: 300, stretches: [p(0.13, 0)] },
    undefined,
    "paused",
    null,
    undefined,
    { action: "PAUSED" },
  ],
  ["a start answered without a timer", { action: "ACTIVE" }, undefined, "running", { kind: "startTimer" }, null, "throws"],
  [
    "running in an organization not active: switched first",
    { action: "ACTIVE", organizationId: "org-2" },
    undefined,
    "running",
    { kind: "switchOrganization", organizationId: "org-2" },
    {},
    { action: "ACTIVE", organizationId: "org-2" },
  ],
  [
    "a start asked for before; the open timer began then: taken, the stretch ends at the ask",
    { action: "ACTIVE", startingAt: at(10) },
    undefined,
    "starting",
    { kind: "activeTimer" },
    { id: "S9", status: "ACTIVE", startTime: at(9) },
    { action: "STOPPED", stretches: [p(60, 10)], totalSeconds: 50, startTime: at(10), runningServerId: "S9", startingAt: undefined },
  ],
  [
    "a start asked for before; the open timer is older: not taken, started afresh next",
    { action: "ACTIVE", startingAt: at(10) },
    undefined,
    "starting",
    { kind: "activeTimer" },
    { id: "S0", status: "ACTIVE", startTime: at(3600) },
    { action: "ACTIVE", startingAt: undefined },
  ],
  [
    "a start asked for before; no open timer",
    { action: "ACTIVE", startingAt: at(10) },
    undefined,
    "starting",
    { kind: "activeTimer" },
    null,
    { action: "ACTIVE", startingAt: undefined },
  ],
  [
    "carried on and all booked: the rest of the screenshots and the entry go to the server timer",
    { action: "STOPPED", startTime: at(0), runningServerId: "S1", bookedSeconds: 360, taskId: "t1", organizationId: "org-2" },
    undefined,
    "handingOver",
    { kind: "remap", serverTimerId: "S1" },
    2,
    {
      id: "S1",
      origin: "server",
      action: "ACTIVE",
      startTime: at(0),
      attempts: 0,
      totalSeconds: 0,
      userId: "u1",
      bookedSeconds: 360,
      taskId: "t1",
      organizationId: "org-2",
    },
  ],
  ["paused with everything booked: it waits", { action: "PAUSED", bookedSeconds: 300 }, undefined, "paused", null, undefined, { action: "PAUSED" }],
  ["stopped with everything booked: it leaves the queue", { action: "STOPPED", bookedSeconds: 300 }, undefined, "finished", null, undefined, null],
  [
    "kept before stretches were, stopped: its seconds laid up to its stop",
    { action: "STOPPED", startTime: at(100), totalSeconds: 600, stretches: undefined },
    undefined,
    "booking",
    { kind: "createEntry", period: p(700, 100) },
    "E1",
    { serverId: "E1", stretches: [], totalSeconds: 0, bookedSeconds: 600 },
  ],
  [
    "kept before stretches were, already carried on by its server timer: no empty stretch booked, handed over",
    { action: "STOPPED", startTime: at(0), totalSeconds: 0, stretches: undefined, runningServerId: "S1", bookedSeconds: 0 },
    undefined,
    "handingOver",
    { kind: "remap", serverTimerId: "S1" },
    0,
    { id: "S1", origin: "server", action: "ACTIVE", startTime: at(0), attempts: 0, totalSeconds: 0, userId: "u1" },
  ],
  [
    "kept before stretches were, with no valid time: nothing to send",
    { action: "STOPPED", startTime: "yesterday", stretches: undefined },
    undefined,
    "unusable",
    null,
  ],
];

describe("reconcileStep", () => {
  it.each(rows)("%s", (_what, fields, organizationId, phase, call, answer, after) => {
    const entry = mk(fields);
    expect(phaseOf(entry).kind).toBe(phase);
    const step = reconcileStep(entry, { nowMs: NOW, organizationId });
    if (step.call === null) {
      expect(call).toBeNull();
      if (phase === "unusable") expect(step.error).toBe("server returned no timer id");
      else expect(step.entry).toEqual(after === null ? null : { ...entry, ...(after as object) });
      return;
    }
    expect(step.call).toEqual(call);
    if (after === "throws") {
      expect(() => step.after(answer)).toThrow("server returned no timer id");
      return;
    }
    const next = step.after(answer);
    if (next.origin === "server") expect(next).toEqual(after);
    else expect(next).toEqual({ ...entry, ...(after as object) });
  });

  // What is saved before the call is what an interruption leaves behind: the period sent, or the
  // moment a start was asked for, so that the next run looks before it sends again.
  it.each<[string, Partial<OfflineTimerEntry>, Partial<OfflineTimerEntry>]>([
    ["a booking", twoStretches, { sentPeriod: p(900, 600) }],
    ["a start", { action: "ACTIVE" }, { startingAt: at(0) }],
    ["a repointing", { ...twoStretches, serverId: "E1" }, {}],
  ])("saved before %s", (_what, fields, saved) => {
    const entry = mk(fields);
    const step = reconcileStep(entry, { nowMs: NOW });
    expect(step.call).not.toBeNull();
    if (step.call) expect(step.before).toEqual({ ...entry, ...saved });
  });

  // Start 23:50:00, pause 23:59:30, resume 00:00:10, stop 00:05:00: each stretch keeps its own
  // day; nothing worked before midnight moves past it.
  it("work before midnight stays on its day", () => {
    const day1 = { startTime: "2026-03-01T23:50:00.000Z", endTime: "2026-03-01T23:59:30.000Z" };
    const day2 = { startTime: "2026-03-02T00:00:10.000Z", endTime: "2026-03-02T00:05:00.000Z" };
    let entry = mk({ action: "STOPPED", startTime: day2.endTime, stretches: [day1, day2], totalSeconds: 860 });
    const booked: unknown[] = [];
    for (let n = 0; n < 10; n++) {
      const step = reconcileStep(entry, { nowMs: NOW });
      if (step.call === null) break;
      if (step.call.kind === "createEntry") booked.push(step.call.period);
      entry = step.after(step.call.kind === "createEntry" ? `E${n}` : 1) as OfflineEntry;
    }
    expect(booked).toEqual([day1, day2]);
  });

  it("stretches in milliseconds, booked one after another, leave exactly nothing unbooked", () => {
    // 5.001 s + 6.105 s is 11.106000000000002 in binary floating point.
    const stretches = [p(30, 24.999), p(20, 13.895)];
    let entry = mk({ action: "PAUSED", startTime: at(13.895), stretches, totalSeconds: 5.001 + 6.105 });
    for (let n = 0; n < 10; n++) {
      const step = reconcileStep(entry, { nowMs: NOW });
      if (step.call === null) break;
      entry = step.after(step.call.kind === "createEntry" ? `E${n}` : 1) as OfflineEntry;
    }
    expect(phaseOf(entry).kind).toBe("paused");
    expect([entry.totalSeconds, entry.bookedSeconds]).toEqual([0, 11.106]);
  });
});
