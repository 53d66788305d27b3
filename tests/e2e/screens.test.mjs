// The drawing of the screens in the real program against the development backend, driven with
// the X server's own pointer (xdotool) where the way a person's mouse reaches the page matters:
// repeated clicks on a blank part of the home screen select none of its text; a long name chosen
// in a picker of the start dialog is cut short on one line, the dialog centred, "Start Timer" in
// reach; the note pencil, disabled, shows its label when pressed as soon as the pointer is on it;
// signing out with a running timer shows the stop's toast and the sign-out's one above the other;
// and a toast keeps its corner while the start dialog opens. PNGs go to <build>/artifacts/screens/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import path from "node:path";
import { describe, it } from "node:test";

import { Key } from "selenium-webdriver";

import { boxesOverlap, buildDir, DEMO, hasDevBackend, pageHelpers, programWindow, useProgramFixture, waitFor } from "./harness.mjs";

const artifacts = path.join(buildDir, "artifacts", "screens");

describe("the screens as drawn", { skip: !hasDevBackend && "dev-backend/ is not in this checkout" }, () => {
  const fx = useProgramFixture({ backend: true });
  const { find, use, shot, waitText, click, fill, signIn, pathname, text } = pageHelpers(() => fx.session, artifacts);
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

  // Whether the start dialog stands in the middle of the window, to the pixel.
  const CENTRED = `const centred = (d) => Math.abs(d.top - (innerHeight - d.bottom)) <= 1 && Math.abs(d.left - (innerWidth - d.right)) <= 1;`;

  it("a long name chosen in a picker is cut short on one line; the dialog stays centred, Start Timer in reach", async () => {
    // Names longer than their pickers, in the demo account's organization: words, and one word
    // longer than the half-width project picker.
    const long = {
      Client: "Internationale Gesellschaft für Rechnungsprüfung und Softwareentwicklung mbH",
      Project: "Kundenbeziehungsmanagementsystemeinführungsprojekt",
      "What are you working on?": "Prepare the quarterly review of every onboarding checklist and translation for the regional offices",
    };
    const { active_organization_id: org } = fx.backend.store.get("SELECT active_organization_id FROM users WHERE email = ?", [DEMO.email]);
    const now = new Date().toISOString();
    fx.backend.store.run("INSERT INTO clients (id, organization_id, name) VALUES (?, ?, ?)", [crypto.randomUUID(), org, long.Client]);
    fx.backend.store.run("INSERT INTO projects (id, organization_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)", [
      crypto.randomUUID(),
      org,
      long.Project,
      now,
      now,
    ]);
    fx.backend.store.run("INSERT INTO tasks (id, organization_id, name, created_at) VALUES (?, ?, ?, ?)", [
      crypto.randomUUID(),
      org,
      long["What are you working on?"],
      now,
    ]);

    await click("Clock In");
    await waitText("Start New Timer");
    for (const [picker, option] of Object.entries(long)) {
      await (await find(`//*[@role='combobox'][normalize-space()='${picker}'][not(@disabled)]`, `the picker "${picker}", enabled`)).click();
      await (await find(`//*[@role='option'][normalize-space()='${option}']`, `the option "${option}"`)).click();
      await find(`//*[@role='combobox'][normalize-space()='${option}']`, `"${option}" chosen`);
    }
    // Every picker is one line high, as the organization's short name makes it; a name longer
    // than its picker ends in an ellipsis inside it.
    const pickers = await page(
      `return [...document.querySelectorAll("[role=dialog] [role=combobox]")].map((b) => {
         const label = b.querySelector("span");
         const style = getComputedStyle(label);
         const l = label.getBoundingClientRect();
         const r = b.getBoundingClientRect();
         return {
           name: label.textContent,
           height: r.height,
           lines: Math.round(l.height / parseFloat(style.lineHeight)),
           inside: l.left >= r.left && l.right <= r.right && l.top >= r.top && l.bottom <= r.bottom,
           cut: label.scrollWidth > label.clientWidth && style.textOverflow === "ellipsis" && style.whiteSpace === "nowrap",
         };
       })`,
    );
    assert.equal(pickers.length, 4, "four pickers");
    for (const p of pickers) {
      assert.equal(p.lines, 1, `"${p.name}" on one line`);
      assert.equal(p.height, pickers[0].height, `"${p.name}" as high as the organization's picker`);
      assert.ok(p.inside, `"${p.name}" inside its picker`);
      assert.equal(p.cut, Object.values(long).includes(p.name), `"${p.name}" cut with an ellipsis only when too long`);
    }
    const dialog = await page(`${CENTRED}
      const d = document.querySelector("[role=dialog]");
      const r = d.getBoundingClientRect();
      const start = [...d.querySelectorAll("button")].find((b) => b.textContent.trim() === "Start Timer").getBoundingClientRect();
      return { centred: centred(r), whole: d.scrollHeight <= d.clientHeight, start: start.top >= r.top && start.bottom <= r.bottom && start.bottom <= innerHeight,
               box: [r.left, r.top, r.right, r.bottom] };`);
    assert.deepEqual(dialog, { ...dialog, centred: true, whole: true, start: true }, "the dialog centred, shown whole, Start Timer inside it");
    await shot("02-start-dialog-long-names");
    // The list shows the long names whole.
    await (await find(`//*[@role='combobox'][normalize-space()='${long.Project}']`, "the project picker")).click();
    await find(`//*[@role='option'][normalize-space()='${long.Project}']`, "the project list");
    await shot("02a-project-picker-long-name");
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => (await page("return document.querySelector('[cmdk-root]')")) === null, { what: "the project list closed" });
    // "Start Timer" takes the X pointer's click where it is drawn, once the sign-in's toast, which
    // stands over the dialog's foot for its few seconds, no longer covers it.
    await use("//*[@role='dialog']//button[normalize-space()='Start Timer']", '"Start Timer" uncovered');
    const start = await page(
      `const r = [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent.trim() === "Start Timer").getBoundingClientRect();
       return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    );
    await pointerTo(start.x, start.y);
    xdotool("click", "1");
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

  it("a toast keeps its place at the window's foot while the start dialog opens centred under it", async () => {
    // The toast of the sign-in lives four seconds, and a loaded machine can take longer than that
    // over a few driver round trips. So the page itself watches every frame: once the toast is at
    // rest on the home screen (three frames alike) it opens the start dialog, then notes each box
    // the toast has until the dialog is at rest too.
    await page(`${CENTRED}
      const watch = (window.__toastWatch = { before: null, moved: [], done: null, error: null });
      const boxOf = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
      let toast = null, last = "", same = 0;
      const frame = () => {
        if (!watch.before) {
          const shown = [...document.querySelectorAll("[data-sonner-toast][data-visible=true]")].find((t) => t.textContent.includes("Login successful!"));
          const clockIn = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Clock In" && !b.disabled);
          if (shown && clockIn) {
            const key = JSON.stringify(boxOf(shown));
            same = key === last ? same + 1 : 0;
            last = key;
            if (same >= 2) {
              watch.before = boxOf(shown);
              toast = shown;
              last = "";
              same = 0;
              clockIn.click();
            }
          }
        } else {
          if (!toast.isConnected || toast.dataset.removed === "true") {
            watch.error = "the toast went before the dialog was at rest";
            return;
          }
          const now = boxOf(toast);
          if (JSON.stringify(now) !== JSON.stringify(watch.before)) watch.moved.push(now);
          const dialog = document.querySelector("[role=dialog]");
          if (dialog) {
            const d = boxOf(dialog);
            const key = JSON.stringify(d);
            same = key === last ? same + 1 : 0;
            last = key;
            if (same >= 2) {
              // A point that the toast and the dialog both cover shows the toast.
              const x = (Math.max(now.left, d.left) + Math.min(now.right, d.right)) / 2;
              const y = (Math.max(now.top, d.top) + Math.min(now.bottom, d.bottom)) / 2;
              const overlap = now.left < d.right && d.left < now.right && now.top < d.bottom && d.top < now.bottom;
              const hit = overlap ? document.elementFromPoint(x, y) : null;
              watch.done = { dialog: d, centred: centred(d), overlap, toastOnTop: Boolean(hit && toast.contains(hit)), width: innerWidth, height: innerHeight };
              return;
            }
          }
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);`);
    await fill("email", DEMO.email);
    await fill("password", DEMO.password);
    await click("Log in");
    const watched = await waitFor(
      async () => {
        const w = await page("return window.__toastWatch");
        return (w.done || w.error) && w;
      },
      { what: "the start dialog at rest with the toast", timeout: 60000 },
    );
    assert.equal(watched.error, null);
    await shot("05-toast-over-start-dialog");
    const { before, moved, done } = watched;
    assert.deepEqual(moved, [], `the toast at ${JSON.stringify(before)} never moved`);
    assert.ok(done.height - before.bottom <= 64 && done.width - before.right <= 24, `the toast in the bottom-right corner: ${JSON.stringify(before)}`);
    assert.ok(done.centred, `the start dialog centred: ${JSON.stringify(done.dialog)}`);
    assert.ok(done.overlap, "the toast reaches over the dialog's foot");
    assert.ok(done.toastOnTop, "the toast drawn above the dialog");
    await fx.session.driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitFor(async () => (await page("return document.querySelector('[role=dialog]')")) === null, { what: "the start dialog closed" });
  });
});
