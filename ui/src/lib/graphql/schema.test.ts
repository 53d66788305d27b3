import { addTypenameToDocument } from "@apollo/client/utilities";
import { buildSchema, parse, print, validate } from "graphql";
import { execFileSync } from "node:child_process";
import { pathToFileURL } from "node:url";
import { describe, expect, it } from "vitest";

import { readRepoFile, repoPath } from "@/test/repo";

import { OPERATIONS } from "./operations";

// The development backend's schema is the one written-down contract of the backend.
const SCHEMA_FILE = "dev-backend/schema.graphql";
const schemaText = readRepoFile(SCHEMA_FILE);
// The documents the development backend's own tests send as this client's, kept there by hand.
const COPY_FILE = "dev-backend/test/operations.js";
const hasCopy = readRepoFile(COPY_FILE) !== undefined;

describe("operation documents", () => {
  it("are the seventeen named operations, each named as its key", () => {
    const names = Object.entries(OPERATIONS).map(([key, doc]) => {
      const op = doc.definitions[0];
      return op.kind === "OperationDefinition" && op.name?.value === key ? key : `mismatch:${key}`;
    });
    expect(names).toHaveLength(17);
    expect(names.every((n) => !n.startsWith("mismatch"))).toBe(true);
  });

  const title =
    schemaText === undefined ? `validate against ${SCHEMA_FILE}: SKIPPED, the file is not in this checkout` : `validate against ${SCHEMA_FILE}`;
  it.skipIf(schemaText === undefined)(title, () => {
    const schema = buildSchema(schemaText!);
    const problems = Object.entries(OPERATIONS).flatMap(([name, doc]) => validate(schema, doc).map((e) => `${name}: ${e.message}`));
    expect(problems).toEqual([]);
  });

  // Fragments and the added typenames included, so that the backend's tests go on asking what
  // the client asks.
  it.skipIf(!hasCopy)(hasCopy ? `are what ${COPY_FILE} sends` : `compare with ${COPY_FILE}: SKIPPED, the file is not in this checkout`, () => {
    // Loaded by Node itself: the file is the backend's, outside what the test runner serves.
    const load = `import { OPERATIONS } from ${JSON.stringify(pathToFileURL(repoPath(COPY_FILE)).href)}; process.stdout.write(JSON.stringify(OPERATIONS));`;
    const copy = JSON.parse(execFileSync(process.execPath, ["--input-type=module", "-e", load], { encoding: "utf8" })) as Record<string, string>;
    const sent = Object.fromEntries(Object.entries(OPERATIONS).map(([name, doc]) => [name, print(addTypenameToDocument(doc))]));
    expect(Object.fromEntries(Object.entries(copy).map(([name, text]) => [name, print(parse(text))]))).toEqual(sent);
  });
});
