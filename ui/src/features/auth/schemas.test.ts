import { describe, expect, it } from "vitest";

import { forgotEmailSchema, loginSchema, registerSchema } from "./schemas";

const INVALID = "Please enter a valid email address.";

// Every schema that takes an address applies the same rule to it.
describe("the address rule", () => {
  const schemas = [
    ["login", loginSchema],
    ["registration", registerSchema],
    ["reset", forgotEmailSchema],
  ] as const;
  const addresses: [string, boolean][] = [
    ["jo@example.org", true],
    ["JO.Doe+tag@Mail.Example.ORG", true], // case does not matter
    ["o'neil_x-y@ex-ample.co", true],
    ["x@a1.b2.example.museum", true], // labels of letters and digits, a long top-level part
    ["a..b@example.com", false], // two dots in a row
    ["jo@example..org", false],
    ["alice@example.c", false], // a top-level part under two letters
    ["jo@example.c0m", false], // a top-level part of letters only
    [".jo@example.org", false], // the local part begins with a dot
    ["jo.@example.org", false], // ... or ends with one
    ["jo'@example.org", false], // ... or with an apostrophe
    ["jo#x@example.org", false], // a character the local part does not take
    ["jo@-example.org", false], // a label begins with a hyphen
    ["jo@ex_ample.org", false], // ... or holds an underscore
    ["jo@example", false], // no dot after the "@"
    ["@example.org", false],
    ["jo doe@example.org", false], // white space
    [" jo@example.org", false],
    ["jo@exa@mple.org", false], // two "@"
    ["nutzer😀@exämple.de", false],
  ];
  it.each(schemas.flatMap(([name, schema]) => addresses.map(([address, ok]) => [name, address, ok, schema] as const)))(
    "%s: %j",
    (_name, address, ok, schema) => {
      const result = schema.safeParse({ email: address, password: "Secret-pass-1", confirmPassword: "Secret-pass-1" });
      const messages = result.success ? [] : result.error.issues.filter((i) => i.path[0] === "email").map((i) => i.message);
      expect(messages).toEqual(ok ? [] : [INVALID]);
    },
  );
});
