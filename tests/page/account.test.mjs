// Sign-in, the remembered account, the Account page and sign-out. After every step the browser's
// storage is searched for the password and token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const SECRET = "Sup3r-s3cret!";
const NEW_TOKEN = "tok-a1b2c3d4e5";
const SECRETS = [SECRET, NEW_TOKEN, h.PASSWORD, h.TOKEN];

async function fillSignIn(page, user, pass) {
  await page.click("#welcome-signin");
  await page.fill("#signin-user", user);
  await page.fill("#signin-pass", pass);
}

test("sign-in keeps the password and token in the secure store and enters the app", async () => {
  const app = await h.openPage(browser, { answers: { AppLogin: { $hold: true } } });
  const { page } = app;
  await fillSignIn(page, "  Ann@Example.org ", SECRET);
  await page.click("#signin-btn");
  assert.deepEqual(await h.waitForCall(page, "AppLogin"), [["Ann@Example.org", SECRET]]);
  assert.equal(await h.visibleText(page, "#signin-btn"), "Signing in…");
  assert.equal(await page.locator("#signin-btn").isDisabled(), true);
  await h.release(page, "AppLogin", { ok: true, token: NEW_TOKEN, username: "ann@example.org", active: true });
  await page.waitForSelector("#view-app:not([hidden])");
  assert.deepEqual(await h.calls(page, "SaveSecret"), [["pass", SECRET], ["token", NEW_TOKEN]]);
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_account), { tier: "account", user: "ann@example.org" });
  await h.assertNoSecrets(page, SECRETS, "after sign-in");
  assert.equal(await h.visibleText(page, "#rail-name"), "ann@example.org");
  assert.equal(await h.visibleText(page, "#rail-avatar"), "A");
  assert.equal(await h.visibleText(page, "#rail-plan"), "Account · Unlimited");
  assert.equal(await h.visibleText(page, "#signin-btn"), "Sign in");
  await page.click("#main-btn");
  await h.waitForCall(page, "Connect");
  assert.deepEqual(await h.calls(page, "Connect"), [["ams.gw.corvane.net", "ann@example.org", SECRET, "account", "tcp"]]);
  await h.assertNoSecrets(page, SECRETS, "after connecting");
  await h.close(app);
});

test("each refusal code has its words; the typed values stay", async () => {
  const cases = [
    [{ ok: false, error: "invalid_credentials" }, "Incorrect username or password."],
    [{ ok: false, error: "locked" }, "Too many attempts — please wait a few minutes and try again."],
    [{ ok: false, error: "unavailable" }, "Service is unavailable right now. Please try again shortly."],
    [{ ok: false, error: "unreachable" }, "Service is unavailable right now. Please try again shortly."],
    [{ ok: false, error: "rate_limited" }, "Please wait a moment and try again."],
    [{ ok: false, error: "pow_expired" }, "Please wait a moment and try again."],
    [{ ok: false, error: "pow_reused" }, "Please wait a moment and try again."],
    [{ ok: false, error: "pow_invalid" }, "Please wait a moment and try again."],
    [{ ok: false, error: "pow_required" }, "Please wait a moment and try again."],
    [{ ok: false, error: "no_hush_plan" }, "Sign-in failed. Please try again."],
    [{ ok: false }, "Sign-in failed. Please try again."],
    [{ $fail: "bridge down" }, "Service is unavailable right now. Please try again shortly."],
  ];
  const app = await h.openPage(browser);
  const { page } = app;
  await fillSignIn(page, "ann", SECRET);
  for (const [answer, words] of cases) {
    await h.setAnswer(page, "AppLogin", answer);
    await page.click("#signin-btn");
    await page.waitForFunction((w) => document.querySelector("#toast").textContent === w, words);
    assert.equal(await page.locator("#toast").evaluate((n) => n.classList.contains("err")), true);
    assert.equal(await page.locator("#view-auth").isVisible(), true);
    assert.equal(await page.inputValue("#signin-user"), "ann");
    assert.equal(await page.inputValue("#signin-pass"), SECRET);
    assert.equal(await page.locator("#signin-btn").isDisabled(), false, JSON.stringify(answer));
    await page.evaluate(() => { document.querySelector("#toast").textContent = ""; });
  }
  assert.deepEqual(await h.calls(page, "SaveSecret"), []);
  await h.assertNoSecrets(page, SECRETS, "after refusals");
  await h.close(app);
});

test("sign-in and sign-out show that they work and send one request however often they are asked", async () => {
  const app = await h.openPage(browser, { answers: { AppLogin: { $hold: true }, SaveSecret: { $hold: true } } });
  const { page } = app;
  await fillSignIn(page, "ann", SECRET);
  await page.click("#signin-btn");
  await h.waitForCall(page, "AppLogin");
  await page.press("#signin-pass", "Enter");
  await page.locator("#signin-btn").click({ force: true });
  await h.release(page, "AppLogin", { ok: true, token: NEW_TOKEN, username: "ann", active: true });
  await h.waitForCall(page, "SaveSecret");
  assert.equal(await h.visibleText(page, "#signin-btn"), "Signing in…", "busy until the account is kept");
  assert.equal(await page.locator("#signin-btn").isDisabled(), true);
  await page.press("#signin-pass", "Enter");
  await page.locator("#signin-btn").click({ force: true });
  await h.release(page, "SaveSecret", true);
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal((await h.calls(page, "AppLogin")).length, 1);

  await h.setAnswer(page, "Disconnect", { $hold: true });
  await h.goTo(page, "account");
  await page.click("#signout-btn");
  await h.waitForCall(page, "Disconnect");
  assert.equal(await h.visibleText(page, "#signout-btn"), "Signing out…");
  assert.equal(await page.locator("#signout-btn").isDisabled(), true);
  await page.locator("#signout-btn").click({ force: true });
  await h.release(page, "Disconnect", null);
  await page.waitForSelector("#view-welcome:not([hidden])");
  assert.equal((await h.calls(page, "Disconnect")).length, 1);
  assert.equal((await h.calls(page, "Logout")).length, 1);
  assert.equal(await h.visibleText(page, "#signout-btn"), "Sign out");
  await h.close(app);
});

test("a refused sign-in stays written on the form, and wrong details mark their fields until edited", async () => {
  const app = await h.openPage(browser, { clock: true, answers: { AppLogin: { ok: false, error: "invalid_credentials" } } });
  const { page } = app;
  await fillSignIn(page, "ann", SECRET);
  await page.click("#signin-btn");
  await page.locator("#signin-error").waitFor();
  await page.clock.fastForward(2700);
  assert.equal(await page.locator("#toast").isVisible(), false, "the toast has gone");
  assert.equal(await h.visibleText(page, "#signin-error"), "Incorrect username or password.");
  for (const id of ["#signin-user", "#signin-pass"]) assert.equal(await page.getAttribute(id, "aria-invalid"), "true", id);
  assert.equal(await page.getAttribute("#signin-pass", "aria-describedby"), "signin-error");
  await page.fill("#signin-pass", "another");
  assert.equal(await page.locator("#signin-error").isVisible(), false);
  assert.equal(await page.getAttribute("#signin-user", "aria-invalid"), null);

  await h.setAnswer(page, "AppLogin", { ok: false, error: "locked" });
  await page.click("#signin-btn");
  await page.locator("#signin-error").waitFor();
  assert.equal(await h.visibleText(page, "#signin-error"), "Too many attempts — please wait a few minutes and try again.");
  assert.equal(await page.getAttribute("#signin-pass", "aria-invalid"), null, "a locked account is not a wrong password");
  await h.close(app);
});

test("an empty field sends nothing; an answer without a name keeps the typed one", async () => {
  const app = await h.openPage(browser, { answers: { AppLogin: { ok: true, token: NEW_TOKEN, active: true } } });
  const { page } = app;
  await fillSignIn(page, "ann", "");
  await page.click("#signin-btn");
  await page.fill("#signin-user", "   ");
  await page.fill("#signin-pass", SECRET);
  await page.click("#signin-btn");
  assert.deepEqual(await h.calls(page, "AppLogin"), []);
  await page.fill("#signin-user", "typed-name");
  await page.click("#signin-btn");
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal(await h.visibleText(page, "#rail-name"), "typed-name");
  await h.close(app);
});

test("a store that cannot keep the secrets is said so, and nothing lands in browser storage", async () => {
  const app = await h.openPage(browser, { answers: { AppLogin: { ok: true, token: NEW_TOKEN, username: "ann", active: true }, SaveSecret: false } });
  const { page } = app;
  await fillSignIn(page, "ann", SECRET);
  await page.click("#signin-btn");
  await page.waitForSelector("#view-app:not([hidden])");
  assert.match(await h.visibleText(page, "#toast"), /couldn't be stored securely/);
  await h.assertNoSecrets(page, SECRETS, "SaveSecret false");
  await page.click("#main-btn");
  await h.waitForCall(page, "Connect");
  assert.equal((await h.calls(page, "Connect"))[0][2], SECRET, "the password still serves this run");
  await page.reload();
  await page.waitForSelector("#view-auth:not([hidden])");
  assert.equal(await page.inputValue("#signin-user"), "ann", "asked again, with the name filled in");
  await h.close(app);
});

test("a remembered account is restored with the secure store and asked again without it", async () => {
  const restored = await h.openSignedIn(browser);
  const { page } = restored;
  assert.deepEqual(await h.calls(page, "LoadSecret"), [["pass"], ["token"]]);
  assert.deepEqual(await h.calls(page, "SetToken"), [[h.TOKEN]]);
  assert.deepEqual(await h.calls(page, "Connect"), [], "no auto-connect unless asked");
  assert.equal(await h.visibleText(page, "#rail-name"), "ann");
  await h.assertNoSecrets(page, SECRETS, "restore");
  await h.close(restored);

  const auto = await h.openSignedIn(browser, { storage: { hw_settings: { autoconnect: true } } });
  assert.deepEqual((await h.waitForCall(auto.page, "Connect"))[0].slice(1), ["ann", h.PASSWORD, "account", "tcp"]);
  await h.close(auto);

  const noStore = h.ALL_METHODS.filter((m) => !["SaveSecret", "LoadSecret", "ClearSecrets"].includes(m));
  for (const opts of [{ methods: noStore }, { answers: { LoadSecret: "" } }, { answers: { LoadSecret: { $fail: "sealed" } } }]) {
    const asked = await h.openPage(browser, { ...opts, storage: { hw_account: { tier: "account", user: "ann" }, hw_settings: { autoconnect: true } } });
    await asked.page.waitForSelector("#view-auth:not([hidden])");
    assert.equal(await asked.page.inputValue("#signin-user"), "ann", JSON.stringify(opts));
    assert.deepEqual(await h.calls(asked.page, "Connect"), []);
    await h.close(asked);
  }
});

test("secrets stored by an older version move into the secure store, or out of browser storage without one", async () => {
  const old = { hw_account: { tier: "account", user: "ann", pass: SECRET, token: NEW_TOKEN } };
  const migrated = await h.openPage(browser, { storage: old });
  const { page } = migrated;
  await page.waitForSelector("#view-app:not([hidden])");
  assert.deepEqual(await h.calls(page, "SaveSecret"), [["pass", SECRET], ["token", NEW_TOKEN]]);
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_account), { tier: "account", user: "ann" });
  assert.deepEqual(await h.calls(page, "SetToken"), [[NEW_TOKEN]], "the stored values serve when the store answers empty");
  await h.assertNoSecrets(page, SECRETS, "migration");
  await h.close(migrated);

  const refused = await h.openPage(browser, { storage: old, answers: { SaveSecret: false } });
  await refused.page.waitForSelector("#view-app:not([hidden])");
  assert.match(await h.visibleText(refused.page, "#toast"), /couldn't be stored securely/);
  await h.assertNoSecrets(refused.page, SECRETS, "migration refused");
  await h.close(refused);

  const noStore = h.ALL_METHODS.filter((m) => !["SaveSecret", "LoadSecret", "ClearSecrets"].includes(m));
  const without = await h.openPage(browser, { storage: old, methods: noStore });
  await without.page.waitForSelector("#view-app:not([hidden])");
  await h.assertNoSecrets(without.page, SECRETS, "no store");
  await h.close(without);
});

test("saving the account without secrets leaves the stored ones alone", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await h.clearCalls(page);
  await page.evaluate(() => saveAccount({ tier: "account", user: "ann" }));
  assert.deepEqual(await h.calls(page, "SaveSecret"), []);
  await page.evaluate(() => saveAccount({ tier: "account", user: "ann", pass: "", token: "" }));
  assert.deepEqual(await h.calls(page, "SaveSecret"), [["pass", ""], ["token", ""]], "an empty value removes");
  await h.close(app);
});

test("the Account page shows plan and renewal from the account service", async () => {
  const cases = [
    [{ found: true, active: true, plan: "Hush Pro", next_billing_date: "2025-07-01", period_end: "2025-06-30" },
      "Hush Pro · Unlimited speed", "Active — renews 2025-07-01.", "dot good"],
    [{ found: true, active: true, plan: "", next_billing_date: "", period_end: "2025-06-30" },
      "Hush · Unlimited speed", "Active — renews 2025-06-30.", "dot good"],
    [{ found: true, active: true, plan: "Hush", next_billing_date: "", period_end: "" },
      "Hush · Unlimited speed", "Active.", "dot good"],
    [{ found: true, active: false, status: "canceled", period_end: "2025-01-31" },
      "Account · Unlimited speed", "Your plan is canceled (ended 2025-01-31).", "dot"],
    [{ found: true, active: false, status: "past_due", period_end: "" },
      "Account · Unlimited speed", "Your plan is past_due.", "dot"],
    [{ found: false, active: true, plan: "X" }, "Account · Unlimited speed", "Active — full hush access.", "dot good"],
    [{ $fail: "offline" }, "Account · Unlimited speed", "Active — full hush access.", "dot good"],
  ];
  for (const [answer, plan, status, dot] of cases) {
    const app = await h.openSignedIn(browser, { answers: { AccountInfo: answer } });
    const { page } = app;
    await page.click("#rail-account");
    assert.deepEqual(await h.waitForCall(page, "AccountInfo"), [["ann"]]);
    await page.waitForTimeout(50);
    assert.equal(await h.visibleText(page, "#acc-plan"), plan, JSON.stringify(answer));
    assert.equal(await h.visibleText(page, "#acc-status"), status);
    assert.equal(await page.getAttribute("#acc-dot", "class"), dot);
    assert.equal(await h.visibleText(page, "#acc-badge"), "Account");
    await h.close(app);
  }
});

test("sign-out disconnects first, then revokes the token, clears the secrets and storage of the account", async () => {
  const app = await h.openSignedIn(browser, { answers: { Disconnect: { $hold: true } }, storage: { hw_favs: ["ams"], hw_trusted: ["Home"] } });
  const { page } = app;
  await h.snapshot(page, { state: "connected", endpoint: "ams.gw.corvane.net", rxBytes: 1000 });
  await h.clearCalls(page);
  await page.click("#rail-account");
  await page.click("#signout-btn");
  await h.waitForCall(page, "Disconnect");
  assert.equal(await page.locator("#view-app").isVisible(), true, "waits for the disconnect");
  await h.release(page, "Disconnect", null);
  await page.waitForSelector("#view-welcome:not([hidden])");
  assert.deepEqual((await h.callNames(page)).filter((n) => ["Disconnect", "Logout", "ClearSecrets", "SetToken"].includes(n)),
    ["Disconnect", "Logout", "ClearSecrets"]);
  const stored = await h.storageDump(page);
  assert.equal(stored.hw_account, undefined);
  assert.deepEqual(JSON.parse(stored.hw_favs), ["ams"], "favourites stay");
  assert.deepEqual(JSON.parse(stored.hw_trusted), ["Home"], "trusted networks stay");
  assert.ok(stored.hw_settings && stored.hw_usage, "settings and usage stay");
  assert.deepEqual(await page.evaluate(() => creds), { user: "", pass: "" });
  await h.assertNoSecrets(page, SECRETS, "sign-out");

  await page.click("#welcome-signin");
  await page.click(".back");
  assert.equal(await page.locator("#view-welcome").isVisible(), true, "back leads to the welcome view once signed out");
  await h.close(app);

  const noLogout = await h.openSignedIn(browser, { methods: h.ALL_METHODS.filter((m) => m !== "Logout") });
  await noLogout.page.click("#rail-account");
  await noLogout.page.click("#signout-btn");
  await noLogout.page.waitForSelector("#view-welcome:not([hidden])");
  assert.deepEqual((await h.calls(noLogout.page, "SetToken")).at(-1), [""]);
  await h.close(noLogout);
});

test("the create-account tab links to the website and back", async () => {
  const app = await h.openPage(browser);
  const { page } = app;
  await page.click("#welcome-signin");
  await page.click("#tab-create");
  assert.equal(await page.locator("#panel-signin").isVisible(), false);
  assert.equal(await h.visibleText(page, "#signup-link"), "corvane.com ↗");
  await page.click("#signup-link");
  assert.deepEqual(await h.calls(page, "runtime.openURL"), [["https://www.corvane.com/signup?plan=hush"]]);
  await page.click("#create-to-signin");
  assert.equal(await page.getAttribute("#tab-signin", "aria-selected"), "true");
  await page.click("#forgot-link");
  assert.deepEqual((await h.calls(page, "runtime.openURL")).at(-1), ["https://www.corvane.com/dashboard"]);
  await h.close(app);
});

test("screenshots: sign-in and account in both layouts", async () => {
  for (const [layout, viewport] of [["two-column", h.WIDE], ["single-column", h.NARROW]]) {
    const storedLayout = { hw_layout: layout === "single-column" ? "single" : "auto" };
    const signin = await h.openPage(browser, { viewport, storage: storedLayout });
    await signin.page.click("#welcome-signin");
    await signin.page.fill("#signin-user", "ann@example.org");
    await h.screenshot(signin, browser, `signin-${layout}`);
    await h.close(signin);

    const account = await h.openSignedIn(browser, {
      viewport, storage: storedLayout,
      answers: { AccountInfo: { found: true, active: true, plan: "Hush", next_billing_date: "2025-07-01" } },
    });
    await h.goTo(account.page, "account");
    await h.waitForCall(account.page, "AccountInfo");
    await h.screenshot(account, browser, `account-${layout}`);
    await h.close(account);
  }
});
