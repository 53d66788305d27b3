// A real HTTP server on the loopback interface for the interface's backend clients.
import http from "node:http";
import type { AddressInfo } from "node:net";

export interface RecordedRequest {
  method: string;
  path: string;
  headers: http.IncomingHttpHeaders;
  body: string;
  json: unknown;
}

export interface Reply {
  status?: number;
  statusText?: string;
  headers?: Record<string, string>;
  body?: unknown; // an object is sent as JSON; a string as it is
}

export interface TestServer {
  url: string;
  requests: RecordedRequest[];
  close(): Promise<void>;
}

export async function startServer(reply: (req: RecordedRequest) => Reply | Promise<Reply>): Promise<TestServer> {
  const requests: RecordedRequest[] = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d: string) => (body += d));
    req.on("end", async () => {
      let json: unknown;
      try {
        json = body ? JSON.parse(body) : undefined;
      } catch {
        json = undefined;
      }
      const recorded = { method: req.method ?? "", path: req.url ?? "", headers: req.headers, body, json };
      requests.push(recorded);
      const r = await reply(recorded);
      const text = r.body === undefined ? "" : typeof r.body === "string" ? r.body : JSON.stringify(r.body);
      const type = typeof r.body === "string" ? "text/plain" : "application/json";
      // No keep-alive: under load the server's idle timeout can close a socket just as the
      // client reuses it, failing a request that never reaches the handler.
      res.writeHead(r.status ?? 200, r.statusText ?? "", { "content-type": type, connection: "close", ...r.headers });
      res.end(text);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// A port nothing listens on: a request there fails without a reply.
export async function deadUrl(): Promise<string> {
  const s = await startServer(() => ({}));
  const url = s.url;
  await s.close();
  return url;
}
