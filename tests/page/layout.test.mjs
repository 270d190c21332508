// The page's geometry at every window width from the smallest window to a wide screen, in the
// states that stretch it most: the picker open with latency tags, a session carried on TCP
// after UDP was asked for, long names from outside, and the kill switch holding after a refused
// login. Nothing is counted in colours: each text's boxes are measured against its card.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const WIDTHS = [380, 420, 470, 600, 759, 760, 800, 900, 1040, 1140, 1280];
const SHOT_WIDTHS = [1040, 800];

const HOSTS = ["ams", "lyon", "mtl", "rbx", "oslo", "svq", "sg", "tyo"].map((c) => c + ".gw.corvane.net");
const LATENCY = Object.fromEntries(HOSTS.map((host, i) => [host, [42, 1834, -1, 300, 87, 9, 2450, 131][i]]));
const LONG_CITY = "Saint-Martin-de-Bréhal-sur-Mer Coastal Relay";
const LONG_WORD = "Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch";
const LONG_SERVERS = [
  { code: "smb", city: LONG_CITY, country: "FR", host: "smb.gw.corvane.net", port: 443 },
  { code: "llan", city: LONG_WORD, country: "GB", host: "llan.gw.corvane.net", port: 443 },
  { code: "ams", city: "Amsterdam", country: "NL", host: "ams.gw.corvane.net", port: 443 },
];
const LONG_USER = "marguerite.delacroix-hernandez.support-team@corvane-example.com";

const connected = (more) => ({
  state: "connected", endpoint: "sg.gw.corvane.net", serverIp: "203.0.113.254", protocol: "TCP", tier: "paid",
  firewall: "full", sessionSecs: 360000, rxBytes: 987654321098, txBytes: 123456789012, rxRate: 154321987, txRate: 98765432, ...more,
});

// Each state: what the page is opened with, and the steps that bring it there.
const STATES = {
  "picker-latency": {
    opts: { answers: { ProbeServers: LATENCY }, storage: { hw_favs: ["tyo", "oslo"], hw_recent: ["mtl"] } },
    async reach(page) {
      await page.click("#picker");
      await page.waitForSelector('#picker-rows .loc-row[data-code="ams"] .lat');
    },
  },
  "tcp-after-udp": {
    opts: { clock: true, storage: { hw_settings: { proto: "auto" } } },
    async reach(page) {
      await h.snapshot(page, connected());
      await page.clock.fastForward(4000);
      await h.snapshot(page, connected());
      assert.equal(await h.visibleText(page, "#ep-proto"), "TCP (UDP unavailable, retrying)");
    },
  },
  "long-names": {
    opts: {
      answers: { FetchServers: LONG_SERVERS, ProbeServers: { "smb.gw.corvane.net": 1834, "llan.gw.corvane.net": -1 } },
      storage: { hw_account: { tier: "account", user: LONG_USER } },
    },
    async reach(page) {
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("hw_servers") || "[]").length === 3);
      await page.click("#picker");
      await page.locator('#picker-rows .loc-row[data-code="llan"]').click();
      await h.snapshot(page, connected({ endpoint: "smb.gw.corvane.net", serverIp: "2001:db8:85a3:4b1c:1319:8a2e:370:7348" }));
      await page.click("#picker");
      await page.waitForSelector('#picker-rows .loc-row[data-code="smb"] .lat');
    },
  },
  "blocked-login-refused": {
    opts: {},
    async reach(page) {
      await h.snapshot(page, { state: "error", error: "login denied — traffic blocked (kill switch)", reason: "login_rejected", blocking: true });
      await page.locator("#relogin").waitFor();
    },
  },
};

async function openIn(name, layout, width) {
  const { opts, reach } = STATES[name];
  const storage = { hw_layout: layout, ...opts.storage };
  const app = await h.openSignedIn(browser, { ...opts, storage, viewport: { width, height: 720 } });
  await reach(app.page);
  return app;
}

for (const name of Object.keys(STATES)) {
  test(`${name}: every text stays inside its card at widths from 380 to 1280 px`, async () => {
    const app = await openIn(name, "auto", 1040);
    const found = [];
    for (const width of WIDTHS) {
      await h.resize(app.page, width);
      for (const fault of await h.layoutFaults(app.page)) found.push(`${width} px: ${fault}`);
    }
    await h.close(app);
    const single = await openIn(name, "single", 470);
    for (const width of [380, 470, 800, 1040]) {
      await h.resize(single.page, width);
      for (const fault of await h.layoutFaults(single.page)) found.push(`single column, ${width} px: ${fault}`);
    }
    await h.close(single);
    assert.deepEqual(found, []);
  });
}

test("a long name is shortened with an ellipsis and keeps its whole text as the tooltip", async () => {
  const app = await openIn("long-names", "auto", 1040);
  const { page } = app;
  const names = ["#picker-title", "#rail-name", "#ep-loc .name", '#picker-rows .loc-row[data-code="llan"] .city'];
  let shortened = 0;
  for (const width of [1040, 800, 380]) {
    await h.resize(page, width);
    for (const selector of names) {
      const seen = await page.locator(selector).first().evaluate((n) => ({
        shown: n.checkVisibility(), text: n.textContent, title: n.title,
        cut: n.scrollWidth > n.clientWidth, ellipsis: getComputedStyle(n).textOverflow,
      }));
      if (!seen.shown) continue;
      assert.equal(seen.title, seen.text, `${selector} at ${width} px: the tooltip is the whole name`);
      if (!seen.cut) continue;
      shortened++;
      assert.equal(seen.ellipsis, "ellipsis", `${selector} at ${width} px`);
    }
  }
  assert.ok(shortened >= 4, `only ${shortened} names were long enough to be shortened`);
  await h.close(app);
});

test("the other pages keep long names and large numbers inside their cards at every width", async () => {
  const now = Date.now();
  const sessions = [LONG_CITY, LONG_WORD, "Amsterdam"].map((loc, i) => ({ ts: now - i * 3600000, secs: 99999, down: 987654321098, up: 12345678901, loc }));
  const app = await h.openSignedIn(browser, {
    answers: {
      FetchServers: LONG_SERVERS, CurrentWiFi: { connected: true, secured: true, ssid: "Café-Résidence-Étage-4-Invités-5G" },
      AccountInfo: { found: true, active: false, status: "suspended-pending-payment-review", period_end: "2025-06-30T23:59:59+02:00" },
    },
    storage: {
      hw_account: { tier: "account", user: LONG_USER }, hw_usage: { sessions },
      hw_settings: { wifiMode: "untrusted" }, hw_trusted: ["Café-Résidence-Étage-4-Invités-5G-Extension"],
    },
  });
  const { page } = app;
  const found = [];
  for (const name of ["usage", "account", "settings"]) {
    await h.goTo(page, name);
    for (const width of WIDTHS) {
      await h.resize(page, width);
      for (const fault of await h.layoutFaults(page)) found.push(`${name}, ${width} px: ${fault}`);
    }
    await h.resize(page, 1040);
  }
  await h.close(app);
  assert.deepEqual(found, []);
});

test("screenshots: each state in both layouts at 1040 and 800 px", async () => {
  for (const name of Object.keys(STATES)) {
    for (const layout of ["auto", "single"]) {
      for (const width of SHOT_WIDTHS) {
        const app = await openIn(name, layout, width);
        await h.resize(app.page, width);
        await h.screenshot(app, browser, `layout-${name}-${layout === "auto" ? "two-column" : "single-column"}-${width}`, { whole: true });
        await h.close(app);
      }
    }
  }
});
