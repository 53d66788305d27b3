import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "timer-note-storage";

// The store is created when its module loads: each load is a page load.
async function loadPage() {
  vi.resetModules();
  return (await import("./noteStore")).useNoteStore;
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("note store", () => {
  it("writes the whole state after each change and starts from it after a reload", async () => {
    let store = await loadPage();
    expect(store.getState().note).toBe("");
    store.getState().setNote("abc");
    expect(localStorage.getItem(KEY)).toBe('{"state":{"note":"abc"},"version":0}');
    store = await loadPage();
    expect(store.getState().note).toBe("abc");
    store.getState().resetNote();
    expect(localStorage.getItem(KEY)).toBe('{"state":{"note":""},"version":0}');
  });

  it.each<[string, string, string]>([
    ["version 0", '{"state":{"note":"Review"},"version":0}', "Review"],
    ["a version that is not a number", '{"state":{"note":"Review"},"version":"1"}', "Review"],
    ["no version", '{"state":{"note":"Review"}}', "Review"],
    ["another numeric version", '{"state":{"note":"Review"},"version":1}', ""],
  ])("a stored value with %s", async (_what, stored, note) => {
    localStorage.setItem(KEY, stored);
    const store = await loadPage();
    expect(store.getState().note).toBe(note);
    if (note === "") {
      expect(console.error).toHaveBeenCalledWith("State loaded from storage couldn't be migrated since no migrate function was provided");
    } else {
      expect(console.error).not.toHaveBeenCalled();
    }
  });

  describe("without local storage", () => {
    const original = Object.getOwnPropertyDescriptor(window, "localStorage")!;
    afterEach(() => Object.defineProperty(window, "localStorage", original));

    it("that cannot be reached: works in memory, warning at each change", async () => {
      Object.defineProperty(window, "localStorage", {
        configurable: true,
        get() {
          throw new DOMException("denied", "SecurityError");
        },
      });
      const store = await loadPage();
      store.getState().setNote("a");
      store.getState().setNote("ab");
      expect(store.getState().note).toBe("ab");
      expect(console.warn).toHaveBeenCalledTimes(2);
    });

    it("that refuses writes: the action does not throw, the note is kept in memory", async () => {
      const storage = window.localStorage;
      Object.defineProperty(window, "localStorage", {
        configurable: true,
        value: {
          getItem: (k: string) => storage.getItem(k),
          removeItem: (k: string) => storage.removeItem(k),
          setItem: () => {
            throw new DOMException("full", "QuotaExceededError");
          },
        },
      });
      const store = await loadPage();
      expect(() => store.getState().setNote("kept")).not.toThrow();
      expect(store.getState().note).toBe("kept");
      expect(console.warn).toHaveBeenCalledTimes(1);
    });
  });
});
