import { screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { startServer, type TestServer } from "@/test/httpServer";
import { renderApp, WARM_UP_TIMEOUT, warmUpScreens } from "@/test/renderApp";
import { DEMO_USER as ME } from "@/test/users";

let server: TestServer;

beforeAll(warmUpScreens, WARM_UP_TIMEOUT);
beforeEach(async () => {
  server = await startServer((req) => {
    const op = (req.json as { operationName: string }).operationName;
    if (op === "Me") return { body: { data: { me: ME } } };
    return { body: { data: { getTimerHistory: { timers: [], totalCount: 0, __typename: "TimerHistoryResponse" } } } };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => server.close());

// What a double and a triple click select, in the whole interface.
describe("repeated clicks", () => {
  it.each([2, 3])("%i clicks on a blank part of the home screen select none of its text", async (clicks) => {
    await renderApp(server.url, { signedIn: true });
    await screen.findByText("Ready to clock in?");
    const user = userEvent.setup();
    const blank = document.querySelector("main")!;
    await user.pointer({ keys: "[MouseLeft]".repeat(clicks), target: blank });
    expect(String(document.getSelection())).toBe("");
    // Pressed once and dragged, the text is still selected.
    await user.pointer([{ keys: "[MouseLeft>]", target: blank, offset: 0 }, { offset: 10 }, { keys: "[/MouseLeft]" }]);
    expect(String(document.getSelection())).not.toBe("");
  });

  it.each([
    [2, "Tarnu"],
    [3, "Tarnu demo pass"],
  ])("%i clicks in a text field select its words as usual", async (clicks, selected) => {
    await renderApp(server.url, { path: "/auth/login" });
    const field = (await screen.findByLabelText("Password")) as HTMLInputElement;
    const user = userEvent.setup();
    await user.type(field, "Tarnu demo pass");
    await user.pointer({ keys: "[MouseLeft]".repeat(clicks), target: field, offset: 1 });
    expect(field.value.slice(field.selectionStart!, field.selectionEnd!)).toBe(selected);
  });
});
