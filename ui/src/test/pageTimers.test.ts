import { expect, it } from "vitest";

import { closePageTimers, settlePageTimers, trackPageTimers } from "./pageTimers";

// What a test leaves behind: the short timers run before the next test, the rest are cancelled
// with the page, and Node's own (unreferenced) timers are left to Node.
it("the page's timers: short ones are let run, the rest are cancelled when the page closes", async () => {
  const ran: string[] = [];
  const note = (name: string) => () => void ran.push(name);
  setTimeout(note("zero delay"));
  setTimeout(note("toast removal"), 200);
  clearTimeout(setTimeout(note("cleared"), 100));
  // Waiting for either of these would outlast the test's time limit.
  setTimeout(note("long"), 120_000);
  setInterval(note("interval"), 120_000);

  await settlePageTimers();
  expect(ran).toEqual(["zero delay", "toast removal"]);

  // Timers of one delay fire in the order they were set: once Node's own has fired, the page's
  // set before it would have too.
  setTimeout(note("late"), 1);
  setInterval(note("late interval"), 1);
  const nodeOwnFired = new Promise((resolve) => setTimeout(resolve, 1).unref());
  closePageTimers();
  await nodeOwnFired;
  trackPageTimers(); // for the rest of this file
  expect(ran).toEqual(["zero delay", "toast removal"]);
});
