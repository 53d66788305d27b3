// Placeholder page: proves the build, the embedding and the bridge until the real interface lands.
import "./style.css";

interface TarnuHost {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: { event: string; id: number; payload: T }) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __tarnu?: TarnuHost;
  }
}

const root = document.getElementById("root")!;
const main = document.createElement("main");
main.id = "placeholder";
const title = document.createElement("h1");
title.textContent = "Tarnu";
const version = document.createElement("small");
version.id = "version";
main.append(title, version);
root.replaceChildren(main);

window.__tarnu
  ?.invoke<string>("plugin:app|version")
  .then((v) => {
    version.textContent = `v${v}`;
  })
  .catch(() => {
    version.textContent = "";
  });
