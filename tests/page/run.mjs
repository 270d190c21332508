// Runs page test files under node's test runner, or skips (exit 77, ctest's SKIP_RETURN_CODE)
// when the browser or the npm packages are not installed; scripts/setup.sh installs both.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.HUSHWAY_CHROMIUM || "/usr/bin/chromium";
const missing = [];
try {
  fs.accessSync(chromium, fs.constants.X_OK);
} catch {
  missing.push(`${chromium} (Debian package chromium)`);
}
if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) {
  missing.push("tests/page/node_modules (npm ci in tests/page)");
}
if (missing.length) {
  console.log(`SKIP: the page tests need ${missing.join(" and ")}; scripts/setup.sh installs them`);
  process.exit(77);
}

const files = process.argv.slice(2).map((f) => path.resolve(here, f));
const run = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], { cwd: here, stdio: "inherit" });
process.exit(run.status ?? 1);
