// Usage history and the traffic graph: recording sessions, totals across day and month
// boundaries on a driven clock, the recent list, and the graphs drawing and resizing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const MB = 1048576;
// The browser runs in Europe/Paris (harness.mjs); these instants are written in its local time.
const at = (local) => new Date(local + "+01:00").getTime();
const connected = (more = {}) => ({ state: "connected", endpoint: "lyon.gw.corvane.net", protocol: "TCP", ...more });

async function history(page) {
  const raw = (await h.storageDump(page)).hw_usage;
  return raw ? JSON.parse(raw).sessions : [];
}

test("a finished connection is recorded once, across reconnections; one that counted nothing is not", async () => {
  const start = at("2025-03-14T10:00:00");
  const app = await h.openSignedIn(browser, { clock: new Date(start), storage: { hw_server: "lyon" } });
  const { page } = app;
  await page.click("#main-btn");
  await h.waitForCall(page, "Connect");
  await h.snapshot(page, connected({ sessionSecs: 1, rxBytes: 5000, txBytes: 1000 }));
  await h.snapshot(page, { state: "reconnecting", error: "connection lost" });
  await h.snapshot(page, connected({ sessionSecs: 0, rxBytes: 0, txBytes: 0 }));
  await h.snapshot(page, connected({ sessionSecs: 300, rxBytes: 3 * MB, txBytes: 0 }));
  assert.deepEqual(await history(page), [], "nothing is stored while connected");
  await h.snapshot(page, { state: "disconnected" });
  const [session, ...rest] = await history(page);
  assert.deepEqual(rest, []);
  assert.ok(Math.abs(session.ts - start) < 5000, "the start time");
  assert.deepEqual({ ...session, ts: 0 }, { ts: 0, secs: 300, down: 3 * MB, up: 1000, loc: "Lyon" });

  await h.snapshot(page, connected({ sessionSecs: 0, rxBytes: 0, txBytes: 0 }));
  await h.snapshot(page, { state: "error", error: "connection lost" });
  assert.equal((await history(page)).length, 1, "an empty connection leaves no record");

  await h.snapshot(page, connected({ sessionSecs: 9, rxBytes: 10, txBytes: 10 }));
  await h.snapshot(page, { state: "error", error: "connection lost" });
  assert.equal((await history(page)).length, 2, "an error ends the record too");
  await h.close(app);
});

test("today and this month count from local midnight; the current session adds bytes, not sessions", async () => {
  const sessions = [
    { ts: at("2025-03-15T00:05:00"), secs: 60, down: MB, up: 0, loc: "Lyon" },
    { ts: at("2025-03-14T23:50:00"), secs: 60, down: MB, up: MB, loc: "Tokyo" },
    { ts: at("2025-03-01T00:00:00"), secs: 60, down: 4 * MB, up: 0, loc: "Oslo" },
    { ts: at("2025-02-28T23:59:59"), secs: 60, down: 8 * MB, up: 0, loc: "Sevilla" },
  ];
  const app = await h.openSignedIn(browser, { clock: new Date(at("2025-03-15T00:10:00")), storage: { hw_usage: { sessions } } });
  const { page } = app;
  await h.goTo(page, "usage");
  const totals = async () => ({
    today: await h.visibleText(page, "#u-today"), todaySub: await h.visibleText(page, "#u-today-sub"),
    month: await h.visibleText(page, "#u-month"), monthSub: await h.visibleText(page, "#u-month-sub"),
  });
  assert.deepEqual(await totals(), { today: "1.0MB", todaySub: "Across 1 session", month: "7.0MB", monthSub: "3 sessions this month" });

  await h.snapshot(page, connected({ sessionSecs: 5, rxBytes: MB / 2, txBytes: MB / 2 }));
  assert.deepEqual(await totals(), { today: "2.0MB", todaySub: "Across 1 session", month: "8.0MB", monthSub: "3 sessions this month" });
  assert.equal(await h.visibleText(page, "#u-session"), "1.0MB");
  await h.snapshot(page, { state: "disconnected" });
  assert.deepEqual(await totals(), { today: "2.0MB", todaySub: "Across 2 sessions", month: "8.0MB", monthSub: "4 sessions this month" });
  assert.equal(await h.visibleText(page, "#u-session"), "1.0MB", "left as it was when the session ends");

  await page.clock.setSystemTime(new Date(at("2025-04-01T00:10:00") + 3600000));
  await h.goTo(page, "home");
  await h.goTo(page, "usage");
  assert.deepEqual(await totals(), { today: "0KB", todaySub: "Across 0 sessions", month: "0KB", monthSub: "0 sessions this month" });
  await h.close(app);
});

test("the history keeps the 50 newest sessions and lists the 6 newest", async () => {
  const sessions = Array.from({ length: 50 }, (_, i) => ({
    ts: at("2025-03-14T23:50:00") - i * 3600000, secs: 330 + i * 60, down: 1.5 * MB, up: MB / 2, loc: i === 0 ? "" : "Place " + i,
  }));
  const app = await h.openSignedIn(browser, { clock: new Date(at("2025-03-15T09:00:00")), storage: { hw_usage: { sessions } } });
  const { page } = app;
  await h.goTo(page, "usage");
  const rows = page.locator("#u-recent .recent-row");
  assert.equal(await rows.count(), 6);
  assert.equal(await rows.first().locator("b").textContent(), "VPN session");
  assert.equal(await rows.first().locator("small").textContent(), "14 Mar, 23:50 · 6 min");
  assert.equal(await rows.first().locator(".num").textContent(), "2.0MB");
  assert.equal(await rows.nth(1).locator("small").textContent(), "14 Mar, 22:50 · 7 min");

  await h.snapshot(page, connected({ sessionSecs: 60, rxBytes: 100, txBytes: 100 }));
  await h.snapshot(page, { state: "disconnected" });
  const kept = await history(page);
  assert.equal(kept.length, 50);
  assert.equal(kept[0].secs, 60, "the newest first");
  assert.equal(kept[49].loc, "Place 48", "the oldest went");
  assert.equal(await rows.first().locator("b").textContent(), "Automatic");
  await h.close(app);
});

// Counts the canvas pixels near a colour in its upper and lower halves.
async function inked(page, id, [r, g, b]) {
  return page.evaluate(([id, r, g, b]) => {
    const canvas = document.getElementById(id);
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let upper = 0;
    let lower = 0;
    for (let i = 0; i < data.length; i += 4) {
      const near = Math.abs(data[i] - r) < 24 && Math.abs(data[i + 1] - g) < 24 && Math.abs(data[i + 2] - b) < 24 && data[i + 3] > 200;
      if (!near) continue;
      if (i / 4 / canvas.width < canvas.height / 2) upper++;
      else lower++;
    }
    return { upper, lower };
  }, [id, r, g, b]);
}

async function canvasSize(page, id) {
  return page.evaluate((id) => {
    const c = document.getElementById(id);
    return { w: c.width, h: c.height, cssW: c.clientWidth, cssH: c.clientHeight };
  }, id);
}

test("the traffic graph draws both series and resizes with the layout", async () => {
  const app = await h.openSignedIn(browser);
  const { page } = app;
  const RECEIVE = [14, 159, 140];
  const SEND = [127, 183, 222];
  assert.equal((await inked(page, "graph-home", RECEIVE)).upper, 0, "idle: a flat line at the bottom");
  for (let i = 0; i < 20; i++) await h.snapshot(page, connected({ rxRate: 1000 + 800 * (i % 5), txRate: 400 + 300 * (i % 3) }));
  const rx = await inked(page, "graph-home", RECEIVE);
  const tx = await inked(page, "graph-home", SEND);
  assert.ok(rx.upper > 20 && tx.lower > 20, JSON.stringify({ rx, tx }));

  const wide = await canvasSize(page, "graph-home");
  assert.deepEqual({ w: wide.w, h: wide.h }, { w: wide.cssW, h: 120 }, "a drawing buffer of the layout size");
  await page.setViewportSize(h.NARROW);
  await page.waitForFunction((w) => document.getElementById("graph-home").width !== w, wide.w);
  const narrow = await canvasSize(page, "graph-home");
  assert.ok(narrow.w < wide.w && narrow.w === narrow.cssW, JSON.stringify({ wide, narrow }));
  assert.ok((await inked(page, "graph-home", RECEIVE)).upper > 20, "redrawn after the resize");
  await page.setViewportSize(h.WIDE);
  await page.waitForFunction((w) => document.getElementById("graph-home").width === w, wide.w);
  await page.locator(".page-head .layout-toggle").first().click();
  const single = await canvasSize(page, "graph-home");
  assert.ok(single.w < wide.w && single.w === single.cssW, "the single column is narrower at the same window size");

  await h.goTo(page, "usage");
  const usage = await canvasSize(page, "graph-usage");
  assert.deepEqual({ w: usage.w, h: usage.h }, { w: usage.cssW, h: 150 });
  assert.ok((await inked(page, "graph-usage", RECEIVE)).upper > 20, "the usage graph has the same points");
  await h.close(app);
});

test("on a high-density screen the drawing buffer is the layout size times the pixel ratio", async () => {
  const app = await h.openSignedIn(browser, { scale: 2 });
  await h.snapshot(app.page, connected({ rxRate: 5000, txRate: 1000 }));
  const size = await canvasSize(app.page, "graph-home");
  assert.deepEqual({ w: size.w, h: size.h }, { w: size.cssW * 2, h: 240 });
  await h.close(app);
});

test("screenshots: usage in both layouts", async () => {
  const sessions = Array.from({ length: 8 }, (_, i) => ({
    ts: Date.now() - i * 5 * 3600000, secs: 900 + i * 421, down: (40 + i * 13) * MB, up: (5 + i) * MB, loc: ["Lyon", "Tokyo", "Automatic · Oslo"][i % 3],
  }));
  for (const [layout, viewport] of [["two-column", h.WIDE], ["single-column", h.NARROW]]) {
    const app = await h.openSignedIn(browser, { viewport, storage: { hw_layout: layout === "single-column" ? "single" : "auto", hw_usage: { sessions } } });
    const { page } = app;
    for (let i = 0; i < 40; i++) {
      await h.snapshot(page, connected({ sessionSecs: 100 + i, rxBytes: 9e7 + i * 3e5, txBytes: 1e7 + i * 4e4,
        rxRate: 250000 + 180000 * Math.sin(i / 5) ** 2, txRate: 40000 + 25000 * Math.cos(i / 4) ** 2 }));
    }
    await h.goTo(page, "usage");
    await h.screenshot(app, browser, `usage-${layout}`);
    await h.close(app);
  }
});
