import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { Field } from "./Field";

describe("Field", () => {
  it("switches a password between shown and hidden, keeping its value", () => {
    render(<Field type="password" label="Password" defaultValue="Secret-1" />);
    const input = screen.getByLabelText("Password") as HTMLInputElement;
    expect(input.type).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(input.type).toBe("text");
    expect(input.value).toBe("Secret-1");
    fireEvent.click(screen.getByRole("button", { name: "Hide password" }));
    expect(input.type).toBe("password");
    expect(Field.displayName).toBe("Field");
  });

  it.each([
    [true, "Required", ["Required"]],
    [false, "Required", []],
    [true, "", []],
  ])("touched %s with error %j shows %j", (touched, error, shown) => {
    render(<Field label="Email" error={error} touched={touched} />);
    expect(screen.queryAllByRole("alert").map((a) => a.textContent)).toEqual(shown);
  });
});
