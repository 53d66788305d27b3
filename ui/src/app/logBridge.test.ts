import { describe, expect, it, vi } from "vitest";

import { installFakeHost } from "@/test/fakeHost";

import { attachConsole, stripAnsi, writeNativeLog } from "./logBridge";

describe("native log bridge", () => {
  it.each([
    [1, "log"],
    [2, "debug"],
    [3, "info"],
    [4, "warn"],
    [5, "error"],
  ] as const)("writes level %i as console.%s", (level, method) => {
    const spy = vi.spyOn(console, method).mockImplementation(() => {});
    writeNativeLog({ level, message: "line" });
    expect(spy).toHaveBeenCalledWith("line");
  });

  it("removes colour escapes from the whole text", () => {
    expect(stripAnsi("\u001b[31m[2026-12-14][12:00:00][tarnu_desktop][ERROR]\u001b[0m boom \u001b[1;32mok\u001b[0m")).toBe(
      "[2026-12-14][12:00:00][tarnu_desktop][ERROR] boom ok",
    );
    expect(stripAnsi("\u009b2Kcleared")).toBe("cleared");
  });

  it("throws on an unknown level and keeps handling later events", async () => {
    const host = installFakeHost();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    await attachConsole();
    expect(host.callsOf("plugin:event|listen")).toEqual([{ event: "log://log", handler: 1 }]);

    host.emit("log://log", { level: 5, message: "\u001b[31mdisk full\u001b[0m" });
    expect(error).toHaveBeenCalledWith("disk full");
    expect(() => host.emit("log://log", { level: 7, message: "x" })).toThrow("unknown log level 7");
    host.emit("log://log", { level: 3, message: "still here" });
    expect(info).toHaveBeenCalledWith("still here");
  });
});
