// Drives the voting page of rooms that show the outcome of their vote in the
// system Chromium against the real roomfeed and ballotbox: the room's title,
// the countdown to the closing time in the voter's language and time zone,
// the results in each of the rooms' choices of when counts are public, the
// closed vote, and axe-core on each of these states.
// Usage: node outcome.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import path from "node:path";
import { before, describe } from "node:test";

import { axeViolations } from "./axe.mjs";
import { withSystem } from "./harness.mjs";
import { kBallotUrl, rfc3339, safeId, sqlite, sqliteRows, waitFor } from "./system.mjs";

const now = Math.floor(Date.now() / 1000);
const kDay = 86400;
const kRefreshMs = 30000;
const kClosingFormat = {
  weekday: "long", year: "numeric", month: "long", day: "numeric",
  hour: "numeric", minute: "2-digit", timeZoneName: "short",
};

// Five members and three open suggestions; Casablanca was posted already, so
// a vote for it counts for no title.
const members = ["Ana", "Bram", "Cleo", "Dan", "Eve"].map((name, i) => ({ id: `@${name.toLowerCase()}:chat.test`,
                                                                          name, posts: i + 1 }));
const suggestions = [
  { user: "Bram", timestamp: now - 600, message: "Arrival" },
  { user: "Ana", timestamp: now - 3600, message: "Moon" },
  { user: "Cleo", timestamp: now - 7200, message: "Blade Runner" },
  { user: "Ana", timestamp: now - 9000, message: "Casablanca", posted: true },
];
const open = { suggestions: 3, users: members.length };
const vote = (name, submission) => {
  const s = suggestions.find((x) => x.message === submission);
  return { name, submission, submitter: s.user, time: s.timestamp };
};
const room = (settings) => ({ roomId: "!movienight:chat.test", votePath: "movies", suggestions, users: members,
                              ...settings });

const deadline = (page) => page.locator("#deadline");
const results = (page) => page.locator("#results");
const status = (page) => page.locator("#vote-status");
// Picks the suggestion `title` in the list (the results may name it too).
const pick = (page, title) =>
  page.locator("#suggestion-list .suggestion-title").getByText(title, { exact: true }).click();
const text = async (locator) => (await locator.textContent()).replace(/\s+/g, " ").trim();

// A page of its own with the voter's language and time zone, and with the
// page's clock standing still at `clockAt` (milliseconds) when given.
async function voterPage(ctx, { locale = "en-US", timezoneId = "UTC", clockAt, viewport } = {}) {
  const context = await ctx.browser.newContext({ locale, timezoneId, viewport });
  const page = ctx.watch(await context.newPage());
  if (clockAt !== undefined) {
    await page.clock.install({ time: clockAt - 1000 });
    await page.clock.pauseAt(clockAt);
  }
  return page;
}

async function openRoom(page) {
  await page.goto(`${kBallotUrl}/movies/`);
  await page.locator(".suggestion-title").first().waitFor();
}

const serverResults = async () => (await fetch(`${kBallotUrl}/movies/results`)).json();

// The results' titles as the page lists them, one line each, as a screen reader reads them.
const tallyLines = (page) => page.locator("#tally li").evaluateAll((items) =>
  items.map((li) => li.textContent.replace(/\s+/g, " ").trim()));

// What the page should list for the server's tally: the titles with votes, in the server's order.
function expectedLines(doc, mine) {
  const all = doc.voters;
  return doc.tally.filter((t) => t.votes > 0).map((t) =>
    `${t.submission} ${t.votes} ${t.votes === 1 ? "vote" : "votes"} (${Math.round((100 * t.votes) / all)}%)` +
    (t.submission === mine ? " Your vote" : ""));
}

// The parts of `ms` written in `locale` and `timeZone`, each of which the page's text must hold.
function closingParts(ms, locale, timeZone) {
  return new Intl.DateTimeFormat(locale, { ...kClosingFormat, timeZone }).formatToParts(ms)
    .filter((p) => p.type !== "literal").map((p) => p.value);
}

async function assertClosingTime(page, closesAt, locale, timeZone) {
  const time = deadline(page).locator("time");
  assert.equal(await time.getAttribute("datetime"), rfc3339(closesAt));
  assert.equal(await time.getAttribute("lang"), locale);
  const shown = await time.textContent();
  for (const part of closingParts(closesAt * 1000, locale, timeZone)) {
    assert.ok(shown.includes(part), `"${shown}" holds "${part}" (${locale}, ${timeZone})`);
  }
}

async function assertNoAxeFaults(page, what) {
  for (const [width, height] of [[360, 740], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await axeViolations(page), [], `${what} at ${width} px (${colorScheme})`);
    }
  }
  await page.emulateMedia({ colorScheme: null });
}

// The vote controls of the page that are turned off, by id.
const disabledControls = (page) => page.evaluate(() =>
  ["vote-button", "display-name", "nostr-button", "nostr-key", "vote-bar-go", "suggestions"]
    .filter((id) => document.getElementById(id).disabled));
const kControls = ["vote-button", "display-name", "nostr-button", "nostr-key", "vote-bar-go", "suggestions"];

describe("a room whose counts are open, with a title and a closing time days ahead", () => {
  const left = 2 * kDay + 3 * 3600 + 30 * 60;
  const closesAt = now + left;
  const ctx = withSystem(room({ title: "Next movie night", closesAt, results: "open",
                                votes: [vote("Ana", "Arrival"), vote("Bram", "Arrival"), vote("Cleo", "Moon"),
                                        vote("Dan", "Casablanca")] }), open);
  let page;

  ctx.step("the title is the heading and the window title", async () => {
    page = await voterPage(ctx, { locale: "en-US", timezoneId: "America/New_York", clockAt: now * 1000 });
    await openRoom(page);
    await page.getByRole("heading", { level: 1, name: "Next movie night" }).waitFor();
    assert.equal(await page.title(), "Next movie night");
  });

  ctx.step("the countdown counts in the voter's language and time zone", async () => {
    await deadline(page).filter({ hasText: "Time left" }).waitFor();
    assert.match(await text(deadline(page)), /^Voting closes on .+\. Time left: 2 days, 3 hours\.$/);
    await assertClosingTime(page, closesAt, "en-US", "America/New_York");
    // In the last hour the seconds count down too.
    await page.clock.pauseAt((closesAt - 45 * 60 - 10) * 1000);
    await page.clock.runFor(1000);
    assert.equal(await text(deadline(page).locator("span")), "45 minutes, 9 seconds");
    await page.clock.pauseAt((closesAt - 2) * 1000);
    await page.clock.runFor(1000);
    assert.equal(await text(deadline(page).locator("span")), "1 second");

    const german = await voterPage(ctx, { locale: "de-DE", timezoneId: "Europe/Berlin", clockAt: now * 1000 });
    await openRoom(german);
    await deadline(german).filter({ hasText: "Time left" }).waitFor();
    const unit = (u, n) => new Intl.NumberFormat("de-DE", { style: "unit", unit: u, unitDisplay: "long" }).format(n);
    assert.equal(await text(deadline(german).locator("span")),
                 new Intl.ListFormat("de-DE", { type: "unit", style: "long" }).format([unit("day", 2), unit("hour", 3)]));
    assert.equal(await deadline(german).locator("span").getAttribute("lang"), "de-DE");
    await assertClosingTime(german, closesAt, "de-DE", "Europe/Berlin");
    await german.context().close();
  });

  ctx.step("past the closing time, until the server calls the outcome final, the page says it is counting",
           async () => {
    // The page's clock is past the close; the server's is not, so its results stay open.
    const early = await voterPage(ctx, { clockAt: (closesAt + 5) * 1000 });
    await openRoom(early);
    await deadline(early).filter({ hasText: "Counting" }).waitFor();
    assert.match(await text(deadline(early)), /^Voting closed on .+\. Counting the last votes\u2026$/);
    assert.equal((await serverResults()).closed, false);
    assert.deepEqual(await disabledControls(early), []);
    await early.context().close();
  });

  ctx.step("the results are read as text: counts, shares, the lead, the turnout and the other votes", async () => {
    // axe-core waits on the page's timers, so this page keeps the real clock.
    page = await voterPage(ctx);
    await openRoom(page);
    await results(page).locator("#tally li").first().waitFor();
    assert.equal(await text(page.locator("#results-heading")), "Results so far");
    assert.equal(await text(page.locator("#turnout")), "4 of 5 members have voted.");
    assert.equal(await text(page.locator("#leading")), "Leading: \u201cArrival\u201d, with 2 votes (50%).");
    assert.deepEqual(await tallyLines(page), ["Arrival 2 votes (50%)", "Moon 1 vote (25%)"]);
    assert.equal(await text(page.locator("#tally-rest")),
                 "The other open suggestion has no votes. 1 vote (25%) is for a suggestion that is no longer open.");
    // The bars say the same as the words, and only to the eye.
    assert.deepEqual(await page.locator("#tally .tally-bar").evaluateAll((bars) =>
      bars.map((b) => [b.getAttribute("aria-hidden"), parseFloat(b.firstElementChild.style.width)])),
                     [["true", 50], ["true", 25]]);
  });

  ctx.step("a vote shows in the results at once, marked as the voter's, and the bar names it", async () => {
    await pick(page, "Moon");
    await page.getByRole("textbox", { name: "Your display name" }).fill("Eve");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    await page.locator("#turnout").filter({ hasText: "5 of 5 members have voted." }).waitFor();
    const doc = await serverResults();
    assert.deepEqual(doc.tally.map((t) => [t.submission, t.votes]).sort(),
                     [["Arrival", 2], ["Blade Runner", 0], ["Moon", 2]]);
    assert.deepEqual(await tallyLines(page), expectedLines(doc, "Moon"));
    assert.deepEqual(await page.locator("#tally li.is-my-vote .tally-title").allTextContents(), ["Moon"]);
    assert.equal(await text(page.locator("#leading")),
                 `Tied for the lead: \u201c${doc.leading[0]}\u201d and \u201c${doc.leading[1]}\u201d, with 2 votes each.`);
    assert.deepEqual([...doc.leading].sort(), ["Arrival", "Moon"]);
    assert.equal(await text(page.locator("#vote-bar-pick")), "Vote recorded: Moon");
    await assertNoAxeFaults(page, "open results with the voter's vote");
  });

  ctx.step("every 30 seconds the results follow votes cast elsewhere", async () => {
    page = await voterPage(ctx, { clockAt: Date.now() });
    await openRoom(page);
    await page.locator("#leading").filter({ hasText: "Tied" }).waitFor();
    const res = await fetch(`${kBallotUrl}/movies/getVotes`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ voter_display_name: "Ana", selected_submission: "Moon", submitter: "Ana",
                             submission_time: now - 3600 }),
    });
    assert.equal(res.status, 200);
    await page.clock.runFor(kRefreshMs - 1000);
    assert.equal(await text(page.locator("#leading")).then((t) => t.startsWith("Tied")), true,
                 "nothing changes before the period is up");
    await page.clock.runFor(1000);
    await page.locator("#leading").filter({ hasText: "Leading: \u201cMoon\u201d, with 3 votes (60%)." }).waitFor();
    assert.deepEqual(await tallyLines(page), ["Moon 3 votes (60%)", "Arrival 1 vote (20%)"]);
  });

  ctx.step("a pick that leaves the list at a refresh is said, not dropped silently", async () => {
    await pick(page, "Blade Runner");
    const bot = path.join(ctx.data.dir, `suggestions_${safeId("!movienight:chat.test")}.db`);
    sqlite(bot, "UPDATE suggestions SET is_posted = 1 WHERE message = 'Blade Runner';");
    await waitFor("ballotbox to serve the new list", async () => {
      const doc = await (await fetch(`${kBallotUrl}/movies/submissions`)).json();
      return !doc.Submissions.some((s) => s.submission === "Blade Runner");
    }, { ms: 90000, procs: [ctx.system.feed, ctx.system.ballot] });
    await page.clock.runFor(kRefreshMs);
    const listStatus = page.locator("#list-status");
    await listStatus.filter({ hasText: "Your pick" }).waitFor();
    assert.equal(await text(listStatus), "The list was updated: 1 suggestion is no longer open. Your pick, " +
                                         "\u201cBlade Runner\u201d, is no longer open: pick another.");
    assert.equal(await listStatus.getAttribute("aria-live"), "polite");
    assert.equal(await page.getByRole("radio", { checked: true }).count(), 0);
    assert.equal(await text(page.locator("#vote-bar-pick")), "Pick a suggestion, then vote below.");
  });
});

describe("a room whose counts show after a closing time days ahead", () => {
  const closesAt = now + 3 * kDay;
  const ctx = withSystem(room({ closesAt, votes: [vote("Ana", "Arrival"), vote("Bram", "Moon")] }), open);

  ctx.step("the turnout shows and the page says when the counts will", async () => {
    const page = await voterPage(ctx, { timezoneId: "Asia/Tokyo" });
    await openRoom(page);
    await page.locator("#turnout").filter({ hasText: "members have voted" }).waitFor();
    assert.equal(await page.title(), "Pick a Title!", "a room without a title keeps the heading");
    assert.equal(await text(page.getByRole("heading", { level: 1 })), "Pick a Title!");
    assert.equal(await text(page.locator("#turnout")), "2 of 5 members have voted.");
    assert.match(await text(page.locator("#results-note")), /^The counts will show here when voting closes, on .+\.$/);
    assert.equal(await page.locator("#results-note time").getAttribute("datetime"), rfc3339(closesAt));
    assert.equal(await page.locator("#tally li").count(), 0);
    assert.equal(await page.locator("#leading").isVisible(), false);
    const doc = await serverResults();
    assert.deepEqual([doc.visible, doc.tally, doc.leading, doc.other_votes], [false, null, null, null]);
    await assertNoAxeFaults(page, "counts not yet public");

    await pick(page, "Blade Runner");
    await page.getByRole("textbox", { name: "Your display name" }).fill("Cleo");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await page.locator("#turnout").filter({ hasText: "3 of 5 members have voted." }).waitFor();
    assert.equal(await page.locator("#tally li").count(), 0, "a vote does not show counts before the close");
  });
});

describe("a room whose vote has closed in a tie", () => {
  const closesAt = now - 3600;
  const ctx = withSystem(room({ title: "Book club pick", closesAt,
                                votes: [vote("Ana", "Arrival"), vote("Bram", "Moon"), vote("Cleo", "Arrival"),
                                        vote("Dan", "Moon"), vote("Eve", "Casablanca")] }), open);

  ctx.step("the page says when voting closed and that it ended in a tie, with the final counts", async () => {
    const page = await voterPage(ctx);
    await openRoom(page);
    await deadline(page).filter({ hasText: "Voting closed on" }).waitFor();
    const doc = await serverResults();
    assert.deepEqual([doc.closed, doc.visible, [...doc.leading].sort()], [true, true, ["Arrival", "Moon"]]);
    assert.match(await text(deadline(page)),
                 new RegExp(`^Voting closed on .+\\. It is a tie between \u201c${doc.leading[0]}\u201d and ` +
                            `\u201c${doc.leading[1]}\u201d, with 2 votes each\\.$`));
    await assertClosingTime(page, closesAt, "en-US", "UTC");
    assert.equal(await text(page.locator("#results-heading")), "Final results");
    assert.equal(await page.locator("#leading").isVisible(), false, "the outcome is said once, under the heading");
    assert.deepEqual(await tallyLines(page), expectedLines(doc));
    assert.equal(await text(page.locator("#tally-rest")),
                 "The other open suggestion has no votes. 1 vote (20%) is for a suggestion that is no longer open.");
  });

  ctx.step("the vote controls are off and say why", async () => {
    const page = await voterPage(ctx);
    await openRoom(page);
    await page.locator("#closed-note").waitFor();
    assert.match(await text(page.locator("#closed-note")),
                 /^Voting closed on .+: votes are no longer taken or withdrawn\.$/);
    assert.deepEqual(await disabledControls(page), kControls);
    for (const id of ["vote-button", "nostr-button", "vote-bar-go"]) {
      const described = (await page.locator(`#${id}`).getAttribute("aria-describedby")).split(" ");
      assert.ok(described.includes("closed-note"), `${id} is described by the note`);
    }
    assert.equal(await text(page.locator("#vote-bar-pick")), "Voting has closed.");
    assert.ok(await page.getByRole("radio", { name: /^Arrival/ }).isDisabled());
    // The server refuses what the page no longer offers.
    const res = await fetch(`${kBallotUrl}/movies/getVotes`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ voter_display_name: "Ana", selected_submission: "Moon" }),
    });
    assert.deepEqual([res.status, await res.text()], [403, "Voting has closed\n"]);
    assert.equal(sqliteRows(ctx.data.votesDb, "SELECT selected_submission FROM votes WHERE voter_display_name = 'Ana'")[0]
      .selected_submission, "Arrival");
    await assertNoAxeFaults(page, "a closed vote");
  });
});

describe("a room whose counts are never published, after its closing time", () => {
  const closesAt = now - 60;
  const ctx = withSystem(room({ closesAt, results: "hidden", votes: [vote("Ana", "Arrival"), vote("Bram", "Moon")] }),
                         open);

  ctx.step("the page says voting closed, gives the turnout and says the counts are not published", async () => {
    const page = await voterPage(ctx);
    await openRoom(page);
    await page.locator("#results-note").filter({ hasText: "not published" }).waitFor();
    assert.match(await text(deadline(page)), /^Voting closed on [^.]+\.$/);
    assert.equal(await text(page.locator("#results-note")), "The counts are not published in this room.");
    assert.equal(await text(page.locator("#turnout")), "2 of 5 members have voted.");
    assert.equal(await page.locator("#tally li").count(), 0);
    assert.deepEqual(await disabledControls(page), kControls);
    const doc = await serverResults();
    assert.deepEqual([doc.closed, doc.visible, doc.tally], [true, false, null]);
    await assertNoAxeFaults(page, "a closed vote without published counts");
  });
});

describe("a room whose vote closes while its page is open", () => {
  // Far enough ahead for the programs to start and a vote to be cast, near
  // enough for the test to wait for it; set as the suite starts.
  const settings = room({});
  let closesAt;
  before(() => {
    closesAt = Math.floor(Date.now() / 1000) + 20;
    settings.closesAt = closesAt;
  });
  const ctx = withSystem(settings, open);
  let page;
  let stale;

  ctx.step("before the close a vote is taken and the counts wait for the close", async () => {
    page = await voterPage(ctx);
    await openRoom(page);
    await deadline(page).filter({ hasText: "Time left" }).waitFor();
    await pick(page, "Arrival");
    await page.getByRole("textbox", { name: "Your display name" }).fill("Ana");
    await page.getByRole("button", { name: "Vote", exact: true }).click();
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    await page.locator("#turnout").filter({ hasText: "1 of 5 members has voted." }).waitFor();
    // A second page whose clock stops before the close still offers the vote.
    stale = await voterPage(ctx, { clockAt: (closesAt - 60) * 1000 });
    await openRoom(stale);
    await deadline(stale).filter({ hasText: "Time left" }).waitFor();
  });

  ctx.step("at the close the page turns to the outcome by itself and says so", async () => {
    await page.locator("#deadline.closed").waitFor({ timeout: 60000 });
    assert.match(await text(deadline(page)),
                 /^Voting closed on .+\. The winner is \u201cArrival\u201d, with 1 vote \(100%\)\.$/);
    assert.equal(await text(status(page)), "Voting has closed.");
    assert.deepEqual(await disabledControls(page), kControls);
    assert.deepEqual(await tallyLines(page), ["Arrival 1 vote (100%) Your vote"]);
  });

  ctx.step("a vote sent after the close is refused in one message and the page closes too", async () => {
    await waitFor("the server to close the vote", async () => (await serverResults()).closed);
    await pick(stale, "Moon");
    await stale.getByRole("textbox", { name: "Your display name" }).fill("Bram");
    await stale.getByRole("button", { name: "Vote", exact: true }).click();
    await status(stale).filter({ hasText: "Voting has closed" }).waitFor();
    assert.equal(await text(status(stale)), "Voting has closed, so nothing was changed.");
    await stale.locator("#closed-note").waitFor();
    assert.deepEqual(await disabledControls(stale), kControls);
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT voter_display_name FROM votes"), [{ voter_display_name: "Ana" }]);
  });
});
