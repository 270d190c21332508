// The Settings page: every control reaches the application and survives a reload, stored
// settings' edge cases, launch at sign-in, the support bundle, restoring defaults and the Wi-Fi
// auto-connect with its trusted networks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const PUSH = ["SetCloseAction", "SetDNS", "SetDebugLogging", "SetAllowLAN", "SetBlockAds", "SetPolicy"];

async function openSettings(opts = {}) {
  const app = await h.openSignedIn(browser, opts);
  await h.goTo(app.page, "settings");
  return app;
}

async function lastPush(page) {
  const pushed = {};
  for (const name of PUSH) pushed[name] = (await h.calls(page, name)).at(-1);
  return pushed;
}

const DEFAULT_PUSH = {
  SetCloseAction: ["exit"], SetDNS: [""], SetDebugLogging: [false], SetAllowLAN: [true], SetBlockAds: [false], SetPolicy: [true, 300, true],
};

test("each control is stored, pushed in full and kept across a reload", async () => {
  // One after another on one page: each row's calls are what all changes so far add up to.
  const cases = [
    ["[data-setting=killswitch]", "killswitch", false, { SetPolicy: [true, 300, false] }],
    ["[data-setting=allowLan]", "allowLan", false, { SetAllowLAN: [false] }],
    ["[data-setting=adblock]", "adblock", true, { SetBlockAds: [true] }],
    ["[data-setting=reconnect]", "reconnect", false, { SetPolicy: [false, 300, false] }],
    ["[data-setting=reconnectMin] [data-value='10']", "reconnectMin", 10, { SetPolicy: [false, 600, false] }],
    ["[data-setting=reconnectMin] [data-value='2']", "reconnectMin", 2, { SetPolicy: [false, 120, false] }],
    ["[data-setting=close] [data-value=tray]", "close", "tray", { SetCloseAction: ["tray"] }],
    ["[data-setting=dns] [data-value=cloudflare]", "dns", "cloudflare", { SetDNS: ["1.1.1.1,1.0.0.1"] }],
    ["[data-setting=dns] [data-value=google]", "dns", "google", { SetDNS: ["8.8.8.8,8.8.4.4"] }],
    ["[data-setting=dns] [data-value=quad9]", "dns", "quad9", { SetDNS: ["9.9.9.9,149.112.112.112"] }],
    ["[data-setting=debug]", "debug", true, { SetDebugLogging: [true] }],
    ["[data-setting=autoconnect]", "autoconnect", true, {}],
    ["[data-setting=shuffleMin] [data-value='180']", "shuffleMin", 180, {}],
    ["[data-setting=wifiMode] [data-value=untrusted]", "wifiMode", "untrusted", {}],
    ["[data-setting=proto] [data-value=auto]", "proto", "auto", {}],
  ];
  const app = await openSettings();
  const { page } = app;
  const wanted = { ...DEFAULT_PUSH };
  const stored = {};
  for (const [selector, key, value, pushed] of cases) {
    await h.clearCalls(page);
    await page.click(selector);
    await h.waitForCall(page, "SetPolicy");
    Object.assign(wanted, pushed);
    stored[key] = value;
    assert.deepEqual((await h.callNames(page)).filter((n) => PUSH.includes(n)), PUSH, "every value goes out, in order");
    assert.deepEqual(await lastPush(page), wanted, selector);
    assert.equal(JSON.parse((await h.storageDump(page)).hw_settings)[key], value, selector);
  }

  await page.reload();
  await page.waitForSelector("#view-app:not([hidden])");
  await h.waitForCall(page, "SetPolicy");
  assert.deepEqual(await lastPush(page), wanted, "pushed again at start");
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_settings), { ...h.DEFAULT_SETTINGS, ...stored });
  for (const [selector, key, value] of cases) {
    if (stored[key] !== value) continue;
    const checked = await page.locator(selector).getAttribute("aria-checked");
    assert.equal(checked, String(typeof value === "boolean" ? value : true), "shown after the reload: " + selector);
  }
  await h.close(app);
});

test("the protocol choice travels with Connect", async () => {
  for (const [proto, sent] of [["tcp", "tcp"], ["auto", "auto"], ["udp", "udp"]]) {
    const app = await h.openSignedIn(browser, { storage: { hw_settings: { proto } } });
    const { page } = app;
    await page.click("#main-btn");
    assert.equal((await h.waitForCall(page, "Connect"))[0][4], sent);
    await page.click(".nav-btn[data-page=settings]");
    assert.equal(await page.getAttribute(`[data-setting=proto] [data-value=${proto === "tcp" ? "tcp" : "auto"}]`, "aria-checked"), "true");
    await h.close(app);
  }
});

test("stored settings lie over the defaults", async () => {
  const cases = [
    [{ dns: "google" }, { SetDNS: ["8.8.8.8,8.8.4.4"] }],
    [{ reconnectMin: 0 }, {}],
    [{ allowLan: false }, { SetAllowLAN: [false] }],
    [{ dns: "nonsense" }, {}],
    [{ killswitch: "no", reconnect: null, debug: 1 }, {}],
    [{ close: "tray", future: "kept" }, { SetCloseAction: ["tray"] }],
  ];
  for (const [stored, pushed] of cases) {
    const app = await h.openPage(browser, { storage: { hw_settings: stored } });
    await h.waitForCall(app.page, "SetPolicy");
    assert.deepEqual(await lastPush(app.page), { ...DEFAULT_PUSH, ...pushed }, JSON.stringify(stored));
    await h.close(app);
  }
  const app = await h.openSignedIn(browser, { storage: { hw_settings: { reconnectMin: 0, future: "kept" } } });
  await app.page.click(".nav-btn[data-page=settings]");
  assert.equal(await app.page.getAttribute("[data-setting=reconnectMin] [data-value='5']", "aria-checked"), "true");
  await app.page.click("[data-setting=debug]");
  assert.equal(JSON.parse((await h.storageDump(app.page)).hw_settings).future, "kept", "unknown keys are kept");
  await h.close(app);
});

test("the settings toasts say what changed", async () => {
  const app = await openSettings();
  const { page } = app;
  const cases = [
    ["[data-setting=adblock]", "Ad & tracker blocking will be used when you connect"],
    ["[data-setting=adblock]", "Ad & tracker blocking off"],
    ["[data-setting=dns] [data-value=google]", "DNS updated"],
    ["[data-setting=debug]", "Debug logging on"],
    ["[data-setting=debug]", "Debug logging off"],
  ];
  for (const [selector, words] of cases) {
    await page.click(selector);
    assert.equal(await h.visibleText(page, "#toast"), words);
  }
  await h.snapshot(page, { state: "connected", endpoint: "ams.gw.corvane.net" });
  await page.click("[data-setting=adblock]");
  assert.equal(await h.visibleText(page, "#toast"), "Ad & tracker blocking on");
  await page.click("[data-setting=dns] [data-value=quad9]");
  assert.equal(await h.visibleText(page, "#toast"), "DNS set — reconnect to apply");
  await h.close(app);
});

test("launch at sign-in reads the system, asks for the change and says when it did not take", async () => {
  const app = await openSettings({ answers: { LaunchAtStartup: true, SetLaunchAtStartup: { $hold: true } } });
  const { page } = app;
  const sw = page.locator("#startup-switch");
  assert.equal(await page.locator("#startup-row").isVisible(), true);
  assert.equal(await h.visibleText(page, "#startup-title"), "Launch at sign-in");
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  await sw.click();
  assert.deepEqual(await h.waitForCall(page, "SetLaunchAtStartup"), [[false]]);
  assert.equal(await sw.isDisabled(), true);
  await h.release(page, "SetLaunchAtStartup", false);
  await page.waitForFunction(() => !document.querySelector("#startup-switch").disabled);
  assert.equal(await sw.getAttribute("aria-checked"), "false");

  await h.setAnswer(page, "SetLaunchAtStartup", false);
  await sw.click();
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Couldn't change the startup setting");
  assert.equal(await sw.getAttribute("aria-checked"), "false", "shows what the system says");

  await h.setAnswer(page, "SetLaunchAtStartup", { $fail: "registry" });
  await sw.click();
  await page.waitForFunction(() => !document.querySelector("#startup-switch").disabled);
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  assert.equal(JSON.parse((await h.storageDump(page)).hw_settings).startup, undefined, "not a stored setting");
  await h.close(app);
});

test("the support bundle carries the settings summary and reports each outcome", async () => {
  const app = await openSettings({ storage: { hw_settings: { dns: "quad9", debug: true }, hw_server: "lyon" }, answers: { ExportSupportBundle: { $hold: true } } });
  const { page } = app;
  const btn = page.locator("#export-btn");
  await btn.click();
  const [[summary]] = await h.waitForCall(page, "ExportSupportBundle");
  assert.equal(summary, JSON.stringify({
    proto: "tcp", dns: "quad9", killswitch: true, reconnect: true, reconnectMin: 5, close: "exit", debug: true,
    tier: "account", serverCode: "lyon",
  }, null, 2));
  assert.equal(await btn.textContent(), "Saving…");
  assert.equal(await btn.isDisabled(), true);
  await h.release(page, "ExportSupportBundle", { ok: true, path: "/tmp/x.zip" });
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "Support bundle saved");
  assert.equal(await btn.textContent(), "Export…");
  assert.equal(await btn.isDisabled(), false);

  const outcomes = [
    [{ ok: false, error: "disk full" }, "Export failed: disk full", true],
    [{ $fail: "crashed" }, "Export failed", true],
    [{ ok: false }, "", false],
  ];
  for (const [answer, words, err] of outcomes) {
    await page.evaluate(() => { document.querySelector("#toast").textContent = ""; });
    await h.setAnswer(page, "ExportSupportBundle", answer);
    await btn.click();
    await page.waitForFunction(() => !document.querySelector("#export-btn").disabled);
    await page.waitForTimeout(50);
    assert.equal(await h.visibleText(page, "#toast"), words, JSON.stringify(answer));
    if (words) assert.equal(await page.locator("#toast").evaluate((n) => n.classList.contains("err")), err);
  }
  await h.close(app);

  const demo = await h.openPage(browser, { origin: h.ELSEWHERE, runtime: false });
  await demo.page.evaluate(() => exportBundle());
  assert.equal(await h.visibleText(demo.page, "#toast"), "Export needs the desktop app");
  await h.close(demo);
});

const step = (name, title, status, verdict, detail) => ({ step: name, title, status, verdict, detail, ms: 3 });
const CHECK_STEPS = [
  step("resolve", "Name resolution", "pass", "ok", "198.18.0.1"),
  step("tcp", "TCP connection", "pass", "ok", "198.18.0.1:443 took the connection"),
  step("tls", "TLS handshake", "fail", "hung", "the hello went out; no answer within 8 s <img src=x onerror=window.__owned=1>"),
  step("gateway", "Gateway answer", "skip", "skipped", "no TLS stream"),
  step("udp", "UDP port 443", "pass", "ok", "198.18.0.1:443 answered on UDP"),
];
const CHECK_REPORT = {
  server: "lyon.gw.corvane.net", failedStep: "tls", steps: CHECK_STEPS,
  summary: "lyon.gw.corvane.net takes the connection but never answers the secure handshake: a filter on this network holds connections that look like a VPN after their first message.",
};

test("the connection check shows each step as it is judged, then where the path breaks", async () => {
  const app = await openSettings({ storage: { hw_server: "lyon" }, answers: { CheckConnection: { $hold: true } } });
  const { page } = app;
  const btn = page.locator("#check-btn");
  assert.equal(await page.locator("#check-result").isHidden(), true, "nothing before a check");
  await btn.click();
  assert.deepEqual(await h.waitForCall(page, "CheckConnection"), [["lyon.gw.corvane.net"]], "the selected server, no password");
  assert.equal(await btn.textContent(), "Checking…");
  assert.equal(await h.visibleText(page, "#check-summary"), "Checking the path to Lyon…");

  // Steps arrive one by one while the check runs.
  for (const [i, s] of CHECK_STEPS.slice(0, 3).entries()) {
    await h.emit(page, "diagnose:step", s);
    await page.waitForFunction((n) => document.querySelectorAll("#check-steps li").length === n, i + 1);
  }
  const rows = () => page.locator("#check-steps li").evaluateAll((items) => items.map((li) => [li.className, li.textContent]));
  assert.deepEqual((await rows()).map(([c]) => c), ["pass", "pass", "fail"]);
  await h.screenshot(app, browser, "settings-check-running", { whole: true });

  await h.release(page, "CheckConnection", CHECK_REPORT);
  await page.waitForFunction(() => !document.querySelector("#check-btn").disabled);
  assert.equal(await btn.textContent(), "Check");
  assert.deepEqual(await rows(), [
    ["pass", "✓Name resolution198.18.0.1"],
    ["pass", "✓TCP connection198.18.0.1:443 took the connection"],
    ["fail", "✕TLS handshakehung: the hello went out; no answer within 8 s <img src=x onerror=window.__owned=1>"],
    ["skip", "–Gateway answerno TLS stream"],
    ["pass", "✓UDP port 443198.18.0.1:443 answered on UDP"],
  ]);
  assert.equal(await page.locator("#check-steps img").count(), 0, "outside text stays text");
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await h.visibleText(page, "#check-summary"), CHECK_REPORT.summary);
  assert.equal(await page.locator("#check-summary").evaluate((n) => n.classList.contains("fail")), true);
  assert.deepEqual(await h.layoutFaults(page), []);
  await h.screenshot(app, browser, "settings-check", { whole: true });

  // A step that comes after the check is over changes nothing; a new check starts clean.
  await h.emit(page, "diagnose:step", step("quic", "QUIC handshake", "pass", "ok", "late"));
  assert.equal(await page.locator("#check-steps li").count(), CHECK_STEPS.length);
  const clean = { server: "lyon.gw.corvane.net", failedStep: "", summary: "Every step passed.", steps: [CHECK_STEPS[0]] };
  await h.setAnswer(page, "CheckConnection", clean);
  await btn.click();
  await page.waitForFunction(() => document.querySelector("#check-summary").textContent === "Every step passed.");
  assert.equal(await page.locator("#check-steps li").count(), 1);
  assert.equal(await page.locator("#check-summary").evaluate((n) => n.classList.contains("fail")), false);

  await h.setAnswer(page, "CheckConnection", { $fail: "the application is busy" });
  await btn.click();
  await page.waitForFunction(() => document.querySelector("#check-summary").textContent.startsWith("The check could not run"));
  assert.equal(await h.visibleText(page, "#check-summary"), "The check could not run: the application is busy");
  await h.close(app);

  // With the automatic choice the application checks its own default gateway.
  const auto = await openSettings({ answers: { CheckConnection: CHECK_REPORT } });
  await auto.page.click("#check-btn");
  assert.deepEqual(await h.waitForCall(auto.page, "CheckConnection"), [[""]]);
  await h.close(auto);

  const demo = await h.openPage(browser, { origin: h.ELSEWHERE, runtime: false });
  await demo.page.evaluate(() => checkConnection());
  assert.equal(await h.visibleText(demo.page, "#toast"), "The check needs the desktop app");
  await h.close(demo);
});

test("restore defaults resets this screen only", async () => {
  const app = await openSettings({
    storage: {
      hw_settings: { proto: "auto", killswitch: false, allowLan: false, adblock: true, wifiMode: "untrusted", shuffleMin: 30,
        autoconnect: true, close: "tray", reconnect: false, reconnectMin: 10, dns: "google", debug: true },
      hw_trusted: ["Home"], hw_server: "tyo", hw_favs: ["ams"],
    },
    answers: { LaunchAtStartup: true },
  });
  const { page } = app;
  await h.clearCalls(page);
  await page.click("#restore-btn");
  await h.waitForCall(page, "SetPolicy");
  assert.equal(await h.visibleText(page, "#toast"), "Settings restored to defaults");
  assert.deepEqual(await lastPush(page), DEFAULT_PUSH);
  const stored = await h.storageDump(page);
  assert.deepEqual(JSON.parse(stored.hw_settings), h.DEFAULT_SETTINGS);
  assert.deepEqual(JSON.parse(stored.hw_trusted), ["Home"]);
  assert.equal(stored.hw_server, "tyo");
  assert.deepEqual(JSON.parse(stored.hw_favs), ["ams"]);
  assert.deepEqual(await h.calls(page, "SetLaunchAtStartup"), []);
  assert.equal(await page.getAttribute("#startup-switch", "aria-checked"), "true");
  assert.equal(await page.getAttribute("[data-setting=close] [data-value=exit]", "aria-checked"), "true");
  await h.close(app);
});

const WIFI = (ssid, secured, more = {}) => ({ connected: true, ssid, secured, ...more });

test("Wi-Fi auto-connect connects on untrusted networks only", async () => {
  const cases = [
    ["open", WIFI("Cafe", false), "Connecting — “Cafe” is an open network"],
    ["open", WIFI("Office", true), null],
    ["untrusted", WIFI("Office", true), "Connecting — “Office” is not a trusted network"],
    ["untrusted", WIFI("Home", true), null],
    ["untrusted", WIFI("Cafe", false), "Connecting — “Cafe” is an open network"],
    ["untrusted", { connected: false, secured: false, error: "unavailable" }, null],
    ["untrusted", { connected: true, secured: false, error: "location" }, null],
    ["off", WIFI("Cafe", false), null],
  ];
  for (const [wifiMode, wifi, words] of cases) {
    const app = await h.openSignedIn(browser, { storage: { hw_settings: { wifiMode }, hw_trusted: ["Home"] }, answers: { CurrentWiFi: wifi } });
    const { page } = app;
    if (wifiMode !== "off") await h.waitForCall(page, "CurrentWiFi");
    await page.waitForTimeout(100);
    const label = JSON.stringify([wifiMode, wifi]);
    if (words) {
      await h.waitForCall(page, "Connect");
      assert.equal(await h.visibleText(page, "#toast"), words, label);
    } else {
      assert.deepEqual(await h.calls(page, "PickBest"), [], label);
    }
    if (wifiMode === "off") assert.deepEqual(await h.calls(page, "CurrentWiFi"), [], "off polls nothing");
    await h.close(app);
  }
});

test("the Wi-Fi watch acts once per network, again after a change of network or mode", async () => {
  const app = await h.openSignedIn(browser, { clock: true, storage: { hw_settings: { wifiMode: "open" } }, answers: { CurrentWiFi: WIFI("Cafe", false) } });
  const { page } = app;
  const connects = async () => (await h.calls(page, "PickBest")).length;
  await h.waitForCall(page, "PickBest");
  await h.snapshot(page, { state: "connected", endpoint: "ams.gw.corvane.net" });
  await h.snapshot(page, { state: "disconnected" });
  await page.clock.runFor(10500);
  await h.waitForCall(page, "CurrentWiFi", 2);
  assert.equal(await connects(), 1, "the same network again does not reconnect");

  await h.setAnswer(page, "CurrentWiFi", WIFI("Airport", false));
  await page.clock.runFor(10000);
  await h.waitForCall(page, "PickBest", 2);
  assert.equal(await h.visibleText(page, "#toast"), "Connecting — “Airport” is an open network");
  await h.snapshot(page, { state: "disconnected" });

  await h.setAnswer(page, "CurrentWiFi", { connected: false, secured: false });
  await page.clock.runFor(10000);
  await h.setAnswer(page, "CurrentWiFi", WIFI("Airport", false));
  await page.clock.runFor(10000);
  await h.waitForCall(page, "PickBest", 3);
  assert.equal(await connects(), 3, "leaving Wi-Fi forgets the network");

  await h.snapshot(page, { state: "connected", endpoint: "ams.gw.corvane.net" });
  await page.clock.runFor(20000);
  assert.equal(await connects(), 3, "no connect while connected");
  await h.close(app);

  // Switching the mode on while on an open network connects at once.
  const later = await openSettings({ answers: { CurrentWiFi: WIFI("Cafe", false) } });
  assert.deepEqual(await h.calls(later.page, "CurrentWiFi"), []);
  await later.page.click("[data-setting=wifiMode] [data-value=open]");
  await h.waitForCall(later.page, "Connect");
  assert.equal(await h.visibleText(later.page, "#toast"), "Connecting — “Cafe” is an open network");
  await h.close(later);
});

test("trusted networks: shown without markup characters, added and removed", async () => {
  const name = '<b>"Cafe"</b> & co';
  const app = await openSettings({ storage: { hw_settings: { wifiMode: "untrusted" }, hw_trusted: ["Home"] }, answers: { CurrentWiFi: WIFI(name, true) } });
  const { page } = app;
  const trust = page.locator("#trust-btn");
  await trust.waitFor();
  assert.equal(await trust.textContent(), "Trust “" + name + "”");
  await trust.click();
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_trusted), ["Home", name]);
  assert.equal(await h.visibleText(page, "#toast"), "“" + name + "” is trusted — no auto-connect there");
  assert.equal(await trust.isVisible(), false, "already trusted");
  assert.deepEqual((await page.locator("#trusted-list .pill").allTextContents()).map((t) => t.replace("×", "")), ["Home", "bCafe/b  co"]);
  assert.equal(await page.locator("#trusted-list b").count(), 0);
  await page.locator("#trusted-list .pill").first().getByRole("button", { name: "Stop trusting" }).click();
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_trusted), [name]);

  await page.click("[data-setting=wifiMode] [data-value=open]");
  assert.equal(await page.locator("#trusted-list").isVisible(), false, "the list belongs to the untrusted mode");
  await h.close(app);
});

test("a withheld Wi-Fi name shows the location note with its settings button on Windows", async () => {
  const located = { connected: true, secured: false, error: "location" };
  const app = await openSettings({ storage: { hw_settings: { wifiMode: "open" } }, answers: { CurrentWiFi: located } });
  const { page } = app;
  await page.waitForSelector("#wifi-note:not([hidden])");
  assert.match(await h.visibleText(page, "#wifi-note-text"), /^Windows only shares the Wi-Fi name/);
  await page.getByRole("button", { name: "Open location settings" }).click();
  assert.deepEqual(await h.calls(page, "OpenLocationSettings"), [[]]);
  await page.click("[data-setting=wifiMode] [data-value=off]");
  assert.equal(await page.locator("#wifi-note").isVisible(), false);
  await h.close(app);

  const linux = await openSettings({ storage: { hw_settings: { wifiMode: "open" } }, answers: { CurrentWiFi: located, Platform: { os: "linux", tray: true } } });
  await h.waitForCall(linux.page, "CurrentWiFi");
  await linux.page.waitForTimeout(100);
  assert.equal(await linux.page.locator("#wifi-note").isVisible(), false, "Linux has no such note");
  await h.close(linux);
});

test("screenshots: settings in both layouts", async () => {
  for (const [layout, viewport] of [["two-column", h.WIDE], ["single-column", h.NARROW]]) {
    const app = await openSettings({
      viewport,
      storage: { hw_layout: layout === "single-column" ? "single" : "auto", hw_settings: { wifiMode: "untrusted" }, hw_trusted: ["Home"] },
      answers: { CurrentWiFi: WIFI("Cafe", true) },
    });
    await h.waitForCall(app.page, "CurrentWiFi");
    await h.screenshot(app, browser, `settings-${layout}`);
    await h.close(app);
  }
});
