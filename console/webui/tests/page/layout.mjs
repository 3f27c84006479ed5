// Layout checks of the page at the window sizes the console supports: a
// screenshot of each, and no element of the main column reaching past it.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const sizes = [
  { width: 1280, height: 840 },
  { width: 960, height: 600 },
];

export const shotsDir = process.env.ZUB_PAGE_SHOTS ?? join(tmpdir(), "zub-page-shots");
mkdirSync(shotsDir, { recursive: true });

// Elements whose box leaves the main column sideways (the column itself must
// not scroll sideways either). Text cut on purpose (ellipsis) stays inside its
// box, so it is not counted.
function overflowing() {
  const main = document.querySelector("main");
  const box = main.getBoundingClientRect();
  const out = [];
  if (main.scrollWidth > main.clientWidth + 1)
    out.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
  for (const el of main.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < box.left - 1 || r.right > box.right + 1) {
      const name = `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.split(" ").slice(0, 3).join(".") : ""}`;
      out.push(
        `${name} [${Math.round(r.left)}, ${Math.round(r.right)}] outside [${box.left}, ${box.right}]: ${(el.textContent ?? "").slice(0, 40)}`,
      );
    }
  }
  return out;
}

export async function checkLayout(page, name) {
  const before = page.viewportSize();
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: join(shotsDir, `${name}-${size.width}x${size.height}.png`) });
    assert.deepEqual(await page.evaluate(overflowing), [], `${name} at ${size.width}×${size.height}`);
  }
  if (before) await page.setViewportSize(before);
}

// Waits until the element lies wholly inside the window, once the scrolling
// that drawing it started has settled.
export async function waitInSight(locator, what) {
  for (let i = 0; i < 60; i++) {
    const box = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: window.innerHeight };
    });
    if (box.top >= 0 && box.bottom <= box.height + 1) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} stays out of sight`);
}
