// Contrast as the page draws it: for every text shown in the states below, the ratio of its
// colour to the colour behind it (both composed from the page's own computed styles, through
// every translucent layer), against WCAG AA: 4.5:1 for text, 3:1 for large text and for the
// boundary of a control (an input, a button's border, a switch, the chosen segment).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

// Answers one line per text or control below its limit, with the ratio found.
function lowContrast() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const backdrop = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const bg = parse(getComputedStyle(a).backgroundColor);
      if (bg && bg.a > 0) {
        layers.push(bg);
        if (bg.a === 1) break;
      }
    }
    return layers.reduceRight((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const lum = ({ r, g, b }) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (x, y) => { const [p, q] = [lum(x), lum(y)].sort((m, n) => n - m); return (p + 0.05) / (q + 0.05); };
  const shown = (el) => el.checkVisibility({ visibilityProperty: true }) && !el.closest(":disabled, [aria-disabled=true]");
  const name = (el) => {
    const id = el.id ? "#" + el.id : el.closest("[id]") ? " in #" + el.closest("[id]").id : "";
    return el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "") + id;
  };
  const low = [];
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || !el || el.closest("script, style, svg") || !shown(el) || seen.has(el)) continue;
    seen.add(el);
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const behind = backdrop(el);
    const r = ratio(over(parse(style.color), behind), behind);
    if (r < (large ? 3 : 4.5)) low.push(`"${node.textContent.trim().slice(0, 30)}" (${name(el)}): ${r.toFixed(2)}:1`);
  }
  const controls = ".input, .btn, .picker-closed, .layout-toggle, .switch, .seg button[aria-checked=true]";
  for (const el of document.querySelectorAll(controls)) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    const behind = backdrop(el.parentElement);
    const edge = parseFloat(style.borderTopWidth) >= 1 ? parse(style.borderTopColor) : parse(style.backgroundColor);
    const r = edge && edge.a > 0 ? ratio(over(edge, behind), behind) : 1;
    if (r < 3) low.push(`the edge of ${name(el)}: ${r.toFixed(2)}:1`);
  }
  if (!document.querySelector("input:placeholder-shown")?.checkVisibility()) return low;
  const input = document.querySelector("input:placeholder-shown");
  const behind = backdrop(input);
  const r = ratio(over(parse(getComputedStyle(input, "::placeholder").color), behind), behind);
  if (r < 4.5) low.push(`the placeholder of ${name(input)}: ${r.toFixed(2)}:1`);
  return low;
}

const measure = (page) => page.evaluate(lowContrast);

test("every text and control meets AA contrast in every view and state", async () => {
  const found = [];
  const note = async (page, where) => { for (const line of await measure(page)) found.push(`${where}: ${line}`); };

  const gate = await h.openPage(browser, { answers: { AppLogin: { ok: false, error: "invalid_credentials" } } });
  await gate.page.waitForSelector("#view-welcome:not([hidden])");
  await note(gate.page, "welcome");
  await gate.page.click("#welcome-signin");
  await note(gate.page, "sign-in");
  await gate.page.fill("#signin-user", "ann");
  await gate.page.fill("#signin-pass", "wrong");
  await gate.page.click("#signin-btn");
  await gate.page.locator("#signin-error").waitFor();
  await note(gate.page, "sign-in refused");
  await gate.page.click("#tab-create");
  await note(gate.page, "create account");
  await h.close(gate);

  const app = await h.openSignedIn(browser, {
    answers: { ProbeServers: { "ams.gw.corvane.net": 42, "lyon.gw.corvane.net": -1, "mtl.gw.corvane.net": 300 }, BackendMode: "local-unelevated" },
    storage: { hw_favs: ["ams"], hw_settings: { wifiMode: "untrusted" }, hw_trusted: ["Home"] },
  });
  const { page } = app;
  await page.waitForSelector("#banner:not([hidden])");
  await note(page, "home with a notice");
  await page.click("#picker");
  await page.waitForSelector('#picker-rows .loc-row[data-code="ams"] .lat');
  await note(page, "picker with latency");
  await page.keyboard.press("Escape");
  await h.snapshot(page, { state: "connected", endpoint: "ams.gw.corvane.net", serverIp: "203.0.113.5", protocol: "TCP", firewall: "full", adBlock: "on", sessionSecs: 5 });
  await note(page, "connected");
  await h.snapshot(page, { state: "reconnecting", error: "connection lost" });
  await note(page, "reconnecting");
  await h.snapshot(page, { state: "error", error: "login denied — traffic blocked (kill switch)", reason: "login_rejected", blocking: true });
  await note(page, "blocked, login refused");
  await page.evaluate(() => toast("Couldn't switch to Lyon: gateway refused", "err"));
  await note(page, "error toast");
  await page.evaluate(() => toast("Switching to Lyon…"));
  await note(page, "toast");
  for (const name of ["usage", "account", "settings"]) {
    await h.goTo(page, name);
    await note(page, name);
  }
  await h.emit(page, "app:confirm-exit");
  await note(page, "exit dialog");
  await h.close(app);
  assert.deepEqual(found, []);
});
