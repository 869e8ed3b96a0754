// Makes the README's picture of the voting page: the real programs on the demo
// data (scripts/make-demo-data), a vote by Ana, and Chromium's screenshot of a
// phone-sized window. Run it in a network namespace of its own (own_network.sh)
// when something else may hold the ports 9080 and 9081.
// Usage: node screenshot.mjs ROOMFEED_BINARY BALLOTBOX_BINARY OUT.png
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { chromium, chromiumPath, kHere } from "./harness.mjs";
import { kBallotUrl, startSystem, stopSystem } from "./system.mjs";

const [roomfeed, ballotbox, out] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "titlevote-screenshot-"));
execFileSync(path.join(kHere, "../../scripts/make-demo-data"), [dir], { stdio: "inherit" });
fs.cpSync(path.join(kHere, "../../ballotbox/htm"), path.join(dir, "ballotbox", "htm"), { recursive: true });
// The demo's movie night has 22 suggestions, four of them already posted, and 8 members.
const system = await startSystem({ dir, slug: "movies" }, { roomfeed, ballotbox }, { suggestions: 18, users: 8 });
const browser = await chromium.launch({ executablePath: chromiumPath });
try {
  const page = await browser.newPage({ viewport: { width: 420, height: 900 }, deviceScaleFactor: 2 });
  await page.emulateMedia({ colorScheme: "light" });
  await page.goto(`${kBallotUrl}/movies/`);
  await page.getByText("Spirited Away", { exact: true }).click();
  await page.getByRole("textbox", { name: "Your display name" }).fill("Ana");
  await page.getByRole("button", { name: "Vote", exact: true }).click();
  await page.locator("#my-vote").filter({ hasText: "your vote is on" }).waitFor();
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await stopSystem(system);
  fs.rmSync(dir, { recursive: true, force: true });
}
