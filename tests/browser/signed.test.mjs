// Drives the pages of a room that takes signed votes only ("proof: signed") in
// the system Chromium against the real roomfeed and ballotbox, with a fake
// Matrix homeserver and a NIP-07 signer in this process: the voting page has
// no display-name card, the key-linking page has the member sign in with
// Matrix first, the sign-in's outcome is in view on a phone and leads back,
// and a signed-in member sees the vote the server holds for them and can
// withdraw it. axe-core checks each of these states.
// Usage: node signed.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import { after, before, describe } from "node:test";

import { axeViolations } from "./axe.mjs";
import { fakeHomeserver } from "./fake_homeserver.mjs";
import { importDependency, withSystem } from "./harness.mjs";
import { kBallotUrl, sqliteRows } from "./system.mjs";

await importDependency("nostr-tools/pure");
const { FakeSigner } = await import("./fake_signer.mjs");

const now = Math.floor(Date.now() / 1000);
const kSessionKey = "titlevote.matrixSession:/movies/";
const kPhone = { width: 360, height: 640 };

// Picks the suggestion `title` in the list (the results may name it too).
const pick = (page, title) =>
  page.locator("#suggestion-list .suggestion-title").getByText(title, { exact: true }).click();
const text = async (locator) => (await locator.textContent()).replace(/\s+/g, " ").trim();
const status = (page) => page.locator("#vote-status");
const loginStatus = (page) => page.locator("#login-status");
const focusedId = (page) => page.evaluate(() => document.activeElement.id);
const focusedText = (page) => page.evaluate(() => document.activeElement.textContent);

// Whether the element `selector` names lies wholly inside the window.
const inView = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight + 0.5 && r.height > 0;
}, selector);

async function assertNoAxeFaults(page, what) {
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await axeViolations(page), [], `${what} (${colorScheme})`);
  }
  await page.emulateMedia({ colorScheme: null });
}

const post = async (endpoint, body) => {
  const res = await fetch(`${kBallotUrl}/movies/${endpoint}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
};

describe("a room that takes signed votes only", () => {
  const homeserver = fakeHomeserver({ "tok-ana": "@ana:chat.test", "tok-bram": "@bram:chat.test",
                                      "tok-ana-phone": "@ana:chat.test" },
                                    { ana: { password: "correct horse", userId: "@ana:chat.test" } });
  const room = {
    roomId: "!movienight:chat.test",
    votePath: "movies",
    title: "Movie night",
    results: "open",
    proof: "signed",
    suggestions: [
      { user: "Bram", timestamp: now - 600, message: "Arrival" },
      { user: "Ana", timestamp: now - 3600, message: "Moon" },
      { user: "Bram", timestamp: now - 7200, message: "Blade Runner" },
    ],
    users: [
      { id: "@ana:chat.test", name: "Ana", posts: 9 },
      { id: "@bram:chat.test", name: "Bram", posts: 5 },
    ],
  };
  before(async () => { room.homeserver = `http://localhost:${await homeserver.start()}`; });
  after(() => homeserver.stop());
  const ctx = withSystem(room, { suggestions: 3, users: 2 });
  const votes = () => sqliteRows(ctx.data.votesDb, "SELECT voter_display_name, selected_submission FROM votes");
  const signer = new FakeSigner();
  let page;

  ctx.step("the voting page has no display-name card and leads to the signed ways", async () => {
    page = ctx.watch(await (await ctx.browser.newContext({ viewport: kPhone })).newPage());
    await signer.install(page);
    await page.goto(`${kBallotUrl}/movies/`);
    await page.locator("#proof-note").waitFor();
    assert.equal(await text(page.locator("#proof-note")), "This room takes only votes signed with Nostr or Matrix.");
    assert.equal(await page.getByRole("textbox", { name: "Your display name" }).count(), 0);
    assert.equal(await page.getByRole("heading", { name: "Vote with your display name" }).count(), 0);
    await pick(page, "Arrival");
    await page.getByRole("button", { name: "Cast vote" }).click();
    assert.equal(await focusedId(page), "nostr-key");
    await assertNoAxeFaults(page, "the voting page without the name card");
    // What the page no longer offers, the server refuses.
    assert.deepEqual(await post("getVotes", { voter_display_name: "Ana", selected_submission: "Arrival" }),
                     { status: 403, text: "This room takes votes signed with Nostr or Matrix only\n" });
    assert.deepEqual(votes(), []);
  });

  ctx.step("the key-linking page asks for a Matrix sign-in before anything else", async () => {
    await page.goto(`${kBallotUrl}/movies/link`);
    await page.locator("#matrix-first").waitFor();
    assert.equal(await text(page.locator("#matrix-first h2")), "First, sign in with Matrix");
    await page.locator("#link-card").waitFor({ state: "hidden" });
    assert.equal(await page.getByRole("textbox", { name: "Your Nostr key" }).count(), 0);
    await assertNoAxeFaults(page, "the key-linking page before the sign-in");
    await page.getByRole("link", { name: "Sign in with Matrix" }).click();
    await page.waitForURL(`${kBallotUrl}/movies/matrix-login?next=link`);
  });

  ctx.step("on a phone every sign-in outcome is brought into view and focused", async () => {
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    const cases = [
      { why: "a wrong password", fill: async () => {
        await page.getByLabel("Your Matrix user name").fill("ana");
        await page.getByLabel("Your password").fill("wrong");
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
      }, expect: "Wrong user name or password." },
      { why: "a token the homeserver does not know", fill: async () => {
        await page.getByLabel("Your Matrix access token").fill("tok-nobody");
        await page.getByRole("button", { name: "Sign in with the token" }).click();
      }, expect: "Invalid access token" },
    ];
    for (const c of cases) {
      await page.evaluate(() => window.scrollTo(0, 0));
      await c.fill();
      await loginStatus(page).filter({ hasText: c.expect }).waitFor();
      assert.equal(await loginStatus(page).getAttribute("class"), "status error", c.why);
      assert.ok(await inView(page, "#login-status"), `${c.why}: the error is in view`);
      assert.equal(await focusedId(page), "login-status", `${c.why}: the error has the focus`);
    }
    await assertNoAxeFaults(page, "a refused sign-in at 360 px");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByLabel("Your Matrix user name").fill("ana");
    await page.getByLabel("Your password").fill("correct horse");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await loginStatus(page).filter({ hasText: "Signed in as Ana." }).waitFor();
    assert.equal(await text(loginStatus(page)), "Signed in as Ana. Go back to linking your key");
    assert.ok(await inView(page, "#login-status"), "the success is in view");
    assert.equal(await focusedText(page), "Go back to linking your key", "its way back has the focus");
    await assertNoAxeFaults(page, "a sign-in at 360 px");
    await page.keyboard.press("Enter");
    await page.waitForURL(`${kBallotUrl}/movies/link`);
  });

  ctx.step("signed in, the member links a key to their own name, and the link carries the session", async () => {
    const sent = [];
    page.on("request", (r) => { if (r.url().endsWith("/linkNpub")) sent.push(JSON.parse(r.postData())); });
    await page.locator("#matrix-first").filter({ hasText: "Signed in as Ana." }).waitFor();
    const name = page.getByRole("textbox", { name: "Your display name" });
    assert.equal(await name.inputValue(), "Ana");
    assert.equal(await name.getAttribute("readonly"), "");
    await assertNoAxeFaults(page, "the key-linking page signed in");
    await page.getByRole("button", { name: "Use my Nostr extension" }).click();
    await page.locator("#link-status").filter({ hasText: "taken from your Nostr extension" }).waitFor();
    await page.getByRole("button", { name: "Link my key" }).click();
    await page.locator("#link-status").filter({ hasText: "Linked successfully" }).waitFor();
    page.removeAllListeners("request");
    const session = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), kSessionKey);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].session_token, session.token);
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT npub_hex, display_name FROM nostr_links"),
                     [{ npub_hex: signer.key.pk, display_name: "Ana" }]);
    // Without the session the same link is refused.
    const again = await post("linkNpub", { ...sent[0], session_token: undefined });
    assert.deepEqual(again, { status: 403, text: "Sign in with Matrix as this member to link a key\n" });
  });

  ctx.step("the member's vote, cast on another device, is the one the page shows", async () => {
    await page.goto(`${kBallotUrl}/movies/`);
    await pick(page, "Moon");
    await page.getByRole("button", { name: "Vote with Nostr" }).click();
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    await page.locator("#tally li").filter({ hasText: "Moon" }).waitFor();
    assert.deepEqual(await page.locator("#tally li").allTextContents(), ["Moon 1 vote (100%) Your vote"]);
    // Another device signs in as Ana and votes for Arrival.
    const auth = await post("matrixAuth", { access_token: "tok-ana-phone", homeserver: room.homeserver });
    assert.equal(auth.status, 200, auth.text);
    const phone = JSON.parse(auth.text).session_token;
    assert.equal((await post("matrixVote", { session_token: phone, selected_submission: "Arrival",
                                             submitter: "Bram", submission_time: now - 600 })).status, 200);
    await page.reload();
    await page.locator("#my-vote").filter({ hasText: "Arrival" }).waitFor();
    assert.equal(await text(page.locator("#my-vote")),
                 "Ana: your vote is on Arrival. Pick another and vote again to change it.");
    assert.deepEqual(await page.locator("li.is-my-vote .suggestion-title").allTextContents(), ["Arrival"]);
    await page.locator("#tally li").filter({ hasText: "Arrival" }).waitFor();
    assert.deepEqual(await page.locator("#tally li").allTextContents(), ["Arrival 1 vote (100%) Your vote"]);
  });

  ctx.step("withdrawing deletes the vote, and the page and its results follow", async () => {
    const withdraw = page.getByRole("button", { name: "Withdraw my vote" });
    await withdraw.click();
    await status(page).filter({ hasText: "Vote withdrawn" }).waitFor();
    assert.equal(await text(status(page)),
                 "Vote withdrawn: no vote is stored under Ana now. Pick a suggestion and vote to cast a new one.");
    assert.deepEqual(votes(), []);
    await page.locator("#turnout").filter({ hasText: "0 of 2 members have voted." }).waitFor();
    assert.equal(await page.locator("#tally li").count(), 0);
    assert.equal(await page.locator("#my-vote").isVisible(), false);
    assert.equal(await page.locator("li.is-my-vote").count(), 0);
    assert.equal(await withdraw.isVisible(), false);
    assert.equal(await focusedText(page), "Vote as Ana", "the way to vote again has the focus");
    await assertNoAxeFaults(page, "the voting page after a withdrawal");
    await page.reload();
    await page.getByRole("button", { name: "Vote as Ana" }).waitFor();
    assert.equal(await page.locator("#my-vote").isVisible(), false, "the withdrawal holds after a reload");
  });

  ctx.step("back from a sign-in, the pick is kept and the vote button is in view and focused", async () => {
    await page.getByRole("button", { name: "Sign out" }).click();
    await pick(page, "Blade Runner");
    await page.getByRole("link", { name: "Sign in with Matrix" }).click();
    await page.waitForURL(`${kBallotUrl}/movies/matrix-login`);
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    await page.getByLabel("Your Matrix access token").fill("tok-bram");
    await page.getByRole("button", { name: "Sign in with the token" }).click();
    await loginStatus(page).filter({ hasText: "Signed in as Bram." }).waitFor();
    assert.equal(await focusedText(page), "Go to the voting page");
    await page.keyboard.press("Enter");
    await page.waitForURL(`${kBallotUrl}/movies/`);
    await page.waitForFunction(() => document.activeElement.id === "matrix-vote");
    assert.ok(await inView(page, "#matrix-vote"), "the vote button is in view");
    assert.ok(await page.getByRole("radio", { name: /^Blade Runner/ }).isChecked(), "the pick is kept");
    await page.keyboard.press("Enter");
    await status(page).filter({ hasText: "Vote recorded successfully" }).waitFor();
    assert.deepEqual(votes(), [{ voter_display_name: "Bram", selected_submission: "Blade Runner" }]);
    assert.equal(await text(page.locator("#vote-bar-pick")), "Vote recorded: Blade Runner");
  });
});
