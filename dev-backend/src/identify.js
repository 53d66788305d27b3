// Tells what answers at a backend address, for scripts that start the program against it: this
// development backend, the same backend switched offline (its port closed, its switch still
// answering), another service, or nothing at all.
import { SERVICE } from "./service.js";

const refused = (e) => e?.cause?.code === "ECONNREFUSED";

async function getJson(url, timeoutMs) {
  const res = await fetch(url, { signal: AbortSignal.timeout(timeoutMs) });
  let body = null;
  try {
    body = await res.json();
  } catch {
    // Not JSON: not ours.
  }
  return { status: res.status, body };
}

function describeFailure(e) {
  if (e?.name === "TimeoutError") return "no answer in time";
  return String(e?.cause?.code ?? e?.cause?.message ?? e?.message ?? e);
}

// `url` is the backend's base URL; `controlPort` the port of its offline switch on 127.0.0.1
// (null: none). Resolves with one of
//   { state: "online" }                 the development backend answers
//   { state: "offline", controlUrl }    nothing listens at `url`, and the development backend's
//                                       switch for that port says it is switched offline
//   { state: "other", detail }          something else holds the port (or answers at `url`)
//   { state: "switch-taken", detail }   nothing listens at `url`, but the switch's port is held
//                                       by something else, so a backend started here would fail
//   { state: "none" }                   nothing listens at either
export async function identifyBackend(url, { controlPort = null, timeoutMs = 2000 } = {}) {
  const base = url.replace(/\/+$/, "");
  const backendPort = Number(new URL(base).port || (base.startsWith("https:") ? 443 : 80));
  try {
    const { status, body } = await getJson(`${base}/health`, timeoutMs);
    if (status === 200 && body?.service === SERVICE) return { state: "online" };
    return { state: "other", detail: `${base}/health answered HTTP ${status}, not as the development backend` };
  } catch (e) {
    // A reset connection, a time-out or a reply that is not HTTP: the port is held all the same.
    if (!refused(e)) return { state: "other", detail: `${base}/health: ${describeFailure(e)}` };
  }
  if (controlPort === null) return { state: "none" };
  const controlUrl = `http://127.0.0.1:${controlPort}`;
  try {
    const { status, body } = await getJson(`${controlUrl}/state`, timeoutMs);
    if (status === 200 && body?.service === SERVICE && body.port === backendPort) {
      // Switched back on in the meantime: online.
      return body.reachable ? { state: "online" } : { state: "offline", controlUrl };
    }
    if (status === 200 && body?.service === SERVICE) {
      return { state: "switch-taken", detail: `${controlUrl} is the offline switch of the development backend on port ${body.port}` };
    }
    return { state: "switch-taken", detail: `${controlUrl}/state answered HTTP ${status}, not as the development backend's switch` };
  } catch (e) {
    if (refused(e)) return { state: "none" };
    return { state: "switch-taken", detail: `${controlUrl}/state: ${describeFailure(e)}` };
  }
}
