// Drives the voting page in the system Chromium against the real roomfeed and
// ballotbox: the suggestions are listed, a member votes by display name and the
// vote lands in the room's vote database.
// Usage: node vote.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY
// (or ROOMFEED_BIN / BALLOTBOX_BIN, or TITLEVOTE_BUILD_DIR, in the environment).
// Exits with 77 when no Chromium is found (CHROMIUM, or chromium on PATH).
import assert from "node:assert/strict";
import { describe } from "node:test";

import { withSystem } from "./harness.mjs";
import { kBallotUrl, sqliteRows, stopProgram } from "./system.mjs";

const kNotFound = "User not found. Please enter your Matrix display name exactly as it appears in the room.";
const kNameHelp = "Type your display name exactly as the room shows it: capital letters, spaces, accents and " +
                  "emoji all count.";
const now = Math.floor(Date.now() / 1000);

const status = (page) => page.locator("#vote-status");
const myVote = (page) => page.locator("#my-vote");
// The titles of the cards marked as the member's vote.
const marked = (page) => page.locator("li.is-my-vote .suggestion-title").allTextContents();
const kChangeHint = "Pick another and vote again to change it.";
const nameBox = (page) => page.getByRole("textbox", { name: "Your display name" });

describe("a room with open suggestions", () => {
  const room = {
    roomId: "!movienight:chat.test",
    votePath: "movies",
    suggestions: [
      { user: "Ana", timestamp: now - 3600, message: "Blade Runner" },
      { user: "Bram", timestamp: now - 60, message: '<img src=x onerror="window.pwned=1">Spirited Away' },
      { user: "Dora 🎬", timestamp: (now - 3 * 3600) * 1000, message: "Arrival" },
      { user: "Ana", timestamp: now - 2 * 3600, message: "Casablanca", posted: true },
      { user: "Bram", timestamp: now - 5 * 3600, message: "Moon" },
    ],
    users: [
      { id: "@ana:chat.test", name: "Ana", posts: 9 },
      { id: "@bram:chat.test", name: "Bram", posts: 5 },
      { id: "@dora:chat.test", name: "Dora 🎬", posts: 2 },
    ],
  };
  const ctx = withSystem(room, { suggestions: 4, users: 3 });
  const votes = () => sqliteRows(ctx.data.votesDb, "SELECT * FROM votes ORDER BY id");

  ctx.step("the root leads to the room's page, which lists the open suggestions newest first", async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/`);
    assert.equal(new URL(page.url()).pathname, "/movies/");
    assert.equal(await page.title(), "Pick a Title!");
    const titles = page.locator(".suggestion-title");
    await titles.first().waitFor();
    assert.deepEqual(await titles.allTextContents(), [
      '<img src=x onerror="window.pwned=1">Spirited Away', "Blade Runner", "Arrival", "Moon",
    ]);
    const meta = await page.locator(".suggestion-meta").allTextContents();
    assert.deepEqual(meta.map((m) => m.split(" · ")[0]), ["by Bram", "by Ana", "by Dora 🎬", "by Bram"]);
    // The time given in milliseconds is shown as the same moment as in seconds.
    const shown = Date.parse(await page.locator(".suggestion-meta time").nth(2).getAttribute("datetime"));
    assert.equal(shown / 1000, now - 3 * 3600);
  });

  ctx.step("titles are shown as text and never run as markup", async () => {
    const { page } = ctx;
    assert.equal(await page.locator(".suggestion-list img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  ctx.step("a name that differs from the member's in letter case is refused, explained, in the server's words",
           async () => {
    const { page } = ctx;
    await page.getByText("Blade Runner", { exact: true }).click();
    assert.ok(await page.getByRole("radio", { name: /^Blade Runner/ }).isChecked());
    await nameBox(page).fill("ana");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: kNotFound }).waitFor();
    assert.equal((await status(page).textContent()).trim(),
                 `No member of this room is called \u201cana\u201d. ${kNameHelp} ${kNotFound}`);
    assert.equal(await myVote(page).isVisible(), false, "no vote is shown before one is accepted");
    assert.deepEqual(votes(), []);
  });

  ctx.step("a member's display name records the vote", async () => {
    const { page } = ctx;
    await nameBox(page).fill("Ana");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    const rows = votes();
    assert.equal(rows.length, 1);
    assert.deepEqual({ ...rows[0], id: undefined, vote_timestamp: undefined }, {
      id: undefined, vote_timestamp: undefined,
      voter_display_name: "Ana", selected_submission: "Blade Runner", submitter: "Ana",
      submission_time: now - 3600, cast_with: "display_name",
    });
    assert.ok(Math.abs(rows[0].vote_timestamp - Date.now() / 1000) < 120);
    await myVote(page).filter({ hasText: "your vote is on" }).waitFor();
    assert.equal(await myVote(page).textContent(), `Ana: your vote is on Blade Runner. ${kChangeHint}`);
    assert.deepEqual(await marked(page), ["Blade Runner"]);
    assert.equal(await page.locator("li.is-my-vote .my-vote-badge").textContent(), "Your vote");
  });

  ctx.step("the name is remembered and a vote can be changed with the keyboard alone", async () => {
    const { page } = ctx;
    const before = votes();
    await page.goto(`${kBallotUrl}/movies/`);
    await page.locator(".suggestion-title").first().waitFor();
    assert.equal(await nameBox(page).inputValue(), "Ana");
    // After a reload the page still shows where the vote stands.
    assert.equal(await myVote(page).textContent(), `Ana: your vote is on Blade Runner. ${kChangeHint}`);
    assert.deepEqual(await marked(page), ["Blade Runner"]);
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "reload");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "suggestion-0");
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "suggestion-1");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "suggestion-2");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "display-name");
    await page.keyboard.press("Enter");
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    const rows = votes();
    assert.equal(rows.length, 1);
    assert.equal(rows[0].selected_submission, "Arrival");
    assert.equal(rows[0].submitter, "Dora 🎬");
    assert.equal(rows[0].submission_time, (now - 3 * 3600) * 1000, "the time is sent back as it came");
    assert.ok(rows[0].id > before[0].id);
    // The later vote replaces the mark.
    assert.equal(await myVote(page).textContent(), `Ana: your vote is on Arrival. ${kChangeHint}`);
    assert.deepEqual(await marked(page), ["Arrival"]);
  });

  ctx.step("a server that cannot be reached is reported, not taken for a vote", async () => {
    const { page } = ctx;
    await stopProgram(ctx.system.ballot);
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: "Could not reach the server" }).waitFor();
  });
});

describe("a room without open suggestions", () => {
  const room = {
    roomId: "!quiet:chat.test",
    votePath: "quiet",
    suggestions: [{ user: "Ana", timestamp: now - 60, message: "Already posted", posted: true }],
    users: [{ id: "@ana:chat.test", name: "Ana", posts: 1 }],
  };
  const ctx = withSystem(room, { suggestions: 0, users: 1 });

  ctx.step("the page says so and has nothing to vote for", async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/quiet/`);
    await page.locator("#list-status").filter({ hasText: "No open suggestions yet" }).waitFor();
    assert.equal(await page.getByRole("radio").count(), 0);
    await nameBox(page).fill("Ana");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: "There is nothing to vote for yet." }).waitFor();
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT * FROM votes"), []);
  });
});
