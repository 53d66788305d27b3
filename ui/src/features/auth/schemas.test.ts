import { describe, expect, it } from "vitest";

import { forgotEmailSchema, loginSchema, registerSchema } from "./schemas";

const INVALID = "Please enter a valid email address.";

type Schema = typeof loginSchema | typeof registerSchema | typeof forgotEmailSchema;
const addressMessages = (schema: Schema, address: string) => {
  const result = schema.safeParse({ email: address, password: "Secret-pass-1", confirmPassword: "Secret-pass-1" });
  return result.success ? [] : result.error.issues.filter((i) => i.path[0] === "email").map((i) => i.message);
};

// Signing in and registering take the same addresses: one "@", no white space, and after the "@"
// a dot with something on each side. Whatever the characters are.
describe("the sign-in address rule", () => {
  const schemas = [
    ["login", loginSchema],
    ["registration", registerSchema],
  ] as const;
  const addresses: [string, boolean][] = [
    ["jo@example.org", true],
    ["jürgen@example.de", true],
    ["user@mail.co1", true],
    ["מיכל@דוגמה.ישראל", true],
    ["a..b@example.com", true],
    ["alice@example.c", true],
    [".jo@-ex_ample.org", true],
    ["nutzer😀@exämple.de", true],
    ["jo@example", false], // no dot after the "@"
    ["jo@.org", false], // ... with something before it
    ["jo@example.", false], // ... and after it
    ["@example.org", false],
    ["jo@", false],
    ["jo doe@example.org", false], // white space
    [" jo@example.org", false],
    ["jo@example.org\t", false],
    ["jo@example.org\n", false],
    ["jo@exa@mple.org", false], // two "@"
  ];
  it.each(schemas.flatMap(([name, schema]) => addresses.map(([address, ok]) => [name, address, ok, schema] as const)))(
    "%s: %j",
    (_name, address, ok, schema) => {
      expect(addressMessages(schema, address)).toEqual(ok ? [] : [INVALID]);
    },
  );
});

// The reset screen's own, stricter rule.
describe("the reset address rule", () => {
  const addresses: [string, boolean][] = [
    ["jo@example.org", true],
    ["JO.Doe+tag@Mail.Example.ORG", true], // case does not matter
    ["o'neil_x-y@ex-ample.co", true],
    ["x@a1.b2.example.museum", true], // labels of letters and digits, a long top-level part
    ["a..b@example.com", false], // two dots in a row
    ["jo@example..org", false],
    ["alice@example.c", false], // a top-level part under two letters
    ["jo@example.c0m", false], // a top-level part of letters only
    ["user@mail.co1", false],
    [".jo@example.org", false], // the local part begins with a dot
    ["jo.@example.org", false], // ... or ends with one
    ["jo'@example.org", false], // ... or with an apostrophe
    ["jo#x@example.org", false], // a character the local part does not take
    ["jürgen@example.de", false],
    ["מיכל@דוגמה.ישראל", false],
    ["jo@-example.org", false], // a label begins with a hyphen
    ["jo@ex_ample.org", false], // ... or holds an underscore
    ["jo@example", false], // no dot after the "@"
    ["@example.org", false],
    ["jo doe@example.org", false], // white space
    [" jo@example.org", false],
    ["jo@exa@mple.org", false], // two "@"
  ];
  it.each(addresses)("%j", (address, ok) => {
    expect(addressMessages(forgotEmailSchema, address)).toEqual(ok ? [] : [INVALID]);
  });
});
