// First: React looks for the developer-tools hook when react-dom loads.
import "./renderLog";
import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { toast } from "sonner";
import { afterAll, afterEach } from "vitest";

import { closePageTimers, settlePageTimers, trackPageTimers } from "./pageTimers";

// Other builds share this machine: give asynchronous screen updates room before failing.
configure({ asyncUtilTimeout: 10000 });

trackPageTimers();

afterEach(async () => {
  cleanup();
  // The toast store outlives the toast area: forget this test's toasts, so that none is merged
  // into a later test's toast of the same id. With no toast area mounted this schedules nothing.
  toast.dismiss();
  await settlePageTimers();
});

afterAll(closePageTimers);
