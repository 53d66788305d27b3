import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installFakeHost, type FakeHost } from "@/test/fakeHost";
import { readRepoFile } from "@/test/repo";

// Sealed by the generator the native reader's tests use too: the page must open them, and the
// native reader must open what the page seals (same key, nonce, tag layout).
const fixture = JSON.parse(readRepoFile("tests/fixtures/token_vectors.json")!) as {
  key: number[];
  other_key: number[];
  vectors: { name: string; plaintext: string; stored: string }[];
  foreign: { plaintext: string; stored: string };
};

type TokenStore = typeof import("./tokenStore");
let host: FakeHost;
let ts: TokenStore;

async function freshStore(initial: Record<string, unknown> = {}) {
  host = installFakeHost(initial);
  vi.resetModules();
  ts = await import("./tokenStore");
}

function b64(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("base64");
}

async function openWithKey(keyBytes: number[], stored: string): Promise<string> {
  const raw = Buffer.from(stored, "base64");
  const key = await crypto.subtle.importKey("raw", Uint8Array.from(keyBytes), "AES-GCM", false, ["decrypt"]);
  const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: raw.subarray(0, 12) }, key, raw.subarray(12));
  return new TextDecoder().decode(plain);
}

beforeEach(() => freshStore());
afterEach(() => vi.restoreAllMocks());

describe("token format shared with the native reader", () => {
  it.each(fixture.vectors.map((v) => [v.name, v] as const))("opens the vector %s", async (_name, v) => {
    await freshStore({ "tarnu-token-key": fixture.key, accessToken: v.stored });
    expect(await ts.getAccessToken()).toBe(v.plaintext);
    expect(await ts.decryptToken(v.stored)).toBe(v.plaintext);
  });

  it("seals so that the fixture key opens it: 12-byte nonce, ciphertext, 16-byte tag", async () => {
    await freshStore({ "tarnu-token-key": fixture.key });
    for (const v of fixture.vectors) {
      const sealed = await ts.encryptToken(v.plaintext);
      expect(Buffer.from(sealed, "base64").length).toBe(12 + new TextEncoder().encode(v.plaintext).length + 16);
      expect(await openWithKey(fixture.key, sealed)).toBe(v.plaintext);
    }
  });

  it("gives back a value sealed under another key as it is stored, with a warning", async () => {
    await freshStore({ "tarnu-token-key": fixture.key });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await ts.decryptToken(fixture.foreign.stored)).toBe(fixture.foreign.stored);
    expect(warn).toHaveBeenCalledWith("Decryption failed, treating as plain text token:", expect.anything());
  });
});

describe("access token", () => {
  it("on an empty store reads no token and creates no key", async () => {
    expect(await ts.getAccessToken()).toBeNull();
    expect(host.store.has("tarnu-token-key")).toBe(false);
    expect(host.callsOf("plugin:store|load")).toEqual([{ path: "store.json", options: { autoSave: false, defaults: {} } }]);
  });

  it("stores the key before the token, saves each, and reads the token back after a restart", async () => {
    const token = "t".repeat(40);
    await ts.setAccessToken(token);
    const sets = host.calls.filter((c) => c.cmd === "plugin:store|set" || c.cmd === "plugin:store|save");
    expect(sets.map((c) => (c.cmd === "plugin:store|set" ? `set:${c.args.key}` : "save"))).toEqual([
      "set:tarnu-token-key",
      "save",
      "set:accessToken",
      "save",
    ]);
    const key = host.saved["tarnu-token-key"] as number[];
    expect(key).toHaveLength(32);
    expect(key.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)).toBe(true);
    const stored = host.saved.accessToken as string;
    expect(stored).toHaveLength(92);
    expect(await openWithKey(key, stored)).toBe(token);
    expect(await ts.getAccessToken()).toBe(token);

    // A new page load reads the file again.
    await freshStore(host.saved);
    expect(await ts.getAccessToken()).toBe(token);
  });

  it("decrypts once per page load", async () => {
    await freshStore({ "tarnu-token-key": fixture.key, accessToken: fixture.vectors[0].stored });
    await ts.getAccessToken();
    await ts.getAccessToken();
    expect(host.callsOf("plugin:store|get").filter((a) => a.key === "accessToken")).toHaveLength(1);
  });

  it("seals each token under a fresh nonce", async () => {
    await freshStore({ "tarnu-token-key": fixture.key });
    const a = await ts.encryptToken("same");
    const b = await ts.encryptToken("same");
    expect(a).not.toBe(b);
  });

  it.each([
    ["shorter than nonce and tag: no warning", b64(new Uint8Array(27)), false],
    ["outside the Base64 alphabet: warning", "plain-token!", true],
  ])("a stored value %s comes back unchanged", async (_what, stored, warns) => {
    await freshStore({ "tarnu-token-key": fixture.key, accessToken: stored });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await ts.getAccessToken()).toBe(stored);
    expect(warn).toHaveBeenCalledTimes(warns ? 1 : 0);
  });

  it("replaces a key stored as text with a new array key", async () => {
    await freshStore({ "tarnu-token-key": "[1,2,3]" });
    await ts.setAccessToken("abc");
    const key = host.saved["tarnu-token-key"];
    expect(Array.isArray(key) && key.length === 32).toBe(true);
    expect(await openWithKey(key as number[], host.saved.accessToken as string)).toBe("abc");
  });

  it("replaces a key that cannot be imported, with a warning", async () => {
    await freshStore({ "tarnu-token-key": [1, 2, 3] });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await ts.setAccessToken("abc");
    expect(warn).toHaveBeenCalledWith("Failed to import existing encryption key, generating new one:", expect.anything());
    expect(host.saved["tarnu-token-key"]).toHaveLength(32);
  });

  it("clears the token from the file and the cache", async () => {
    await ts.setAccessToken("abc");
    await ts.clearAccessToken();
    expect("accessToken" in host.saved).toBe(false);
    expect(await ts.getAccessToken()).toBeNull();
    expect(host.saved["tarnu-token-key"]).toHaveLength(32);
  });
});

describe("a token whose save failed is not reported as saved", () => {
  it("fails when the file cannot be saved, and keeps the previous token", async () => {
    await freshStore({ "tarnu-token-key": fixture.key, accessToken: fixture.vectors[0].stored });
    expect(await ts.getAccessToken()).toBe(fixture.vectors[0].plaintext);
    host.refuse("plugin:store|save", "Failed to save store: disk full");
    await expect(ts.setAccessToken("new-token")).rejects.toBe("Failed to save store: disk full");
    expect(await ts.getAccessToken()).toBe(fixture.vectors[0].plaintext);
    expect(host.saved.accessToken).toBe(fixture.vectors[0].stored);
  });

  it("stores no token sealed under a key that could not be kept", async () => {
    host.refuse("plugin:store|save", "Failed to save store: read-only");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(ts.setAccessToken("abc")).rejects.toThrow(/could not be stored/);
    expect(error).toHaveBeenCalledWith("Failed to persist encryption key:", "Failed to save store: read-only");
    expect(error).toHaveBeenCalledWith("Encryption failed:", expect.any(Error));
    expect(host.callsOf("plugin:store|set").map((a) => a.key)).toEqual(["tarnu-token-key"]);
    expect(await ts.getAccessToken()).toBeNull();
  });
});

describe("stored user", () => {
  it("reads null without a user, stores one as given, and forgets it without reading again", async () => {
    expect(await ts.getStoredUser()).toBeNull();
    const user = { id: "u1", email: "a@b.co", __typename: "User", organizations: [{ id: "o1", __typename: "Organization" }] };
    await ts.setStoredUser(user);
    expect(host.saved.user).toEqual(user);
    await ts.clearStoredUser();
    const reads = host.callsOf("plugin:store|get").length;
    expect(await ts.getStoredUser()).toBeNull();
    expect(host.callsOf("plugin:store|get")).toHaveLength(reads);
    expect("user" in host.saved).toBe(false);
  });
});

describe("store file", () => {
  it("is opened once, and a failed open fails every later operation", async () => {
    host.refuse("plugin:store|load", "store path refused");
    await expect(ts.getAccessToken()).rejects.toBe("store path refused");
    await expect(ts.getStoredUser()).rejects.toBe("store path refused");
    expect(host.callsOf("plugin:store|load")).toHaveLength(1);
  });
});
