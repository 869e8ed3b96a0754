// What every browser test file shares: the system Chromium and playwright-core,
// the program paths from the command line, and a suite that runs the real
// programs on a fresh data directory with a fresh browser.
// A test file run as `node X.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY` (or with
// ROOMFEED_BIN / BALLOTBOX_BIN, or TITLEVOTE_BUILD_DIR, in the environment)
// exits with 77 when no Chromium is found (CHROMIUM, or chromium on PATH).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, it } from "node:test";

import { logsOf, makeDataDir, startSystem, stopSystem } from "./system.mjs";

export const kHere = path.dirname(new URL(import.meta.url).pathname);

function findChromium() {
  if (process.env.CHROMIUM) return fs.existsSync(process.env.CHROMIUM) ? process.env.CHROMIUM : null;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* not here */ }
    }
  }
  return null;
}

export const chromiumPath = findChromium();
if (!chromiumPath) {
  console.log("SKIP: no Chromium found (set CHROMIUM or put chromium on PATH)");
  process.exit(77);
}

// A package this folder's package.json names; "npm ci" here installs them.
export async function importDependency(name) {
  try {
    return await import(name);
  } catch (e) {
    console.error(`${name} is missing (run "npm ci" in ${kHere}): ${e.message}`);
    process.exit(1);
  }
}

export const { chromium } = await importDependency("playwright-core");

// The sqlite3 shell is a tool of these tests alone; say so plainly when it is missing.
try {
  execFileSync("sqlite3", ["-version"], { stdio: "ignore" });
} catch {
  console.error("the sqlite3 command-line shell is needed to make the room bot databases");
  process.exit(1);
}

const buildDir = process.env.TITLEVOTE_BUILD_DIR;
export const bins = {
  roomfeed: process.argv[2] || process.env.ROOMFEED_BIN || (buildDir && path.join(buildDir, "roomfeed", "roomfeed")),
  ballotbox: process.argv[3] || process.env.BALLOTBOX_BIN || (buildDir && path.join(buildDir, "ballotbox", "ballotbox")),
};
if (!bins.roomfeed || !bins.ballotbox) {
  console.error(`usage: node ${path.basename(process.argv[1])} ROOMFEED_BINARY BALLOTBOX_BINARY`);
  process.exit(2);
}

// Runs the suite it is called in against a fresh data directory made from
// `room` (read when the suite starts, so an earlier `before` may still fill it
// in) and a fresh browser with one page. `ctx.step` is a test that fails on
// errors the page's script raised and adds the system's logs to any failure.
export function withSystem(room, expect) {
  const ctx = { data: null, system: null, browser: null, page: null, pageErrors: [] };
  ctx.watch = (page) => {
    page.on("pageerror", (e) => { ctx.pageErrors.push(e.message); });
    return page;
  };
  before(async () => {
    ctx.data = makeDataDir(room);
    ctx.system = await startSystem(ctx.data, bins, expect);
    ctx.browser = await chromium.launch({ executablePath: chromiumPath });
    ctx.page = ctx.watch(await ctx.browser.newPage());
  });
  after(async () => {
    if (ctx.browser) await ctx.browser.close();
    if (ctx.system) await stopSystem(ctx.system);
    if (ctx.data) fs.rmSync(ctx.data.dir, { recursive: true, force: true });
  });
  ctx.step = (name, fn) => it(name, async () => {
    try {
      await fn();
      assert.deepEqual(ctx.pageErrors, [], "the page's script raised errors");
    } catch (e) {
      e.message += "\n" + logsOf(ctx.system);
      throw e;
    }
  });
  return ctx;
}
