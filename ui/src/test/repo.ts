import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

// A file of the repository outside ui/ (fixtures shared with the native tests, the backend).
export function repoPath(relative: string): string {
  return path.join(process.env.TARNU_REPO_ROOT ?? path.resolve(process.cwd(), ".."), relative);
}

export function readRepoFile(relative: string): string | undefined {
  const file = repoPath(relative);
  return existsSync(file) ? readFileSync(file, "utf8") : undefined;
}
