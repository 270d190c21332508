// The page without a mouse: the location list by arrow keys, Escape, the exit dialog holding the
// focus, and where the focus goes when a view changes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const focused = (page) => page.evaluate(() => {
  const n = document.activeElement;
  return n.dataset?.code ? "row:" + n.dataset.code : n.dataset?.star ? "star:" + n.dataset.star : n.id || n.tagName.toLowerCase();
});

test("the location list opens, walks, chooses and closes by keys alone", async () => {
  const app = await h.openSignedIn(browser, { storage: { hw_favs: ["tyo"] } });
  const { page } = app;
  await page.focus("#picker");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#picker-list").isVisible(), true);
  assert.equal(await focused(page), "picker-search", "typing filters at once");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(page), "row:auto");
  const walk = [["ArrowDown", "row:tyo"], ["ArrowDown", "row:ams"], ["ArrowDown", "row:lyon"], ["ArrowUp", "row:ams"],
    ["End", "row:tyo"], ["Home", "row:auto"], ["ArrowUp", "row:auto"]];
  for (const [key, where] of walk) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), where, key);
  }
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#picker-list").isVisible(), false);
  assert.equal((await h.storageDump(page)).hw_server, "ams");
  assert.equal(await focused(page), "picker", "the focus goes back to the picker");

  await page.keyboard.press(" ");
  assert.equal(await page.locator("#picker-list").isVisible(), true);
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "row:ams", "Tab from the search reaches the chosen row");
  await page.keyboard.press("ArrowRight");
  assert.equal(await focused(page), "star:ams", "right reaches the row's star");
  await page.keyboard.press("Enter");
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_favs), ["tyo", "ams"]);
  assert.equal(await focused(page), "star:ams", "the focus stays on the star after the list is redrawn");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await focused(page), "row:ams");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.querySelector("#picker-list").contains(document.activeElement)), false,
    "the list is one stop for Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#picker-list").isVisible(), false, "Escape closes the list");
  assert.equal(await focused(page), "picker");
  assert.equal((await h.storageDump(page)).hw_server, "ams", "Escape chooses nothing");

  await page.keyboard.press("Enter");
  await page.keyboard.type("sing");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press(" ");
  assert.equal((await h.storageDump(page)).hw_server, "sg");
  await h.close(app);
});

test("the exit dialog holds the focus while it shows and gives it back", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await page.focus("#main-btn");
  await h.emit(page, "app:confirm-exit");
  assert.equal(await focused(page), "exit-cancel");
  const round = [["Tab", "exit-confirm"], ["Tab", "exit-cancel"], ["Shift+Tab", "exit-confirm"], ["Shift+Tab", "exit-cancel"]];
  for (const [key, where] of round) {
    await page.keyboard.press(key);
    assert.equal(await focused(page), where, key);
  }
  assert.equal(await page.evaluate(() => document.querySelector("#view-app").inert), true, "the page behind is out of reach");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#exit-dialog").isHidden(), true);
  assert.equal(await focused(page), "main-btn");
  assert.equal(await page.evaluate(() => document.querySelector("#view-app").inert), false);
  assert.deepEqual(await h.calls(page, "ConfirmExit"), []);
  await h.close(app);
});

test("a change of view puts the focus where the new view begins", async () => {
  const app = await h.openPage(browser, { answers: { AppLogin: { ok: true, token: "t", username: "ann", active: true } } });
  const { page } = app;
  await page.waitForSelector("#view-welcome:not([hidden])");
  await page.focus("#welcome-signin");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "signin-user");
  await page.keyboard.type("ann");
  await page.keyboard.press("Tab");
  await page.keyboard.type("pw");
  await page.focus(".back");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "welcome-signin");
  await page.keyboard.press("Enter");
  assert.equal(await focused(page), "signin-pass", "with the name filled in, the password is next");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal(await page.evaluate(() => document.activeElement.closest("#page-home") !== null), true, "the focus is on the Home page");
  await h.close(app);
});
