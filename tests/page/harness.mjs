// Drives the page in Debian's headless Chromium. The page is served at the shell's origin by
// request routing, with fake-runtime.js as the shell's runtime module; nothing leaves the browser.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_FILE = process.env.HUSHWAY_PAGE || servedPage();
const CHROMIUM = process.env.HUSHWAY_CHROMIUM || "/usr/bin/chromium";
const SHOTS = process.env.HUSHWAY_PAGE_SHOTS || path.join(os.tmpdir(), "hushway-page-shots");
export const SHELL = "https://app.hushway";

// The page as the program serves it, with its security policy: what the build makes of the
// source (HUSHWAY_PAGE names it under ctest), made here by the same step when run by hand.
function servedPage() {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "hushway-page-")), "index.html");
  const root = path.join(here, "..", "..");
  execFileSync("cmake", [`-DPAGE=${path.join(root, "frontend", "index.html")}`, `-DOUTPUT=${out}`,
    "-P", path.join(root, "cmake", "page_policy.cmake")], { stdio: "inherit" });
  return out;
}
export const ELSEWHERE = "http://localhost:8123";

export const WIDE = { width: 1040, height: 720 };
export const NARROW = { width: 470, height: 820 };
export const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0";
export const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// Every method the application offers, in the order BoundMethods lists them.
export const ALL_METHODS = [
  "AccountInfo", "AppLogin", "AppVersion", "BackendMode", "BoundMethods", "CheckConnection", "ClearSecrets",
  "ConfirmExit",
  "Connect", "CurrentWiFi", "Disconnect", "ExportSupportBundle", "FetchServers", "LaunchAtStartup",
  "LoadSecret", "Logout", "Notify", "OpenLocationSettings", "PickBest", "Platform", "ProbeServers", "Retry",
  "SaveSecret", "SetAllowLAN", "SetBlockAds", "SetCloseAction", "SetConnLabel", "SetDNS", "SetDebugLogging",
  "SetLaunchAtStartup", "SetPolicy", "SetTier", "SetToken", "Status", "SwitchServer",
];

export const DEFAULT_SETTINGS = {
  proto: "tcp", killswitch: true, allowLan: true, adblock: false, wifiMode: "off", shuffleMin: 0,
  autoconnect: false, close: "exit", reconnect: true, reconnectMin: 5, dns: "pushed", debug: false,
};

const BASE_ANSWERS = {
  AppVersion: "1.4.2",
  Platform: { os: "windows", tray: true },
  BackendMode: "service",
  Status: { state: "disconnected" },
  LaunchAtStartup: false,
  SaveSecret: true,
  LoadSecret: "",
  Retry: true,
  SwitchServer: "",
  PickBest: "",
  FetchServers: null,
  ProbeServers: {},
  CurrentWiFi: { connected: false, secured: false },
};

const pageHtml = () => fs.readFileSync(PAGE_FILE, "utf8");
const fakeRuntime = fs.readFileSync(path.join(here, "fake-runtime.js"), "utf8");

export async function launchBrowser() {
  // launch() starts Chromium on a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

function installFake({ methods, answers }) {
  window.__fake = {
    methods, answers, calls: [], listeners: {}, held: {}, size: { w: 1040, h: 720 },
    emit(name, data) {
      for (const cb of [...(this.listeners[name] || [])]) cb({ name, data });
    },
    release(name, value) {
      for (const call of this.held[name] || []) call.resolve(value);
      this.held[name] = [];
    },
    reject(name, message) {
      for (const call of this.held[name] || []) call.reject(new Error(message));
      this.held[name] = [];
    },
  };
}

// Opens the page. Options:
//   origin     where the page is served (SHELL, or ELSEWHERE for "not under the shell")
//   runtime    serve /runtime.js (false: the shell origin without a bridge)
//   methods    the names BoundMethods lists; answers: static answers laid over BASE_ANSWERS
//   viewport, scale, userAgent   the window's size, pixel ratio and browser
//   storage    localStorage entries set before the page's first load (strings or JSON values)
//   clock      install Playwright's driven clock before loading (a Date or true); it also keeps
//              running in real time, so tests leave a margin around each limit
//   wait       false: return without waiting for the page to start
export async function openPage(browser, opts = {}) {
  const {
    origin = SHELL, runtime = true, methods = ALL_METHODS, answers = {}, storage,
    viewport = WIDE, scale = 1, userAgent = WINDOWS_UA, clock, wait = true,
  } = opts;
  const context = await browser.newContext({ viewport, userAgent, deviceScaleFactor: scale, locale: "en-GB", timezoneId: "Europe/Paris" });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const outside = [];
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) {
      outside.push(url.href);
      return route.abort();
    }
    if (url.pathname === "/" || url.pathname === "/index.html") {
      return route.fulfill({ contentType: "text/html; charset=utf-8", body: pageHtml() });
    }
    if (url.pathname === "/runtime.js" && runtime) return route.fulfill({ contentType: "text/javascript", body: fakeRuntime });
    if (url.pathname === "/blank") return route.fulfill({ contentType: "text/html", body: "<!doctype html><title>blank</title>" });
    return route.fulfill({ status: 404, body: "" });
  });
  if (runtime) await page.addInitScript(installFake, { methods, answers: { ...BASE_ANSWERS, ...answers } });
  if (storage) await seedStorage(page, origin, storage);
  if (clock) await page.clock.install(clock === true ? {} : { time: clock });
  await page.goto(origin + "/");
  const app = { page, context, outside, errors, origin };
  if (wait) await started(app);
  return app;
}

async function seedStorage(page, origin, storage) {
  await page.goto(origin + "/blank");
  await page.evaluate((entries) => {
    for (const [key, value] of Object.entries(entries)) {
      localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
    }
  }, storage);
}

// The page has started when one of its views shows.
export async function started({ page }) {
  await page.waitForSelector(".view:not([hidden])", { state: "attached" });
}

export async function close(app, { allowErrors = [] } = {}) {
  const unexpected = app.errors.filter((e) => !allowErrors.some((re) => re.test(e)));
  await app.context.close();
  assert.deepEqual(unexpected, [], "the page logged errors");
  assert.deepEqual(app.outside, [], "the page asked for something outside its origin");
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__fake.calls);
  return name ? all.filter((c) => c.name === name).map((c) => c.args) : all;
}

export async function callNames(page) {
  return (await calls(page)).map((c) => c.name);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__fake.calls.length = 0; });
}

export async function waitForCall(page, name, count = 1) {
  await page.waitForFunction(([n, k]) => window.__fake.calls.filter((c) => c.name === n).length >= k, [name, count]);
  return calls(page, name);
}

export async function setAnswer(page, name, value) {
  await page.evaluate(([n, v]) => { window.__fake.answers[n] = v; }, [name, value]);
}

// Answers the calls of that method that wait ({$hold: true}), and later ones at once.
export async function release(page, name, value) {
  await page.evaluate(([n, v]) => { window.__fake.release(n, v); window.__fake.answers[n] = v; }, [name, value]);
}

export async function emit(page, event, data) {
  await page.evaluate(([e, d]) => window.__fake.emit(e, d), [event, data]);
}

export async function snapshot(page, snap) {
  await emit(page, "engine:update", snap);
}

// Opens a page of the app view through the rail or, in the single column, the tab bar.
export async function goTo(page, name) {
  await page.locator(`.nav-btn[data-page=${name}]:visible, .tab-btn[data-page=${name}]:visible`).first().click();
}

export async function storageDump(page) {
  return page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
}

// Fails when any secret shows up in any storage key or value.
export async function assertNoSecrets(page, secrets, step) {
  const dump = JSON.stringify(await page.evaluate(() => ({
    local: Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])),
    session: Object.fromEntries(Object.keys(sessionStorage).map((k) => [k, sessionStorage.getItem(k)])),
  })));
  for (const secret of secrets) assert.ok(!dump.includes(secret), `${step}: a secret is in browser storage: ${dump}`);
}

// The element's own text, before any CSS letter-casing.
export async function visibleText(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

export const PASSWORD = "pw-7Qx!vault";
export const TOKEN = "tok-9f2c41d0";

// A remembered account whose secrets the application's store holds.
export async function openSignedIn(browser, opts = {}) {
  const app = await openPage(browser, {
    ...opts,
    storage: { hw_account: { tier: "account", user: "ann" }, ...opts.storage },
    answers: { LoadSecret: { $byArg: { pass: PASSWORD, token: TOKEN }, $else: "" }, ...opts.answers },
  });
  await app.page.waitForSelector("#view-app:not([hidden])");
  return app;
}

// Saves a screenshot for people to look at and checks that it shows more than a blank window.
// With `whole`, the window is first made as tall as the page, so that the shot shows all of it
// as a window that tall would (the rail keeps to the window's height).
export async function screenshot(app, browser, name, { whole = false } = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + ".png");
  if (whole) {
    const { width } = app.page.viewportSize();
    const height = await app.page.evaluate(() => document.documentElement.scrollHeight);
    await app.page.setViewportSize({ width, height: Math.max(height, 720) });
  }
  await app.page.screenshot({ path: file });
  const stats = await imageStats(browser, fs.readFileSync(file));
  assert.ok(stats.colours >= 8, `${name}: only ${stats.colours} colours`);
  assert.ok(stats.inked > 0.01, `${name}: almost nothing drawn (${stats.inked})`);
  return file;
}

// Decodes a PNG in a plain browser page and counts its colours and the share of pixels that
// differ from the most common one (the background).
async function imageStats(browser, png) {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = "data:image/png;base64," + b64;
      await img.decode();
      const canvas = new OffscreenCanvas(img.width, img.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, img.width, img.height).data;
      const counts = new Map();
      for (let i = 0; i < data.length; i += 4) {
        const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        counts.set(key, (counts.get(key) || 0) + 1);
      }
      const most = Math.max(...counts.values());
      const pixels = data.length / 4;
      return { colours: counts.size, inked: (pixels - most) / pixels };
    }, png.toString("base64"));
  } finally {
    await context.close();
  }
}

// Measures the page as it is laid out now and answers what is wrong with it, one line per
// fault: a line of text that reaches outside its card (or, outside any card, outside the rail,
// the tab bar or the window), text cut by a box that shows no ellipsis, an ellipsis that leaves
// next to nothing of its text, and a page wider than the window. Text scrolled out of a list is
// not drawn and does not count.
export async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const slack = 1;
    const describe = (node) => {
      const el = node.nodeType === Node.TEXT_NODE ? node.parentElement : node;
      const named = el.id ? el : el.closest("[id]") || el.querySelector("[id]");
      const what = el.tagName.toLowerCase() + (el.className ? "." + String(el.className).trim().split(/\s+/).join(".") : "");
      const text = node.nodeType === Node.TEXT_NODE ? `"${node.textContent.trim().slice(0, 40)}" in ` : "";
      return `${text}${what}${named && named !== el ? " (#" + named.id + ")" : el.id ? "#" + el.id : ""}`;
    };
    const boxOf = (el) => el.getBoundingClientRect();
    const clipsX = (el) => ["hidden", "clip", "auto", "scroll"].includes(getComputedStyle(el).overflowX);
    const clipsY = (el) => ["hidden", "clip", "auto", "scroll"].includes(getComputedStyle(el).overflowY);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const ellipsised = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const el = node.parentElement;
      if (!el || el.closest("script, style, [hidden]") || !el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      const card = el.closest(".card, .rail, .tabbar, .toast, .banner");
      const limit = card ? boxOf(card) : { left: 0, right: window.innerWidth, top: -Infinity, bottom: Infinity };
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width === 0 && r.height === 0) continue;
        let rect = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
        let cutBy = null;
        for (let a = el; a && a !== document.body; a = a.parentElement) {
          const b = boxOf(a);
          const inner = { left: b.left + a.clientLeft, right: b.left + a.clientLeft + a.clientWidth,
            top: b.top + a.clientTop, bottom: b.top + a.clientTop + a.clientHeight };
          if (clipsY(a)) {
            rect.top = Math.max(rect.top, inner.top);
            rect.bottom = Math.min(rect.bottom, inner.bottom);
          }
          if (clipsX(a)) {
            if (!cutBy && (rect.left < inner.left - slack || rect.right > inner.right + slack)) cutBy = a;
            rect.left = Math.max(rect.left, inner.left);
            rect.right = Math.min(rect.right, inner.right);
          }
          if (a === card) break;
        }
        if (rect.bottom - rect.top <= 0 || rect.right - rect.left <= 0) {
          if (cutBy && !clipsY(cutBy)) faults.push(`${describe(node)}: cut away entirely by ${describe(cutBy)}`);
          continue;
        }
        if (cutBy) {
          const style = getComputedStyle(cutBy);
          if (style.textOverflow !== "ellipsis") faults.push(`${describe(node)}: cut without an ellipsis by ${describe(cutBy)}`);
          else ellipsised.add(cutBy);
        }
        if (rect.left < limit.left - slack || rect.right > limit.right + slack || rect.top < limit.top - slack || rect.bottom > limit.bottom + slack) {
          faults.push(`${describe(node)}: runs out of ${card ? describe(card) : "the window"} ` +
            `(text ${Math.round(rect.left)}..${Math.round(rect.right)}, box ${Math.round(limit.left)}..${Math.round(limit.right)})`);
        }
      }
    }
    // An ellipsis must leave a readable part of the name (a few letters), not just the dots.
    for (const el of ellipsised) {
      const range = document.createRange();
      range.selectNodeContents(el);
      const full = range.getBoundingClientRect().width;
      if (el.clientWidth < Math.min(full, 64)) faults.push(`${describe(el)}: only ${el.clientWidth} px of ${Math.round(full)} shown`);
    }
    const wide = document.documentElement.scrollWidth;
    if (wide > window.innerWidth + slack) faults.push(`the page is ${wide} px wide in a ${window.innerWidth} px window`);
    return faults;
  });
}

// Resizes the window and waits until the page has applied the layout for that width.
export async function resize(page, width, height = 720) {
  await page.setViewportSize({ width, height });
  await page.waitForFunction((w) => {
    const single = document.documentElement.classList.contains("single");
    return document.documentElement.classList.contains("one-col") === (single || w < 760);
  }, width);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}
