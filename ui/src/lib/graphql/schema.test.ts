import { buildSchema, validate } from "graphql";
import { describe, expect, it } from "vitest";

import { readRepoFile } from "@/test/repo";

import { OPERATIONS } from "./operations";

// The development backend's schema is the one written-down contract of the backend.
const SCHEMA_FILE = "dev-backend/schema.graphql";
const schemaText = readRepoFile(SCHEMA_FILE);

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
});
