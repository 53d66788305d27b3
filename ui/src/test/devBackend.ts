// The development backend as it is run for development, on a free port with an in-memory
// database, for tests that check what the client sends against the backend itself.
import { spawn, type ChildProcess } from "node:child_process";

import { repoPath } from "./repo";

export interface DevBackend {
  url: string;
  email: string;
  password: string;
  process: ChildProcess;
}

// Starting it (a Node process that loads its schema and seeds its data) may take a while on a
// busy machine: the hooks that start it wait this long, beyond the usual ceiling of a hook.
export const DEV_BACKEND_START_TIMEOUT = 120000;

// The backend as it is run for development, on a free port with an in-memory database.
export function startDevBackend(): Promise<DevBackend> {
  const child = spawn(process.execPath, [repoPath("dev-backend/index.js")], {
    env: { ...process.env, PORT: "0", DEV_BACKEND_DB: ":memory:", DEV_BACKEND_CONTROL_PORT: "off" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    let url: string | undefined;
    const early = (code: number | null) => reject(new Error(`the development backend exited with ${code}: ${out}`));
    child.once("exit", early);
    child.stdout!.setEncoding("utf8");
    child.stdout!.on("data", (d: string) => {
      out += d;
      url ??= /listening on (\S+)/.exec(out)?.[1];
      const account = /demo account: (\S+) \/ (\S+)/.exec(out);
      if (url && account) {
        child.off("exit", early);
        resolve({ url, email: account[1], password: account[2], process: child });
      }
    });
  });
}

export async function stopDevBackend(backend: DevBackend | undefined): Promise<void> {
  const child = backend?.process;
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await exited;
}

// The program's own GraphQL client, signed in to `backend` as its demo account. `fetchVia`
// carries its requests (one that loses answers, say). The library is loaded here, after the
// caller has installed the host it needs.
export async function signedInClient(backend: DevBackend, fetchVia: typeof fetch = (...a) => fetch(...a)) {
  const lib = await import("@/lib");
  const client = lib.createGraphqlClient({ uri: `${backend.url}/graphql`, fetch: fetchVia });
  const login = await client.mutate({ mutation: lib.LOGIN, variables: { input: { email: backend.email, password: backend.password } } });
  await lib.setAccessToken(login.data.login.setCookieHeader);
  return client;
}

// A fetch that lets the backend do each request but loses the answer of those `lost` picks (by
// their body), as a connection that breaks before the answer arrives does.
export const losingAnswers =
  (lost: (body: string) => boolean): typeof fetch =>
  async (...a) => {
    const reply = await fetch(...a);
    if (lost(String(a[1]?.body))) throw new TypeError("Failed to fetch");
    return reply;
  };
