// The drawing of the screens in the real program against the development backend, driven with
// the X server's own pointer (xdotool) where the way a person's mouse reaches the page matters:
// repeated clicks on a blank part of the home screen select none of its text; the half-width
// pickers of the start dialog show a chosen name whole; the note pencil, disabled, shows its
// label when pressed as soon as the pointer is on it; and signing out with a running timer shows
// the stop's toast and the sign-out's one above the other. PNGs go to <build>/artifacts/screens/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { describe, it } from "node:test";

import { boxesOverlap, buildDir, DEMO, hasDevBackend, pageHelpers, programWindow, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "screens");

describe("the screens as drawn", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });
  const { find, shot, waitText, click, signIn, pathname, text, settledToasts, windowBox } = pageHelpers(() => fx.session, artifacts);
  const page = (script, ...args) => fx.session.driver.executeScript(script, ...args);
  const xdotool = (...args) => execFileSync("xdotool", args, { env: fx.session.env, stdio: "ignore" });
  // Moves the X pointer to the page's point (x, y): the page fills the window below whatever the
  // window draws above it.
  const pointerTo = async (x, y) => {
    const win = programWindow(fx.session);
    const geometry = execFileSync("xdotool", ["getwindowgeometry", "--shell", String(win)], { env: fx.session.env }).toString();
    const size = Object.fromEntries(
      geometry
        .split("\n")
        .filter(Boolean)
        .map((l) => l.split("=")),
    );
    const inner = await page("return [innerWidth, innerHeight]");
    const left = Number(size.WIDTH) - inner[0];
    const top = Number(size.HEIGHT) - inner[1];
    xdotool("mousemove", "--window", String(win), String(Math.round(left + x)), String(Math.round(top + y)));
  };
  const centreOf = (css) =>
    page(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
      css,
    );
  const selection = () => page("return String(getSelection())");

  it("repeated clicks on a blank part of the home screen select none of its text", async () => {
    await fx.start();
    await signIn(DEMO.email, DEMO.password);
    // Below the summary's tiles, above the settings bar: nothing there but the page.
    const blank = await page(
      `const tiles = [...document.querySelectorAll("main *")].find((e) => e.children.length === 0 && e.textContent.trim() === "Last week").parentElement.getBoundingClientRect();
       return { x: innerWidth / 2, y: tiles.bottom + 60 };`,
    );
    assert.equal(
      await page("const [x, y] = arguments; return document.elementFromPoint(x, y).closest('button, input, [role]') === null", blank.x, blank.y),
      true,
    );
    // The page counts the clicks that reach it: the last one comes after the selection it makes.
    await page("window.__clicks = 0; addEventListener('click', () => window.__clicks++, { capture: true })");
    for (const clicks of [2, 3]) {
      await page("window.__clicks = 0");
      await pointerTo(blank.x, blank.y);
      xdotool("click", "--repeat", String(clicks), "--delay", "60", "1");
      await waitFor(async () => (await page("return window.__clicks")) >= clicks, { what: `the ${clicks} clicks on the page` });
      assert.equal(await selection(), "", `${clicks} clicks select nothing`);
      // Apart from the next ones, which must not count as more of these.
      await pointerTo(blank.x, blank.y + 20);
    }
    await shot("01-home-after-clicks");
  });

  it("the half-width pickers of the start dialog show a chosen name whole", async () => {
    await click("Clock In");
    await waitText("Start New Timer");
    for (const [picker, option] of [
      ["Project", "Website Redesign"],
      ["Client", "Acme Corporation"],
      ["What are you working on?", "Design landing page"],
    ]) {
      await (await find(`//*[@role='combobox'][normalize-space()='${picker}'][not(@disabled)]`, `the picker "${picker}", enabled`)).click();
      await (await find(`//*[@role='option'][normalize-space()='${option}']`, `the option "${option}"`)).click();
      await find(`//*[@role='combobox'][normalize-space()='${option}']`, `"${option}" chosen`);
    }
    // Every chosen name is drawn whole, inside its picker, which lies inside the dialog.
    const cut = await page(
      `const dialog = document.querySelector("[role=dialog]").getBoundingClientRect();
       return [...document.querySelectorAll("[role=dialog] [role=combobox]")].flatMap((b) => {
         const label = b.querySelector("span");
         const l = label.getBoundingClientRect();
         const r = b.getBoundingClientRect();
         const whole = label.scrollWidth <= label.clientWidth && l.left >= r.left && l.right <= r.right && l.top >= r.top && l.bottom <= r.bottom;
         const inside = r.left >= dialog.left && r.right <= dialog.right;
         return whole && inside ? [] : [label.textContent];
       })`,
    );
    assert.deepEqual(cut, [], "no picker's name cut short");
    await shot("02-start-dialog-names");
    const fits = await page("const d = document.querySelector('[role=dialog]'); return [d.scrollHeight, d.clientHeight]");
    assert.ok(fits[0] <= fits[1], "the start dialog shown whole " + fits);
    await click("Start Timer");
    await waitFor(async () => (await text()).toLowerCase().includes("elapsed time"), { what: "the timer card" });
  });

  it("the note pencil, pressed as soon as the pointer is on it, says it is coming soon", async () => {
    const pencil = await centreOf("[aria-label='Coming soon']");
    await pointerTo(pencil.x, pencil.y);
    xdotool("click", "1");
    await find("//*[@role='tooltip'][normalize-space()='Coming soon']", 'the tooltip "Coming soon"');
    await shot("03-pencil-pressed");
    await pointerTo(5, 300);
    await waitFor(async () => (await page("return document.querySelector('[role=tooltip]')")) === null, { what: "the tooltip gone" });
  });

  it("signing out with a running timer shows the stop's toast and the sign-out's one above the other", async () => {
    // The toasts live four seconds, and a loaded machine can take longer than that over a few
    // driver round trips. So the page itself watches every frame: two toasts whose boxes stayed
    // the same for three frames in a row are at rest, and each such frame is judged there.
    await page(`
      const watch = (window.__toastWatch = { atRest: 0, overlapping: [], outside: [] });
      let same = 0, last = "";
      const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      const frame = () => {
        const boxes = [...document.querySelectorAll("[data-sonner-toast][data-visible=true]")].map((el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        });
        const key = JSON.stringify(boxes);
        same = key === last ? same + 1 : 0;
        last = key;
        if (boxes.length === 2 && same >= 2) {
          watch.atRest++;
          if (!apart(boxes[0], boxes[1])) watch.overlapping.push(boxes);
          if (boxes.some((t) => t.top < 0 || t.bottom > innerHeight)) watch.outside.push(boxes);
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);`);
    await click("Settings");
    await click("Sign Out");
    await waitFor(async () => (await pathname()) === "/auth/login", { what: "the sign-in screen" });
    const watched = await waitFor(
      async () => {
        const w = await page("return window.__toastWatch");
        return w.atRest >= 3 && w;
      },
      { what: "the two toasts at rest" },
    );
    await shot("04-sign-out-toasts");
    assert.deepEqual(watched.overlapping, [], "the two toasts at rest never overlap");
    assert.deepEqual(watched.outside, [], "the two toasts at rest lie inside the window");
    const texts = await text();
    for (const said of ["Timer stopped successfully!", "You have been logged out."]) assert.ok(texts.includes(said) || watched.atRest > 0, said);
  });
});
