// Drives the voting page of a room with a long list in the system Chromium
// against the real roomfeed and ballotbox: on phone screens the way to vote
// stays in reach without covering what the member reads, the list follows the
// feed while the page is open, and axe-core finds nothing to fault.
// Usage: node list.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import path from "node:path";
import { describe } from "node:test";

import { axeViolations } from "./axe.mjs";
import { withSystem } from "./harness.mjs";
import { kBallotUrl, safeId, sqlite, sqliteRows, waitFor } from "./system.mjs";

const now = Math.floor(Date.now() / 1000);
const kTitles = ["Blade Runner", "Spirited Away", "The Third Man", "Paddington 2", "Arrival", "Seven Samurai",
  "Amélie", "Mad Max: Fury Road", "The Grand Budapest Hotel", "Parasite", "Casablanca", "Knives Out",
  "Princess Mononoke", "In the Mood for Love", "The Iron Giant", "Hot Fuzz", "Metropolis",
  "A title long enough to need two lines on the narrowest phone screens there are"];
const kRefreshMs = 30000;

// The box of the first element matching `selector`, relative to the viewport.
const box = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
}, selector);

describe("a room with a long list", () => {
  const room = {
    roomId: "!movienight:chat.test",
    votePath: "movies",
    suggestions: kTitles.map((message, i) => ({ user: i % 2 ? "Bram" : "Ana", timestamp: now - 3600 * (i + 1), message })),
    users: [
      { id: "@ana:chat.test", name: "Ana", posts: 9 },
      { id: "@bram:chat.test", name: "Bram", posts: 5 },
    ],
  };
  const ctx = withSystem(room, { suggestions: kTitles.length, users: 2 });
  const votes = () => sqliteRows(ctx.data.votesDb, "SELECT voter_display_name, selected_submission FROM votes");

  for (const [width, height] of [[320, 568], [360, 740], [390, 844]]) {
    ctx.step(`on a ${width} px phone the way to vote stays in reach and covers nothing focused`, async () => {
      const { page } = ctx;
      await page.setViewportSize({ width, height });
      await page.goto(`${kBallotUrl}/movies/`);
      await page.locator(".suggestion-title").first().waitFor();
      assert.equal(await page.locator(".suggestion-title").count(), kTitles.length);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
                "the page is no wider than the screen");
      // Far down the list, the bar is on screen and names the pick.
      await page.getByText("Princess Mononoke", { exact: true }).click();
      const bar = await box(page, "#vote-bar");
      assert.ok(bar.top >= 0 && bar.bottom <= height + 0.5, `the bar is on screen: ${JSON.stringify(bar)}`);
      assert.equal(await page.locator("#vote-bar-pick").textContent(), "Your pick: Princess Mononoke");
      const picked = await box(page, "#suggestion-list li:nth-child(13) label");
      assert.ok(picked.bottom <= bar.top + 0.5, "the bar does not cover the picked card");
      // Moving through the list by keyboard keeps the focused card clear of the bar.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const focusedCard = await page.evaluate(() => {
        const r = document.activeElement.closest("label").getBoundingClientRect();
        return { id: document.activeElement.id, bottom: r.bottom };
      });
      assert.equal(focusedCard.id, "suggestion-14");
      assert.ok(focusedCard.bottom <= (await box(page, "#vote-bar")).top + 0.5, "the focused card is not under the bar");
      // The bar leads to the display name; Enter there votes and the answer is on screen.
      await page.getByRole("radio", { name: /^Princess Mononoke/ }).check();
      await page.getByRole("button", { name: "Cast vote" }).click();
      assert.equal(await page.evaluate(() => document.activeElement.id), "display-name");
      const input = await box(page, "#display-name");
      assert.ok(input.top >= 0 && input.bottom <= (await box(page, "#vote-bar")).top + 0.5,
                "the display name field is on screen above the bar");
      await page.locator("#display-name").fill("Bram");
      await page.keyboard.press("Enter");
      await page.locator("#vote-status").filter({ hasText: "Vote recorded successfully" }).waitFor();
      const answer = await box(page, "#vote-status");
      assert.ok(answer.top >= 0 && answer.bottom <= height + 0.5, "the answer is on screen");
      assert.deepEqual(votes(), [{ voter_display_name: "Bram", selected_submission: "Princess Mononoke" }]);
      // At the end of the page the bar sits in its place, below everything else.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const end = await box(page, "#vote-bar");
      const last = await box(page, "#vote-status");
      assert.ok(last.bottom <= end.top + 0.5, "at the end nothing is under the bar");
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        assert.deepEqual(await axeViolations(page), [], `axe-core finds no fault (${colorScheme})`);
      }
      await page.emulateMedia({ colorScheme: null });
    });
  }

  ctx.step("the Matrix sign-in and key-linking pages have nothing axe-core faults either", async () => {
    const { page } = ctx;
    for (const [width, height] of [[360, 740], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      for (const name of ["matrix-login", "link"]) {
        for (const colorScheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme });
          await page.goto(`${kBallotUrl}/movies/${name}`);
          assert.deepEqual(await axeViolations(page), [], `${name} at ${width} px (${colorScheme})`);
        }
      }
    }
  });

  ctx.step("the bar without a pick asks for one and votes for nothing", async () => {
    const { page } = ctx;
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(`${kBallotUrl}/movies/`);
    await page.locator(".suggestion-title").first().waitFor();
    assert.equal(await page.locator("#vote-bar-pick").textContent(), "Pick a suggestion, then vote below.");
    await page.getByRole("button", { name: "Cast vote" }).click();
    await page.locator("#vote-status").filter({ hasText: "Pick a suggestion first." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "suggestion-0");
  });

  ctx.step("every 30 seconds the list follows the feed, keeping the pick and saying what changed", async () => {
    const { page } = ctx;
    // The page's clock stands still unless the test moves it.
    const t0 = Date.now();
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(t0 + 1000);
    await page.goto(`${kBallotUrl}/movies/`);
    await page.locator(".suggestion-title").first().waitFor();
    const radio = page.getByRole("radio", { name: /^Arrival/ });
    await radio.check();
    await radio.focus();
    // The room bot posts one suggestion and closes another; roomfeed and
    // ballotbox take it up within their own 30-second periods.
    const bot = path.join(ctx.data.dir, `suggestions_${safeId(room.roomId)}.db`);
    sqlite(bot, `INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES ('Bram', ${now}, 'Moon', 0);\n` +
                "UPDATE suggestions SET is_posted = 1 WHERE message = 'Hot Fuzz';");
    await waitFor("ballotbox to serve the new list", async () => {
      const doc = await (await fetch(`${kBallotUrl}/movies/submissions`)).json();
      const titles = doc.Submissions.map((s) => s.submission);
      return titles.includes("Moon") && !titles.includes("Hot Fuzz");
    }, { ms: 90000, procs: [ctx.system.feed, ctx.system.ballot] });
    // Nothing changes on the page before its period is up.
    await page.clock.runFor(kRefreshMs - 1000);
    assert.equal(await page.getByText("Moon", { exact: true }).count(), 0);
    await page.clock.runFor(1000);
    await page.getByText("Moon", { exact: true }).waitFor();
    const titles = await page.locator(".suggestion-title").allTextContents();
    assert.equal(titles[0], "Moon");
    assert.ok(!titles.includes("Hot Fuzz"));
    const status = page.locator("#list-status");
    assert.equal(await status.textContent(),
                 "The list was updated: 1 new suggestion, 1 suggestion is no longer open.");
    assert.equal(await status.getAttribute("aria-live"), "polite");
    assert.ok(await radio.isChecked(), "the pick is kept");
    assert.equal(await page.evaluate(() => document.activeElement.closest("label").textContent.startsWith("Arrival")),
                 true, "the focus stays on the pick");
    // A period without change leaves the page as it is.
    await page.evaluate(() => { document.getElementById("suggestion-list").dataset.probe = "kept"; });
    const first = await page.locator("#suggestion-0").elementHandle();
    await page.clock.runFor(kRefreshMs);
    await page.waitForTimeout(500);
    assert.ok(await first.evaluate((el) => el.isConnected), "an unchanged list is not drawn again");
  });
});
