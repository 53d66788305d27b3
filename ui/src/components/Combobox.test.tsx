import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";

import { Combobox, type ComboboxOption } from "./Combobox";

// jsdom lacks what the popup's positioning and the command list use.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= () => {};

const OPTIONS: ComboboxOption[] = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "beta" },
];

function Harness({ initial, options = OPTIONS, onSearch }: { initial?: string; options?: ComboboxOption[]; onSearch?: (t: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <Combobox options={options} value={value} onChange={setValue} onSearch={onSearch} />
      <button onClick={() => setValue("")}>clear</button>
    </>
  );
}

const trigger = () => screen.getByRole("combobox");
const rows = () => screen.queryAllByRole("option").map((o) => o.textContent);

describe("Combobox", () => {
  it("filters by label ignoring case, shows the empty text, and picks", () => {
    const onSearch = vi.fn();
    render(<Harness onSearch={onSearch} />);
    expect(onSearch).toHaveBeenCalledWith("");
    expect(trigger()).toHaveTextContent("Select an option...");
    fireEvent.click(trigger());
    const search = screen.getByPlaceholderText("Search...");
    fireEvent.change(search, { target: { value: "A" } });
    expect(rows()).toEqual(["Alpha", "beta"]);
    expect(onSearch).toHaveBeenLastCalledWith("A");
    fireEvent.change(search, { target: { value: "x" } });
    expect(screen.getByText("No option found.")).toBeInTheDocument();
    fireEvent.change(search, { target: { value: "bet" } });
    fireEvent.click(screen.getByRole("option", { name: "beta" }));
    expect(trigger()).toHaveTextContent("beta");
    expect(trigger()).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(screen.getByText("clear"));
    expect(trigger()).toHaveTextContent("Select an option...");
  });

  it("shows the placeholder for a value no option has", () => {
    render(<Harness initial="zzz" />);
    expect(trigger()).toHaveTextContent("Select an option...");
  });
});
