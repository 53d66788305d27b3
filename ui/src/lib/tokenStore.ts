// The session token and the signed-in user, kept across restarts in store.json. The token is
// sealed with AES-256-GCM under a key kept in the same file; the native side reads and opens
// the same value (12-byte nonce, then ciphertext and 16-byte tag, as standard Base64).
import { loadStore, type StoreFile } from "@/platform";

import { base64ToBytes, bytesToBase64 } from "./base64";

export const STORE_FILE = "store.json";
export const ACCESS_TOKEN_KEY = "accessToken";
export const TOKEN_KEY_KEY = "tarnu-token-key";
export const USER_KEY = "user";

const NONCE_BYTES = 12;
const TAG_BYTES = 16;

export interface SecureStore {
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
}

let storePromise: Promise<SecureStore> | undefined;
// undefined: not read yet; null: read, no token.
let tokenCache: string | null | undefined;
let userCache: unknown | null | undefined;

function wrap(file: StoreFile): SecureStore {
  return {
    get: (key) => file.get(key),
    // Saving is off in the plugin, so each change is written to the file before it counts.
    async set(key, value) {
      await file.set(key, value);
      await file.save();
    },
    async delete(key) {
      await file.delete(key);
      await file.save();
    },
  };
}

export function getSecureStore(): Promise<SecureStore> {
  storePromise ??= loadStore(STORE_FILE, { autoSave: false, defaults: {} }).then(wrap);
  return storePromise;
}

interface TokenKey {
  key: CryptoKey;
  // False when a new key could not be written to the store: what it seals cannot be opened
  // after a restart, by this page or by the native reader.
  persisted: boolean;
}

async function tokenKey(): Promise<TokenKey> {
  const store = await getSecureStore();
  const stored = await store.get(TOKEN_KEY_KEY);
  if (Array.isArray(stored)) {
    try {
      const raw = Uint8Array.from(stored as number[]);
      const key = await crypto.subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
      return { key, persisted: true };
    } catch (e) {
      console.warn("Failed to import existing encryption key, generating new one:", e);
    }
  }
  const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
  try {
    const raw = new Uint8Array(await crypto.subtle.exportKey("raw", key));
    await store.set(TOKEN_KEY_KEY, Array.from(raw));
    return { key, persisted: true };
  } catch (e) {
    console.error("Failed to persist encryption key:", e);
    return { key, persisted: false };
  }
}

export async function getOrCreateTokenKey(): Promise<CryptoKey> {
  return (await tokenKey()).key;
}

export async function encryptToken(token: string): Promise<string> {
  try {
    const { key, persisted } = await tokenKey();
    if (!persisted) throw new Error("The token key could not be stored; a token sealed with it could never be read back");
    const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce, tagLength: 128 }, key, new TextEncoder().encode(token)));
    const all = new Uint8Array(NONCE_BYTES + sealed.length);
    all.set(nonce, 0);
    all.set(sealed, NONCE_BYTES);
    return bytesToBase64(all);
  } catch (e) {
    console.error("Encryption failed:", e);
    throw e;
  }
}

export async function decryptToken(stored: string): Promise<string> {
  try {
    const key = await getOrCreateTokenKey();
    const bytes = base64ToBytes(stored);
    if (bytes.length < NONCE_BYTES + TAG_BYTES) return stored;
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: bytes.subarray(0, NONCE_BYTES), tagLength: 128 },
      key,
      bytes.subarray(NONCE_BYTES),
    );
    return new TextDecoder("utf-8", { fatal: true }).decode(plain);
  } catch (e) {
    console.warn("Decryption failed, treating as plain text token:", e);
    return stored;
  }
}

export async function getAccessToken(): Promise<string | null> {
  if (tokenCache !== undefined) return tokenCache;
  const store = await getSecureStore();
  const stored = await store.get(ACCESS_TOKEN_KEY);
  if (typeof stored !== "string" || stored === "") {
    tokenCache = null;
    return null;
  }
  const token = await decryptToken(stored);
  tokenCache = token;
  return token;
}

// Resolves only once the sealed token is in the file; on any failure nothing is cached and
// the caller gets the error.
export async function setAccessToken(token: string): Promise<void> {
  const sealed = await encryptToken(token);
  const store = await getSecureStore();
  await store.set(ACCESS_TOKEN_KEY, sealed);
  tokenCache = token;
}

export async function clearAccessToken(): Promise<void> {
  const store = await getSecureStore();
  await store.delete(ACCESS_TOKEN_KEY);
  tokenCache = null;
}

export async function getStoredUser<T = unknown>(): Promise<T | null> {
  if (userCache !== undefined) return userCache as T | null;
  const store = await getSecureStore();
  const user = (await store.get<T>(USER_KEY)) ?? null;
  userCache = user;
  return user;
}

export async function setStoredUser(user: unknown): Promise<void> {
  const store = await getSecureStore();
  await store.set(USER_KEY, user);
  userCache = user;
}

export async function clearStoredUser(): Promise<void> {
  const store = await getSecureStore();
  await store.delete(USER_KEY);
  userCache = null;
}
