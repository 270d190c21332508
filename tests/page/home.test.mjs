// The Home page: snapshot states, error words, the picker, connecting and switching, chips,
// tiles and text from outside the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const AMS = "ams.gw.corvane.net";
const HOSTS = ["ams", "lyon", "mtl", "rbx", "oslo", "svq", "sg", "tyo"].map((c) => c + ".gw.corvane.net").join(",");
const connected = (more = {}) => ({
  state: "connected", endpoint: AMS, serverIp: "203.0.113.5", protocol: "TCP", tier: "paid", firewall: "full",
  sessionSecs: 12, rxBytes: 2048, txBytes: 1024, rxRate: 125000, txRate: 62500, ...more,
});

async function hero(page) {
  const get = (s) => h.visibleText(page, s);
  return {
    eyebrow: await get("#eyebrow"), title: await get("#hero-title"), line: await get("#hero-line"),
    power: await get("#power-label"), main: await get("#main-btn"),
    dot: (await page.getAttribute("#status-dot", "class")).replace("dot", "").trim(),
    spin: await page.locator("#power-btn").evaluate((n) => n.classList.contains("spin")),
    second: await page.locator("#second-btn").isVisible(),
  };
}

test("each snapshot state shows its texts and buttons", async () => {
  const cases = [
    [{ state: "connecting" }, true,
      { eyebrow: "Connecting", title: "Securing your connection", line: "Negotiating the quiet path…", power: "…", main: "Cancel", dot: "", spin: true, second: false }],
    [{ state: "reconnecting", error: "switching server" }, true,
      { eyebrow: "Switching", title: "Moving to the new location", line: "Traffic is held until the new server is up…", power: "…", main: "Disconnect", dot: "warn", spin: true, second: false }],
    [{ state: "reconnecting", error: "switching server" }, false,
      { eyebrow: "Switching", title: "Moving to the new location", line: "Connecting to the new server…", power: "…", main: "Disconnect", dot: "warn", spin: true, second: false }],
    [{ state: "reconnecting", error: "connection lost" }, true,
      { eyebrow: "Reconnecting", title: "Connection interrupted", line: "Traffic is blocked while we reconnect…", power: "…", main: "Disconnect", dot: "warn", spin: true, second: false }],
    [{ state: "reconnecting", error: "connection lost" }, false,
      { eyebrow: "Reconnecting", title: "Connection interrupted", line: "Trying to restore the connection…", power: "…", main: "Disconnect", dot: "warn", spin: true, second: false }],
    [connected(), true,
      { eyebrow: "Protected", title: "You're protected", line: "Connection is private and blending in.", power: "On", main: "Disconnect", dot: "good", spin: false, second: false }],
    [{ state: "error", error: "dial tcp: timeout" }, true,
      { eyebrow: "Not connected", title: "You're not protected", line: "Tap connect to secure this device.", power: "Off", main: "Try again", dot: "", spin: false, second: false }],
    [{ state: "error", error: "connection lost — traffic blocked (kill switch)", blocking: true }, true,
      { eyebrow: "Traffic blocked", title: "Internet blocked by kill switch", line: "Nothing leaves this device until you reconnect or disconnect.", power: "Off", main: "Disconnect", dot: "warn", spin: false, second: true }],
    [{ state: "disconnected" }, true,
      { eyebrow: "Not connected", title: "You're not protected", line: "Tap connect to secure this device.", power: "Off", main: "Connect", dot: "", spin: false, second: false }],
  ];
  for (const killswitch of [true, false]) {
    const app = await h.openSignedIn(browser, { storage: { hw_settings: { killswitch } } });
    for (const [snap, ks, want] of cases) {
      if (ks !== killswitch) continue;
      await h.snapshot(app.page, snap);
      assert.deepEqual(await hero(app.page), want, JSON.stringify(snap));
    }
    await h.close(app);
  }
});

test("the buttons do what each state's label says", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const steps = [
    [{ state: "connecting" }, "Disconnect"],
    [{ state: "reconnecting", error: "connection lost" }, "Disconnect"],
    [connected(), "Disconnect"],
    [{ state: "error", error: "reconnect failed — traffic blocked (kill switch)", blocking: true }, "Disconnect"],
  ];
  for (const [snap, call] of steps) {
    await h.snapshot(page, snap);
    await h.clearCalls(page);
    await page.click("#main-btn");
    assert.deepEqual(await h.callNames(page), [call], JSON.stringify(snap));
  }
  await h.snapshot(page, { state: "error", error: "reconnect failed — traffic blocked (kill switch)", blocking: true });
  await h.clearCalls(page);
  await page.click("#second-btn");
  assert.deepEqual(await h.calls(page, "Retry"), [["", ""]]);
  assert.deepEqual(await h.callNames(page), ["Retry"], "Retry keeps the block while it dials");

  await h.setAnswer(page, "Retry", false);
  await h.clearCalls(page);
  await page.click("#second-btn");
  await h.waitForCall(page, "Connect");
  assert.deepEqual(await h.callNames(page), ["Retry", "PickBest", "SetConnLabel", "Connect"], "a refused Retry connects afresh");

  await h.snapshot(page, { state: "disconnected" });
  await h.clearCalls(page);
  await page.click("#power-btn");
  await h.waitForCall(page, "Connect");
  assert.deepEqual(await h.calls(page, "Connect"), [[AMS, "ann", h.PASSWORD, "account", "tcp"]]);
  await h.close(app);
});

test("the tray's action does what the main button says: disconnect while connecting, reconnecting, connected or blocked", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const cases = [
    [{ state: "connecting" }, "Connect"],
    [{ state: "reconnecting", error: "connection lost" }, "Connect"],
    [{ state: "reconnecting", error: "switching server" }, "Connect"],
    [connected(), "Disconnect"],
    [{ state: "error", error: "x — traffic blocked (kill switch)", blocking: true }, "Disconnect"],
  ];
  for (const [snap, mainAfter] of cases) {
    await h.snapshot(page, snap);
    await h.clearCalls(page);
    await h.emit(page, "tray:toggle");
    await h.waitForCall(page, "Disconnect");
    assert.deepEqual(await h.callNames(page), ["Disconnect"], JSON.stringify(snap));
    if (snap.state !== "connected" && !snap.blocking) {
      assert.equal(await h.visibleText(page, "#main-btn"), mainAfter, "a cancel shows the connect button at once");
    }
  }
  await h.snapshot(page, { state: "disconnected" });
  await h.clearCalls(page);
  await h.emit(page, "tray:toggle");
  await h.waitForCall(page, "Connect");
  await h.close(app);
});

test("the kill switch holding after a refused login leaves one way out and one way back on screen", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await h.snapshot(page, { state: "error", error: "login denied — traffic blocked (kill switch)", reason: "login_rejected", blocking: true });
  await page.locator("#relogin").waitFor();
  const labels = await page.locator("#page-home button:visible").allTextContents();
  assert.equal(labels.filter((l) => l.trim() === "Disconnect").length, 1, JSON.stringify(labels));
  assert.equal(labels.filter((l) => l.trim() === "Reconnect").length, 1, JSON.stringify(labels));
  await h.clearCalls(page);
  await page.getByRole("button", { name: "Disconnect", exact: true }).click();
  assert.deepEqual(await h.callNames(page), ["Disconnect"]);
  await h.close(app);
});

test("the last session's numbers go when it ends", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const tiles = async () => Promise.all(["#t-time", "#t-down", "#t-down-sub", "#t-up", "#t-up-sub", "#t-speed"].map((s) => h.visibleText(page, s)));
  const fresh = await tiles();
  assert.deepEqual(fresh, ["00:00:00", "0MB", "— Mbps", "0MB", "— Mbps", "0Mbps"]);
  for (const end of [{ state: "disconnected" }, { state: "error", error: "connection lost" }]) {
    await h.snapshot(page, connected({ sessionSecs: 3725, rxBytes: 5e8, txBytes: 4e7, rxRate: 250000, txRate: 30000 }));
    assert.notDeepEqual(await tiles(), fresh);
    await h.snapshot(page, end);
    assert.deepEqual(await tiles(), fresh, JSON.stringify(end));
  }
  await h.close(app);
});

test("a connect or disconnect the application refuses is said in its words, and the connect button comes back", async () => {
  const refusal = "the VPN is in use by another user of this computer";
  const app = await h.openSignedIn(browser, { answers: { Connect: { $fail: refusal } } });
  const { page } = app;
  await page.click("#main-btn");
  await page.locator("#banner").waitFor();
  assert.equal(await h.visibleText(page, "#banner-text"), refusal);
  assert.equal(await h.visibleText(page, "#eyebrow"), "Not connected");
  assert.equal(await h.visibleText(page, "#main-btn"), "Try again");
  assert.equal(await page.evaluate(() => state.connecting), false);
  await h.clearCalls(page);
  await h.setAnswer(page, "Connect", null);
  await page.click("#main-btn");
  await h.waitForCall(page, "Connect");
  assert.equal(await h.visibleText(page, "#main-btn"), "Cancel", "an accepted connect waits for the engine");

  await h.snapshot(page, connected());
  await h.setAnswer(page, "Disconnect", { $fail: refusal });
  await page.click("#main-btn");
  await page.waitForFunction((w) => document.querySelector("#toast").textContent === w, refusal);
  assert.equal(await page.locator("#toast").evaluate((n) => n.classList.contains("err")), true);
  await h.close(app);
});

test("the re-login form goes when the session ends, and Connect comes back", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  for (const blocking of [false, true]) {
    await h.snapshot(page, { state: "error", error: "login denied", reason: "login_rejected", blocking });
    await page.locator("#relogin").waitFor();
    await h.snapshot(page, { state: "disconnected" });
    assert.equal(await page.locator("#relogin").isVisible(), false);
    assert.equal(await page.locator("#main-btn").isVisible(), true);
    assert.equal(await h.visibleText(page, "#main-btn"), "Connect");
  }
  await h.close(app);
});

test("a switch that fails leaves the selection on the location the connection uses", async () => {
  for (const refusal of ["gateway refused", { $fail: "the VPN is in use by another user of this computer" }]) {
    const app = await h.openSignedIn(browser, { storage: { hw_server: "lyon" }, answers: { SwitchServer: refusal } });
    const { page } = app;
    await h.snapshot(page, connected({ endpoint: "lyon.gw.corvane.net" }));
    await page.click("#picker");
    await page.locator('#picker-rows .loc-row[data-code="oslo"]').click();
    await page.waitForFunction(() => document.querySelector("#toast").textContent.startsWith("Couldn't switch to Sandefjord: "));
    assert.equal(await h.visibleText(page, "#picker-title"), "Lyon", JSON.stringify(refusal));
    assert.equal((await h.storageDump(page)).hw_server, "lyon");
    assert.equal(await h.visibleText(page, "#ep-loc"), "Lyon · FR");
    await page.click("#picker");
    assert.equal(await page.getAttribute('#picker-rows .loc-row[data-code="lyon"]', "aria-selected"), "true");
    await h.snapshot(page, { state: "reconnecting", error: "connection lost" });
    await h.snapshot(page, connected({ endpoint: "lyon.gw.corvane.net" }));
    assert.equal(await h.visibleText(page, "#ep-loc"), "Lyon · FR", "the failed place is not the active one");
    await h.close(app);
  }
});

test("engine errors are shown in friendly words", async () => {
  const needAdmin = "Administrator rights are required to create the VPN adapter. Close the app and run it as administrator.";
  const cases = [
    ["gateway key mismatch", "This app version is no longer accepted by the server. Please install the latest Hushway."],
    ["Please UPDATE THE APP", "This app version is no longer accepted by the server. Please install the latest Hushway."],
    ["device limit reached", "Your account is already connected on the maximum number of devices. Disconnect another device and try again."],
    ["connection lost — traffic blocked (kill switch)", "The connection dropped, so the kill switch is blocking all traffic to keep you safe. Reconnect, or disconnect to restore normal internet."],
    ["service is not running", "The Hushway service isn't responding. It restarts by itself — try again in a moment, or reinstall Hushway if this keeps happening."],
    ["no answer from the Hushway service", "The Hushway service isn't responding. It restarts by itself — try again in a moment, or reinstall Hushway if this keeps happening."],
    ["create adapter: Access is denied.", needAdmin],
    ["operation not permitted", needAdmin],
    ["too many attempts", "Too many attempts in a short time. Please wait a minute and try again."],
    ["gateway rate-limit hit", "Too many attempts in a short time. Please wait a minute and try again."],
    ["ratelimit", "Too many attempts in a short time. Please wait a minute and try again."],
    ["rate is over the limit", "rate is over the limit"],
    ["at capacity", "The service is busy right now. Please try again in a moment."],
    ["gateway unavailable", "The service is busy right now. Please try again in a moment."],
    ["can't reach gateway", "Couldn't reach the server. Check your internet connection and try again."],
    ["cant reach gateway", "Couldn't reach the server. Check your internet connection and try again."],
    ["dial tcp 192.0.2.1:443: i/o timeout", "Couldn't reach the server. Check your internet connection and try again."],
    ["no route to host", "Couldn't reach the server. Check your internet connection and try again."],
    ["login failed", "Sign-in failed — please check your username and password."],
    ["Invalid password", "Sign-in failed — please check your username and password."],
    ["open /dev/net/tun: no such file", "Couldn't set up the VPN adapter. Make sure wintun.dll is next to the app and it's run as administrator."],
    ["wintun load failed", "Couldn't set up the VPN adapter. Make sure wintun.dll is next to the app and it's run as administrator."],
    ["something odd", "something odd"],
    ["", "Connection error"],
  ];
  const app = await h.openSignedIn(browser);
  for (const [error, shown] of cases) {
    await h.snapshot(app.page, { state: "error", error });
    assert.equal(await h.visibleText(app.page, "#banner-text"), shown, error);
  }
  await h.close(app);

  const unelevated = await h.openSignedIn(browser, { answers: { BackendMode: "local-unelevated" } });
  await h.waitForCall(unelevated.page, "BackendMode");
  await h.snapshot(unelevated.page, { state: "error", error: "Access is denied" });
  assert.equal(await h.visibleText(unelevated.page, "#banner-text"), "The Hushway service isn't installed or running. Reinstall Hushway to fix it.");
  await h.close(unelevated);
});

test("login errors bring the re-login form; a dead service and other errors do not", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const cases = [
    [{ state: "error", error: "login denied", reason: "login_rejected" }, "The server refused your login.", true],
    [{ state: "error", error: "login denied — traffic blocked (kill switch)", reason: "login_rejected", blocking: true },
      "The server refused your login. The kill switch is blocking the internet — disconnect to restore it.", true],
    [{ state: "error", error: "service connection lost", reason: "service_down" }, "The Hushway service stopped — reconnecting to it…", false],
    [{ state: "error", error: "Unauthorized" }, "Sign-in failed — please check your username and password.", true],
    [{ state: "error", error: "no route to host" }, "Couldn't reach the server. Check your internet connection and try again.", false],
  ];
  for (const [snap, notice, relogin] of cases) {
    await h.snapshot(page, snap);
    assert.equal(await h.visibleText(page, "#banner-text"), notice);
    assert.equal(await page.locator("#relogin").isVisible(), relogin, JSON.stringify(snap));
    // While the kill switch holds, the main button stays: it is the way out (Disconnect).
    assert.equal(await page.locator("#main-btn").isVisible(), !relogin || snap.blocking === true, "the main button hides behind the form");
    if (snap.reason === "service_down") assert.equal(await h.visibleText(page, "#main-btn"), "Try again");
  }
  await h.snapshot(page, { state: "connecting" });
  assert.equal(await page.locator("#relogin").isVisible(), false);
  assert.equal(await page.locator("#banner").isVisible(), false);
  await h.close(app);
});

test("the re-login form keeps the new details in the secure store and retries the blocked session", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await h.snapshot(page, { state: "error", error: "login denied — traffic blocked (kill switch)", reason: "login_rejected", blocking: true });
  assert.equal(await page.inputValue("#relogin-user"), "ann");
  assert.equal(await page.evaluate(() => document.activeElement.id), "relogin-pass");
  await h.clearCalls(page);
  await page.fill("#relogin-user", "ann2");
  await page.click("#relogin button[type=submit]");
  assert.deepEqual(await h.callNames(page), [], "nothing happens without a password");
  await page.fill("#relogin-pass", "n3w-secret");
  await page.click("#relogin button[type=submit]");
  await h.waitForCall(page, "Retry");
  assert.deepEqual(await h.calls(page, "SaveSecret"), [["pass", "n3w-secret"]]);
  assert.deepEqual(await h.calls(page, "Retry"), [["ann2", "n3w-secret"]]);
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_account), { tier: "account", user: "ann2" });
  await h.assertNoSecrets(page, ["n3w-secret", h.PASSWORD, h.TOKEN], "re-login");
  assert.equal(await h.visibleText(page, "#rail-name"), "ann2");
  assert.equal(await page.locator("#relogin").isVisible(), false);
  await h.close(app);
});

test("picker: latency, search, favourites, recents, the automatic choice and a server switch", async () => {
  const app = await h.openSignedIn(browser, { clock: true, answers: { ProbeServers: { [AMS]: 42, "lyon.gw.corvane.net": -1, "mtl.gw.corvane.net": 300 } } });
  const { page } = app;
  assert.equal(await h.visibleText(page, "#picker-title"), "Automatic");
  assert.equal(await h.visibleText(page, "#picker-sub"), "Best available location");
  await page.click("#picker");
  assert.deepEqual(await h.waitForCall(page, "ProbeServers"), [[HOSTS]]);
  const tag = (code) => page.locator(`#picker-rows .loc-row[data-code="${code}"] .lat`);
  await page.waitForFunction(() => document.querySelector('#picker-rows .loc-row[data-code="ams"] .lat'));
  assert.equal(await tag("ams").textContent(), "42 ms");
  assert.equal(await tag("lyon").textContent(), "offline");
  assert.equal(await tag("mtl").textContent(), "300 ms");
  assert.equal(await tag("mtl").evaluate((n) => n.classList.contains("slow")), true);
  assert.equal(await tag("tyo").count(), 0, "no tag without an answer");

  await page.fill("#picker-search", "fr");
  assert.deepEqual(await page.locator("#picker-rows .loc-row .city").allTextContents(), ["Automatic", "Lyon", "Roubaix"]);
  await page.fill("#picker-search", "TOK");
  assert.deepEqual(await page.locator("#picker-rows .loc-row .city").allTextContents(), ["Automatic", "Tokyo"]);
  await page.fill("#picker-search", "");

  for (const code of ["tyo", "svq"]) await page.click(`#picker-rows [data-star="${code}"]`);
  assert.equal(await page.locator("#picker-list").isVisible(), true, "a star does not select or close");
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_favs), ["tyo", "svq"]);
  const titles = await page.locator("#picker-rows .group-title").allTextContents();
  assert.deepEqual(titles, ["Favorites", "All locations"]);
  assert.deepEqual((await page.locator("#picker-rows .loc-row .city").allTextContents()).slice(0, 3), ["Automatic", "Tokyo", "Sevilla"]);
  const star = page.locator('#picker-rows [data-star="tyo"]').first();
  assert.equal(await star.getAttribute("aria-label"), "Remove from favorites");
  assert.equal(await page.getAttribute('#picker-rows [data-star="ams"]', "title"), "Add to favorites");

  await page.locator('#picker-rows .loc-row[data-code="tyo"] .city').first().click();
  assert.equal(await page.locator("#picker-list").isVisible(), false);
  assert.equal((await h.storageDump(page)).hw_server, "tyo");
  assert.equal(await h.visibleText(page, "#picker-title"), "Tokyo");
  assert.equal(await h.visibleText(page, "#picker-sub"), "JP · Selected location");
  await h.clearCalls(page);
  await page.click("#main-btn");
  await h.waitForCall(page, "Connect");
  assert.deepEqual(await h.callNames(page), ["SetConnLabel", "Connect"], "a chosen location needs no PickBest");
  assert.deepEqual(await h.calls(page, "SetConnLabel"), [["Tokyo, JP"]]);
  assert.deepEqual(await h.calls(page, "Connect"), [["tyo.gw.corvane.net", "ann", h.PASSWORD, "account", "tcp"]]);

  // Connected: recents follow the endpoint, switching moves the session, no probes through the tunnel.
  await h.snapshot(page, connected({ endpoint: "TYO.GW.CORVANE.NET:443" }));
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_recent), ["tyo"]);
  await h.snapshot(page, connected({ endpoint: "mtl.gw.corvane.net" }));
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_recent), ["mtl", "tyo"]);
  await page.clock.fastForward(31000);
  await h.clearCalls(page);
  await page.click("#picker");
  assert.deepEqual(await page.locator("#picker-rows .group-title").allTextContents(), ["Favorites", "Recent", "All locations"]);
  await page.locator('#picker-rows .loc-row[data-code="lyon"]').first().click();
  await h.waitForCall(page, "SwitchServer");
  assert.deepEqual(await h.callNames(page), ["SwitchServer"], "no probe while connected");
  assert.deepEqual(await h.calls(page, "SwitchServer"), [["lyon.gw.corvane.net", "Lyon, FR"]]);
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Switching to Lyon…");
  await h.snapshot(page, { state: "reconnecting", error: "switching server" });
  assert.equal(await h.visibleText(page, "#hero-title"), "Moving to Lyon");

  await h.snapshot(page, connected());
  await h.setAnswer(page, "SwitchServer", "gateway refused");
  await page.click("#picker");
  await page.locator('#picker-rows .loc-row[data-code="oslo"]').first().click();
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Couldn't switch to Sandefjord: gateway refused");
  assert.equal(await page.locator("#toast").evaluate((n) => n.classList.contains("err")), true);

  await h.clearCalls(page);
  await page.click("#picker");
  await page.locator('#picker-rows .loc-row[data-code="auto"]').click();
  assert.equal(await h.visibleText(page, "#toast"), "Automatic will be used the next time you connect");
  assert.deepEqual(await h.callNames(page), []);
  await h.close(app);
});

test("automatic choice: PickBest's answer, or the first host when it says nothing or fails", async () => {
  const cases = [
    ["sg.gw.corvane.net", "sg.gw.corvane.net", "Singapore, SG (Auto)", "Automatic · Singapore"],
    ["", AMS, "Amsterdam, NL (Auto)", "Automatic"],
    [{ $fail: "boom" }, AMS, "Amsterdam, NL (Auto)", "Automatic"],
    ["other.example.net", "other.example.net", "Automatic", "Automatic"],
  ];
  for (const [answer, host, label, locLine] of cases) {
    const app = await h.openSignedIn(browser, { answers: { PickBest: answer } });
    const { page } = app;
    await page.click("#main-btn");
    await h.waitForCall(page, "Connect");
    assert.deepEqual(await h.calls(page, "PickBest"), [[HOSTS]]);
    assert.deepEqual(await h.calls(page, "SetConnLabel"), [[label]]);
    assert.equal((await h.calls(page, "Connect"))[0][0], host);
    await h.snapshot(page, connected({ endpoint: host }));
    const line = await h.visibleText(page, "#ep-loc");
    const server = host === "other.example.net" ? locLine : label.replace(", ", " · ").replace(" (Auto)", "");
    assert.equal(line, server + "AUTO", JSON.stringify(answer));
    await h.close(app);
  }
});

test("a cancel before PickBest answers starts no connection", async () => {
  const app = await h.openSignedIn(browser, { answers: { PickBest: { $hold: true } } });
  const { page } = app;
  await page.click("#main-btn");
  await h.waitForCall(page, "PickBest");
  assert.equal(await h.visibleText(page, "#main-btn"), "Cancel");
  await page.click("#main-btn");
  assert.deepEqual(await h.calls(page, "Disconnect"), [[]]);
  assert.equal(await h.visibleText(page, "#main-btn"), "Connect");
  await h.release(page, "PickBest", "sg.gw.corvane.net");
  await page.waitForTimeout(100);
  assert.deepEqual(await h.calls(page, "SetConnLabel"), []);
  assert.deepEqual(await h.calls(page, "Connect"), []);
  await h.close(app);
});

test("the connection line, endpoint and tiles follow the connected snapshots", async () => {
  const tcp = await h.openSignedIn(browser);
  await h.snapshot(tcp.page, connected());
  assert.equal(await h.visibleText(tcp.page, "#ep-proto"), "TCP", "asked for TCP: shown at once");
  await h.close(tcp);

  const app = await h.openSignedIn(browser, { clock: true, storage: { hw_settings: { proto: "auto" } } });
  const { page } = app;
  await h.snapshot(page, connected());
  assert.equal(await h.visibleText(page, "#ep-proto"), "Securing…");
  await page.clock.fastForward(2500);
  await h.snapshot(page, connected());
  assert.equal(await h.visibleText(page, "#ep-proto"), "Securing…");
  await page.clock.fastForward(1100);
  await h.snapshot(page, connected());
  assert.equal(await h.visibleText(page, "#ep-proto"), "TCP (UDP unavailable, retrying)");
  await h.snapshot(page, connected({ protocol: "UDP" }));
  assert.equal(await h.visibleText(page, "#ep-proto"), "UDP");
  assert.equal(await h.visibleText(page, "#ep-ip"), "203.0.113.5");
  assert.equal(await h.visibleText(page, "#ep-loc"), "Amsterdam · NLAUTO");

  const tiles = [
    [{ sessionSecs: 3725, rxBytes: 1048575, txBytes: 1048576, rxRate: 125000, txRate: 0 },
      { time: "01:02:05", down: "1024KB", up: "1.0MB", downSub: "1.0 Mbps", upSub: "0.0 Mbps", speed: "1.0Mbps", graph: "↓ 1.0  ↑ 0.0 Mbps" }],
    [{ sessionSecs: 360000, rxBytes: 1073741824, txBytes: 1023, rxRate: 1250000, txRate: 62500 },
      { time: "100:00:00", down: "1.00GB", up: "1KB", downSub: "10.0 Mbps", upSub: "0.5 Mbps", speed: "10.0Mbps", graph: "↓ 10.0  ↑ 0.5 Mbps" }],
  ];
  for (const [snap, want] of tiles) {
    await h.snapshot(page, connected(snap));
    const got = {
      time: await h.visibleText(page, "#t-time"), down: await h.visibleText(page, "#t-down"), up: await h.visibleText(page, "#t-up"),
      downSub: await h.visibleText(page, "#t-down-sub"), upSub: await h.visibleText(page, "#t-up-sub"),
      speed: await h.visibleText(page, "#t-speed"), graph: await h.visibleText(page, "#graph-home-label"),
    };
    assert.deepEqual(got, want);
  }
  await h.snapshot(page, { state: "disconnected" });
  assert.equal(await page.locator("#endpoint").isVisible(), false);
  assert.equal(await h.visibleText(page, "#graph-home-label"), "idle");
  await h.close(app);
});

test("chips: firewall, leak protection, kill switch and ad blocking come from the snapshot and settings", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const chip = async (id) => ({
    shown: await page.locator(id).isVisible(), text: (await page.textContent(id)).trim(),
    on: await page.locator(id).evaluate((n) => n.classList.contains("on")), title: await page.getAttribute(id, "title"),
  });
  assert.deepEqual(await chip("#chip-kill"), { shown: true, text: "Kill switch on", on: true, title: null });
  assert.equal((await chip("#chip-ipv6")).on, false, "not claimed before any session");

  await h.snapshot(page, connected({ firewall: "full", adBlock: "on" }));
  assert.deepEqual(await chip("#chip-fw"), { shown: true, text: "Leak firewall on", on: true,
    title: "The Windows firewall keeps all traffic inside the tunnel, DNS included." });
  assert.equal((await chip("#chip-ipv6")).on, true);
  assert.equal((await chip("#chip-dns")).on, true);
  assert.equal((await chip("#chip-ads")).shown, true);

  await h.snapshot(page, connected({ firewall: "basic", adBlock: "" }));
  assert.deepEqual(await chip("#chip-fw"), { shown: true, text: "Basic protection", on: false,
    title: "The Windows firewall couldn't be set up (is the Base Filtering Engine service running?). Traffic is still routed through the tunnel." });
  assert.equal((await chip("#chip-ipv6")).on, false, "a split-tunnel or route-only session blocks no IPv6");
  assert.equal((await chip("#chip-dns")).on, false);
  assert.equal((await chip("#chip-ads")).shown, false);

  await h.snapshot(page, { state: "disconnected" });
  assert.equal((await chip("#chip-fw")).shown, false);

  await page.click(".nav-btn[data-page=settings]");
  await page.click("[data-setting=killswitch]");
  assert.equal((await chip("#chip-kill")).text, "Kill switch off");
  assert.equal((await chip("#chip-kill")).on, false);
  await h.close(app);
});

test("the ad-blocking notice shows once per connection", async () => {
  const app = await h.openSignedIn(browser, { clock: true });
  const { page } = app;
  const toasts = [];
  await page.exposeFunction("noteToast", (t) => toasts.push(t));
  await page.evaluate(() => new MutationObserver(() => window.noteToast(document.querySelector("#toast").textContent))
    .observe(document.querySelector("#toast"), { childList: true, characterData: true, subtree: true }));
  for (let i = 0; i < 3; i++) await h.snapshot(page, connected({ adBlock: "unavailable" }));
  await h.snapshot(page, { state: "disconnected" });
  await h.snapshot(page, connected({ adBlock: "unavailable" }));
  await page.waitForTimeout(50);
  assert.deepEqual(toasts.filter((t) => t === "Ad blocking isn't offered on this location yet").length, 2);
  await h.close(app);
});

test("a local engine without rights tells the user where to get the service", async () => {
  const app = await h.openSignedIn(browser, { answers: { BackendMode: "local-unelevated" } });
  const { page } = app;
  await page.waitForSelector("#banner:not([hidden])");
  assert.equal(await h.visibleText(page, "#banner-text"),
    "The Hushway service isn't installed or isn't running, so this window can't create the VPN connection. Reinstall Hushway to fix it.");
  await page.getByRole("link", { name: "Download Hushway" }).click();
  assert.deepEqual(await h.calls(page, "runtime.openURL"), [["https://www.corvane.com/download"]]);
  await h.close(app);
});

test("the timed location change moves among favourites, or all locations with fewer than two", async () => {
  const cases = [
    [["ams", "lyon"], ["lyon.gw.corvane.net"]],
    [["lyon"], HOSTS.split(",").filter((x) => x !== AMS)],
  ];
  for (const [favs, allowed] of cases) {
    const app = await h.openSignedIn(browser, { clock: true, storage: { hw_settings: { shuffleMin: 30 }, hw_favs: favs } });
    const { page } = app;
    await h.snapshot(page, connected());
    await page.clock.fastForward(29 * 60000);
    await h.snapshot(page, connected());
    assert.deepEqual(await h.calls(page, "SwitchServer"), [], "not due yet");
    await page.clock.fastForward(2 * 60000);
    await h.snapshot(page, connected());
    const switched = await h.waitForCall(page, "SwitchServer");
    assert.equal(switched.length, 1);
    assert.ok(allowed.includes(switched[0][0]), switched[0][0]);
    assert.equal((await h.storageDump(page)).hw_server, undefined, "the selected location stays");
    await h.snapshot(page, connected());
    assert.equal((await h.calls(page, "SwitchServer")).length, 1, "the next change is 30 minutes on");
    await h.close(app);
  }
});

test("text from outside the page is shown as text and runs nothing", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">Evil<script>window.__pwned=2</script>';
  const app = await h.openSignedIn(browser, {
    answers: {
      FetchServers: [{ code: "evil", city: evil, country: "<b>XX</b>", host: "evil.example.net", port: 443 }],
      AccountInfo: { found: true, active: false, status: evil, period_end: "<i>soon</i>" },
    },
    storage: { hw_account: { tier: "account", user: evil } },
  });
  const { page } = app;
  await page.waitForFunction(() => document.querySelector("#picker") && JSON.parse(localStorage.getItem("hw_servers") || "[]").length === 1);
  await page.click("#picker");
  await page.click('#picker-rows .loc-row[data-code="evil"]');
  assert.equal(await h.visibleText(page, "#picker-title"), evil);
  await h.snapshot(page, { state: "error", error: evil });
  await h.snapshot(page, connected({ endpoint: "evil.example.net", serverIp: evil }));
  await h.setAnswer(page, "SwitchServer", evil);
  await page.click(".nav-btn[data-page=account]");
  await page.waitForFunction(() => document.querySelector("#acc-status").textContent.startsWith("Your plan is"));
  assert.equal(await h.visibleText(page, "#acc-name"), evil);
  assert.equal(await h.visibleText(page, "#acc-status"), "Your plan is " + evil + " (ended <i>soon</i>).");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const parsed = await page.evaluate(() => [...document.querySelectorAll("img, main script, main i, main b")]
    .filter((n) => !["I", "B"].includes(n.tagName) || ["XX", "soon"].includes(n.textContent)).length);
  assert.equal(parsed, 0, "no element was made from outside text");
  await h.close(app);
});

test("screenshots: home connected and in error, in both layouts", async () => {
  for (const [layout, viewport] of [["two-column", h.WIDE], ["single-column", h.NARROW]]) {
    const app = await h.openSignedIn(browser, { viewport, storage: { hw_layout: layout === "single-column" ? "single" : "auto" } });
    const { page } = app;
    for (let i = 0; i < 30; i++) {
      await h.snapshot(page, connected({ sessionSecs: 600 + i, rxBytes: 3e8 + i * 4e5, txBytes: 4e7 + i * 5e4,
        rxRate: 200000 + 150000 * Math.sin(i / 4) ** 2, txRate: 30000 + 20000 * Math.cos(i / 5) ** 2 }));
    }
    await h.screenshot(app, browser, `home-connected-${layout}`);
    await h.snapshot(page, { state: "error", error: "connection lost — traffic blocked (kill switch)", blocking: true });
    await h.screenshot(app, browser, `home-error-${layout}`);
    await h.close(app);
  }
});
