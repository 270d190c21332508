// The page's frame: bridge and start-up, demo mode, wording, layouts, window size, exit dialog,
// external links, the toast and storage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const START_CALLS = [
  "BoundMethods", "AppVersion", "Platform", "Status", "LaunchAtStartup",
  "SetCloseAction", "SetDNS", "SetDebugLogging", "SetAllowLAN", "SetBlockAds", "SetPolicy",
];

test("start-up builds the method table, asks version and platform, listens and pushes the settings", async () => {
  const app = await h.openPage(browser);
  const { page } = app;
  await page.waitForSelector("#view-welcome:not([hidden])");
  await h.waitForCall(page, "SetPolicy");
  assert.deepEqual(await h.callNames(page), START_CALLS);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.appMethods)), h.ALL_METHODS);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.windowRuntime).sort()),
    ["getWindowSize", "onEvent", "setWindowSize", "unmaximiseWindow"]);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.__fake.listeners).sort()),
    ["app:confirm-exit", "diagnose:step", "engine:update", "tray:toggle"]);
  assert.deepEqual(await h.calls(page, "SetCloseAction"), [["exit"]]);
  assert.deepEqual(await h.calls(page, "SetDNS"), [[""]]);
  assert.deepEqual(await h.calls(page, "SetDebugLogging"), [[false]]);
  assert.deepEqual(await h.calls(page, "SetAllowLAN"), [[true]]);
  assert.deepEqual(await h.calls(page, "SetBlockAds"), [[false]]);
  assert.deepEqual(await h.calls(page, "SetPolicy"), [[true, 300, true]]);
  assert.equal(await page.textContent("#settings-version"), "Corvane Hushway 1.4.2");
  assert.equal(await page.locator(".preview-pill").count(), 0, "the sample-data pills go when live");
  await h.close(app);
});

test("the window shows a view at once whatever start-up call goes unanswered, and the rest carry on", async () => {
  const unanswered = [...START_CALLS.filter((n) => n !== "BoundMethods"), "LoadSecret"];
  for (const name of unanswered) {
    const app = await h.openSignedIn(browser, { clock: true, answers: { [name]: { $hold: true } }, storage: { hw_settings: { autoconnect: true } } });
    const { page } = app;
    // openSignedIn returned, so the app view showed without the clock moving: no wait came first.
    for (let i = 0; i < 8; i++) await page.clock.runFor(5000);
    const asked = new Set(await h.callNames(page));
    for (const other of START_CALLS) assert.ok(asked.has(other), `${name} unanswered: ${other} was still asked`);
    if (name === "LoadSecret") {
      await page.waitForSelector("#view-auth:not([hidden])");
      assert.equal(await page.inputValue("#signin-user"), "ann", "without the password the sign-in asks for it");
      assert.deepEqual(await h.calls(page, "Connect"), []);
    } else {
      const connect = await h.waitForCall(page, "Connect");
      assert.equal(connect[0][2], h.PASSWORD, `${name} unanswered: auto-connect still connects`);
      const pushes = await h.callNames(page);
      assert.ok(pushes.lastIndexOf("SetPolicy") < pushes.indexOf("Connect"), "the policy goes out before the connect");
    }
    await h.close(app);
  }

  const welcome = await h.openPage(browser, { clock: true, answers: { Platform: { $hold: true } } });
  await welcome.page.waitForSelector("#view-welcome:not([hidden])");
  for (let i = 0; i < 2; i++) await welcome.page.clock.runFor(5000);
  await h.waitForCall(welcome.page, "SetPolicy");
  await h.close(welcome);
});

test("only the methods the application lists exist", async () => {
  const methods = h.ALL_METHODS.filter((m) => !["SaveSecret", "LaunchAtStartup", "AppVersion"].includes(m));
  const app = await h.openPage(browser, { methods });
  const { page } = app;
  await h.waitForCall(page, "SetPolicy");
  assert.equal(await page.evaluate(() => typeof window.appMethods.SaveSecret), "undefined");
  assert.ok(!(await h.callNames(page)).includes("LaunchAtStartup"));
  assert.equal(await page.locator("#startup-row").isHidden(), true);
  assert.equal(await page.locator("#settings-version").isHidden(), true, "no version, no version line");
  await h.close(app);
});

test("a slow bridge is waited for; a missing one gives the demo after 5 seconds", async () => {
  const slow = await h.openPage(browser, { answers: { BoundMethods: { $hold: true } }, clock: true, wait: false });
  await h.waitForCall(slow.page, "BoundMethods");
  await slow.page.clock.fastForward(3000);
  assert.equal(await slow.page.locator(".view:not([hidden])").count(), 0, "nothing shows before the bridge");
  await h.release(slow.page, "BoundMethods", h.ALL_METHODS);
  await h.started(slow);
  await h.waitForCall(slow.page, "SetPolicy");
  assert.equal(await slow.page.locator(".preview-pill").count(), 0, "started live");
  await slow.page.clock.fastForward(1000);
  assert.equal((await h.calls(slow.page, "AppVersion")).length, 1, "started once");
  await h.close(slow);

  const none = await h.openPage(browser, { runtime: false, clock: true, wait: false });
  await none.page.clock.fastForward(3000);
  assert.equal(await none.page.locator(".view:not([hidden])").count(), 0);
  await none.page.clock.fastForward(2100);
  await none.page.waitForSelector("#view-welcome:not([hidden])");
  assert.equal(await none.page.locator(".preview-pill").count(), 2, "the demo keeps its sample-data pills");
  assert.ok(none.errors.some((e) => /bridge did not load/.test(e)));
  await h.close(none, { allowErrors: [/bridge/, /Failed to load resource/, /runtime\.js/] });
});

test("away from the shell the demo starts at once, signs in with anything and simulates a connection", async () => {
  const app = await h.openPage(browser, { origin: h.ELSEWHERE, runtime: false, clock: true });
  const { page } = app;
  await page.waitForSelector("#view-welcome:not([hidden])");
  assert.equal(await page.evaluate(() => typeof window.appMethods), "undefined");
  await page.click("#welcome-signin");
  await page.fill("#signin-user", "visitor");
  await page.fill("#signin-pass", "demo-secret-42");
  await page.click("#signin-btn");
  await page.waitForSelector("#view-app:not([hidden])");
  await h.assertNoSecrets(page, ["demo-secret-42"], "demo sign-in");
  await page.click("#main-btn");
  assert.equal(await h.visibleText(page, "#eyebrow"), "Connecting");
  await page.clock.fastForward(1300);
  assert.equal(await h.visibleText(page, "#hero-title"), "You're protected");
  assert.equal(await h.visibleText(page, "#ep-proto"), "TCP");
  const ip = (await h.visibleText(page, "#ep-ip")).match(/^185\.60\.(\d+)\.(\d+)$/);
  assert.ok(ip && +ip[1] >= 10 && +ip[1] <= 89 && +ip[2] >= 2 && +ip[2] <= 251, "sample public IP");
  await page.clock.runFor(3000);
  assert.equal(await h.visibleText(page, "#t-time"), "00:00:03", "traffic ticks every second");
  await page.click("#main-btn");
  assert.equal(await h.visibleText(page, "#hero-title"), "You're not protected");
  await h.close(app);
});

test("the policy admits the page's own inline script and style by their hashes and nothing else, nothing remote", async () => {
  const app = await h.openPage(browser);
  const { page } = app;
  const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content");
  const directives = Object.fromEntries(policy.split(";").map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(directives["default-src"], ["'none'"]);
  for (const [name, sources] of Object.entries(directives)) {
    for (const source of sources) assert.ok(["'self'", "'none'"].includes(source) || /^'sha256-[A-Za-z0-9+/]{43}='$/.test(source), `${name} allows ${source}`);
  }
  // Each block the page holds is admitted by the hash of exactly its text, and only those.
  const html = await page.evaluate(() => fetch("/").then((r) => r.text()));
  const hashes = (tag) => [...html.matchAll(new RegExp(`<${tag}[^>]*>([\\s\\S]*?)</${tag}>`, "g"))]
    .map((m) => `'sha256-${crypto.createHash("sha256").update(m[1]).digest("base64")}'`);
  assert.deepEqual(directives["script-src"], ["'self'", ...hashes("script")]);
  assert.deepEqual(directives["style-src"], hashes("style"));

  const refused = await page.evaluate(() => new Promise((resolve) => {
    const seen = new Set();
    const done = () => resolve([...seen].sort());
    setTimeout(done, 3000);
    document.addEventListener("securitypolicyviolation", (e) => {
      seen.add(e.effectiveDirective);
      if (seen.size === 4) done();
    });
    const script = document.createElement("script");
    script.textContent = "window.__ran = true";
    document.body.append(script);
    document.body.insertAdjacentHTML("beforeend", '<b style="color:red">x</b><img src="x" onerror="window.__ran = true">');
    fetch("https://example.org/beacon").catch(() => {});
  }));
  assert.deepEqual(refused, ["connect-src", "script-src-attr", "script-src-elem", "style-src-attr"].sort());
  assert.equal(await page.evaluate(() => window.__ran), undefined, "no injected code ran");
  await h.close(app, { allowErrors: [/Content Security Policy/, /Failed to fetch/, /Failed to load resource/] });
});

test("the wording table follows the platform's answer, or the browser's guess without one", async () => {
  const cases = [
    { ua: h.WINDOWS_UA, platform: { os: "linux", tray: true }, expect: "linux" },
    { ua: h.LINUX_UA, platform: { os: "windows", tray: true }, expect: "windows" },
    { ua: h.WINDOWS_UA, platform: null, expect: "windows" },
    { ua: h.LINUX_UA, platform: null, expect: "linux" },
  ];
  const words = {
    linux: { startup: "Launch at login", fw: "the nftables kill switch" },
    windows: { startup: "Launch at sign-in", fw: "the Windows firewall" },
  };
  for (const c of cases) {
    const app = await h.openPage(browser, { userAgent: c.ua, answers: { Platform: c.platform } });
    const { page } = app;
    await h.waitForCall(page, "SetPolicy");
    const want = words[c.expect];
    assert.equal(await page.textContent("#startup-title"), want.startup, JSON.stringify(c));
    assert.match(await page.textContent("#killswitch-desc"), new RegExp("While connected, " + want.fw + " keeps every app"));
    await h.snapshot(page, { state: "connected", firewall: "full", endpoint: "ams.gw.corvane.net" });
    const fwTitle = await page.getAttribute("#chip-fw", "title");
    assert.ok(fwTitle.startsWith(want.fw[0].toUpperCase() + want.fw.slice(1)), fwTitle);
    await h.close(app);
  }
});

test("without a tray the close choice is exit whatever is stored", async () => {
  const app = await h.openPage(browser, {
    answers: { Platform: { os: "windows", tray: false } },
    storage: { hw_settings: { close: "tray" } },
  });
  const { page } = app;
  await h.waitForCall(page, "SetPolicy");
  assert.deepEqual(await h.calls(page, "SetCloseAction"), [["exit"]]);
  assert.equal(await page.locator("#close-tray").isDisabled(), true);
  assert.equal(await page.getAttribute("#close-exit", "aria-checked"), "true");
  assert.equal(JSON.parse((await h.storageDump(page)).hw_settings).close, "tray", "the stored choice stays");
  await h.close(app);
});

async function columns(page, selector) {
  return page.evaluate((s) => getComputedStyle(document.querySelector(s)).gridTemplateColumns.split(" ").length, selector);
}

test("two columns when wide, one with the tab bar when narrow or chosen; the toggle sizes the window", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  assert.equal(await page.locator(".rail").isVisible(), true);
  assert.equal(await page.locator(".tabbar").isVisible(), false);
  assert.equal(await columns(page, ".tiles"), 4);
  await h.screenshot(app, browser, "home-two-column");

  await page.setViewportSize({ width: 700, height: 720 });
  // The layout follows a media-query event, which arrives after the resize.
  await page.locator(".rail").waitFor({ state: "hidden", timeout: 5000 });
  assert.equal(await page.locator(".tabbar").isVisible(), true);
  assert.equal(await columns(page, ".tiles"), 2);
  await page.setViewportSize({ width: 400, height: 720 });
  assert.equal(await columns(page, ".plan-cells"), 2, "every grid has two columns below 420 px");
  await page.setViewportSize(h.WIDE);

  const toggles = page.locator('.page-head button[aria-label="Toggle layout"]');
  assert.equal(await toggles.count(), 4, "one toggle in every page header");
  assert.equal(await toggles.first().getAttribute("title"), "Switch to single-column view");
  await h.clearCalls(page);
  await toggles.first().click();
  assert.equal((await h.storageDump(page)).hw_layout, "single");
  assert.equal(await toggles.first().getAttribute("aria-pressed"), "true");
  assert.equal(await toggles.first().getAttribute("title"), "Switch to two-column view");
  assert.deepEqual((await h.calls(page)).map((c) => [c.name, c.args]),
    [["runtime.windowUnmaximise", []], ["runtime.windowSetSize", [470, 820]]]);
  assert.equal(await page.locator(".rail").isVisible(), false, "single column at any width");
  assert.equal(await page.locator(".tabbar").isVisible(), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("#page-home")).maxWidth), "680px");

  await page.reload();
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal(await page.locator(".rail").isVisible(), false, "the layout survives a reload");
  await page.setViewportSize(h.NARROW);
  await h.screenshot(app, browser, "home-single-column");
  await h.clearCalls(page);
  await toggles.first().click();
  assert.equal((await h.storageDump(page)).hw_layout, "auto");
  assert.deepEqual(await h.calls(page, "runtime.windowSetSize"), [[1040, 720]]);
  await h.close(app);
});

test("the window size is restored only when plausible and remembered 400 ms after resizing", async () => {
  const cases = [
    [{ w: 320, h: 600 }, []],
    [{ w: 1040, h: 421 }, [[1040, 421]]],
    [{ w: 900, h: 420 }, []],
    ["not json", []],
  ];
  for (const [stored, expected] of cases) {
    const app = await h.openPage(browser, { storage: { hw_winsize: stored } });
    await h.waitForCall(app.page, "SetPolicy");
    assert.deepEqual(await h.calls(app.page, "runtime.windowSetSize"), expected, JSON.stringify(stored));
    await h.close(app);
  }

  const app = await h.openPage(browser, { clock: true });
  const { page } = app;
  await h.waitForCall(page, "SetPolicy");
  await page.evaluate(() => { window.__fake.size = { w: 900, h: 700 }; });
  await page.setViewportSize({ width: 900, height: 700 });
  await page.clock.fastForward(250);
  assert.equal((await h.storageDump(page)).hw_winsize, undefined);
  await page.clock.fastForward(200);
  await page.waitForFunction(() => localStorage.getItem("hw_winsize"));
  assert.deepEqual(JSON.parse((await h.storageDump(page)).hw_winsize), { w: 900, h: 700 });
  await h.close(app);
});

test("the exit confirmation asks before quitting and only its button confirms", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const dialog = page.locator("#exit-dialog");
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isHidden(), true, "Escape with the dialog hidden does nothing");

  const dismissals = [
    () => page.keyboard.press("Escape"),
    () => page.mouse.click(5, 5),
    () => page.click("#exit-cancel"),
  ];
  for (const dismiss of dismissals) {
    await h.emit(page, "app:confirm-exit");
    assert.equal(await dialog.isVisible(), true);
    await dismiss();
    assert.equal(await dialog.isHidden(), true);
  }
  assert.deepEqual(await h.calls(page, "ConfirmExit"), []);

  await h.emit(page, "app:confirm-exit");
  assert.equal(await h.visibleText(page, "#exit-title"), "Still connected");
  assert.equal(await h.visibleText(page, "#exit-text"),
    "You're connected to the VPN. Disconnecting will expose this device's traffic. Disconnect and exit the app?");
  await page.getByRole("button", { name: "Disconnect & Exit" }).click();
  assert.equal(await dialog.isHidden(), true);
  assert.deepEqual(await h.calls(page, "ConfirmExit"), [[]]);
  await h.close(app);
});

test("links to other sites open in the browser, also ones added later; links to the page itself do not", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await page.click(".nav-btn[data-page=account]");
  await page.click("#dashboard-link");
  await page.evaluate(() => {
    const a = document.createElement("a");
    a.href = "http://example.org/later";
    a.id = "later";
    a.innerHTML = "<span id='inside'>later</span>";
    document.querySelector("#page-account").append(a);
  });
  await page.click("#inside");
  assert.deepEqual(await h.calls(page, "runtime.openURL"), [["https://www.corvane.com/dashboard"], ["http://example.org/later"]]);
  assert.equal(page.url(), h.SHELL + "/", "the window stayed on the page");
  assert.equal(app.context.pages().length, 1, "no other window opened");

  await page.evaluate(() => {
    const a = document.createElement("a");
    a.href = "/blank";
    a.id = "own";
    a.textContent = "own";
    document.querySelector("#page-account").append(a);
  });
  await Promise.all([page.waitForURL(h.SHELL + "/blank"), page.click("#own")]);
  assert.equal(app.context.pages().length, 1);
  await h.close(app);
});

test("a new toast replaces the last one and hides 2.6 s after it", async () => {
  const app = await h.openSignedIn(browser, { clock: true });
  const { page } = app;
  await page.click(".nav-btn[data-page=settings]");
  await page.click("[data-setting=dns] [data-value=google]");
  assert.equal(await h.visibleText(page, "#toast"), "DNS updated");
  await page.clock.fastForward(2000);
  await page.click("[data-setting=debug]");
  assert.equal(await h.visibleText(page, "#toast"), "Debug logging on");
  assert.equal(await page.locator("#toast").evaluate((n) => n.classList.contains("err")), false);
  await page.clock.fastForward(2200);
  assert.equal(await page.locator("#toast").isVisible(), true, "the timer restarted");
  await page.clock.fastForward(500);
  assert.equal(await page.locator("#toast").isHidden(), true);
  await h.close(app);
});

test("garbage in every storage key falls back to the defaults", async () => {
  const garbage = {
    hw_account: "{", hw_settings: "[1,2]", hw_servers: "nope", hw_server: "{}", hw_favs: '{"a":1}',
    hw_recent: '[1,{},"zzz"]', hw_trusted: "null", hw_usage: '{"sessions":5}', hw_layout: "sideways", hw_winsize: "[]",
  };
  const app = await h.openPage(browser, { storage: garbage });
  const { page } = app;
  await page.waitForSelector("#view-welcome:not([hidden])");
  await h.waitForCall(page, "SetPolicy");
  assert.deepEqual(await h.calls(page, "SetPolicy"), [[true, 300, true]]);
  assert.deepEqual(await h.calls(page, "runtime.windowSetSize"), []);
  assert.equal(await page.locator(".rail").evaluate((n) => getComputedStyle(n).display), "flex");

  // Past sign-in the built-in list, the automatic choice and an empty history show.
  await page.click("#welcome-signin");
  await page.fill("#signin-user", "ann");
  await page.fill("#signin-pass", "pw");
  await h.setAnswer(page, "AppLogin", { ok: true, username: "ann", active: true });
  await page.click("#signin-btn");
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal(await h.visibleText(page, "#picker-title"), "Automatic");
  await page.click("#picker");
  assert.equal(await page.locator("#picker-rows .loc-row").count(), 9);
  await page.click(".nav-btn[data-page=usage]");
  assert.equal(await h.visibleText(page, "#u-recent b"), "No sessions yet");
  assert.equal(await h.visibleText(page, "#u-recent small"), "Your recent connections will appear here.");
  await h.close(app);
});

test("choices survive a reload", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  await page.click("#picker");
  await page.click('#picker-rows [data-star="svq"]');
  await page.click('#picker-rows .loc-row[data-code="tyo"]');
  await page.click(".nav-btn[data-page=settings]");
  await page.click("[data-setting=proto] [data-value=auto]");
  await page.click("[data-setting=dns] [data-value=quad9]");
  await page.click("[data-setting=killswitch]");

  await page.reload();
  await page.waitForSelector("#view-app:not([hidden])");
  assert.equal(await h.visibleText(page, "#picker-title"), "Tokyo");
  await page.click("#picker");
  assert.equal(await page.getAttribute('#picker-rows [data-star="svq"]', "aria-pressed"), "true");
  await page.click(".nav-btn[data-page=settings]");
  assert.equal(await page.getAttribute("[data-setting=proto] [data-value=auto]", "aria-checked"), "true");
  assert.equal(await page.getAttribute("[data-setting=dns] [data-value=quad9]", "aria-checked"), "true");
  assert.equal(await page.getAttribute("[data-setting=killswitch]", "aria-checked"), "false");
  assert.deepEqual((await h.calls(page, "SetDNS")).at(-1), ["9.9.9.9,149.112.112.112"]);
  assert.deepEqual((await h.calls(page, "SetPolicy")).at(-1), [true, 300, false]);
  await h.close(app);
});
