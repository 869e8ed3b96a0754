// Drives the key-linking page and the voting page's Nostr way in the system
// Chromium against the real roomfeed and ballotbox, with a NIP-07 signer whose
// keys and signatures come from nostr-tools in this process: a member links a
// key, then votes by signing the server's challenge.
// Usage: node nostr.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import { describe } from "node:test";

import { importDependency, withSystem } from "./harness.mjs";
import { kBallotUrl, sqlite, sqliteRows } from "./system.mjs";

await importDependency("nostr-tools/pure");
const { FakeSigner, newKey } = await import("./fake_signer.mjs");

const now = Math.floor(Date.now() / 1000);
const kMarkupName = '<img src=x onerror="window.pwned=1">Cy';
const kSignedKind = 27235;

const status = (page) => page.locator("#vote-status");
const linkStatus = (page) => page.locator("#link-status");
const nostrBox = (page) => page.getByRole("textbox", { name: "Your Nostr key" });
const nostrButton = (page) => page.getByRole("button", { name: "Vote with Nostr" });

// Waits until `locator` shows `text` and gives its whole text.
async function shown(locator, text) {
  await locator.filter({ hasText: text }).waitFor();
  return (await locator.textContent()).trim();
}

// Links `name` on the key-linking page at `url` with the key typed as `typed`
// (or taken from the extension when `typed` is undefined); gives the status text.
async function linkOnPage(page, url, name, typed, expect) {
  await page.goto(url);
  await page.getByRole("textbox", { name: "Your display name" }).fill(name);
  if (typed === undefined) {
    await page.getByRole("button", { name: "Use my Nostr extension" }).click();
    await linkStatus(page).filter({ hasText: "taken from your Nostr extension" }).waitFor();
  } else {
    await nostrBox(page).fill(typed);
  }
  await page.getByRole("button", { name: "Link my key" }).click();
  return shown(linkStatus(page), expect);
}

describe("voting with a Nostr key", () => {
  const room = {
    roomId: "!movienight:chat.test",
    votePath: "movies",
    suggestions: [
      { user: "Ana", timestamp: now - 3600, message: "Blade Runner" },
      { user: "Bram", timestamp: now - 600, message: "Arrival" },
      { user: "Bram", timestamp: now - 7200, message: "Moon" },
    ],
    users: [
      { id: "@ana:chat.test", name: "Ana", posts: 9 },
      { id: "@bram:chat.test", name: "Bram", posts: 5 },
      { id: "@cy:chat.test", name: kMarkupName, posts: 1 },
    ],
  };
  const ctx = withSystem(room, { suggestions: 3, users: 3 });
  const signer = new FakeSigner();
  const anaKey = signer.key;
  const links = () => sqliteRows(ctx.data.votesDb, "SELECT npub_hex, display_name FROM nostr_links ORDER BY display_name");
  const votes = () => sqliteRows(ctx.data.votesDb,
                                 "SELECT voter_display_name, selected_submission, submitter, submission_time " +
                                 "FROM votes ORDER BY voter_display_name");

  ctx.step("without a Nostr signer both pages say that one is needed", async () => {
    const page = ctx.watch(await ctx.browser.newPage());
    await page.goto(`${kBallotUrl}/movies/link`);
    await page.locator("#signer-note").waitFor({ state: "visible" });
    const text = await linkOnPage(page, `${kBallotUrl}/movies/link`, "Ana", anaKey.npub, "needs a Nostr signer");
    assert.match(text, /^Linking needs a Nostr signer extension/);

    await page.goto(`${kBallotUrl}/movies/`);
    await page.getByText("Moon", { exact: true }).click();
    await nostrBox(page).fill(anaKey.npub);
    await nostrButton(page).click();
    assert.match(await shown(status(page), "needs a Nostr signer"), /^Voting with Nostr needs a Nostr signer/);
    await page.close();
    assert.deepEqual(links(), []);
  });

  ctx.step("at the root alias the signer's key is linked with the room's slug in the message", async () => {
    const { page } = ctx;
    await signer.install(page);
    const text = await linkOnPage(page, `${kBallotUrl}/link`, "Ana", undefined, "Linked successfully");
    assert.match(text, /^Linked successfully\./);
    assert.equal(await nostrBox(page).inputValue(), anaKey.npub, "the extension's key is shown as an npub");
    assert.equal(await page.locator("#signer-note").isVisible(), false);
    const signed = signer.requests.at(-1);
    assert.equal(signed.content, `Link npub ${anaKey.pk} to Matrix user Ana for room movies`);
    assert.equal(signed.kind, kSignedKind);
    assert.deepEqual(signed.tags, [["u", `${kBallotUrl}/linkNpub`], ["method", "POST"]]);
    assert.deepEqual(links(), [{ npub_hex: anaKey.pk, display_name: "Ana" }]);
  });

  ctx.step("refused links are explained and change nothing", async () => {
    const { page } = ctx;
    const other = newKey();
    const broken = anaKey.npub.slice(0, -1) + (anaKey.npub.endsWith("q") ? "p" : "q");
    const cases = [
      { why: "a name in the wrong case", name: "ana", typed: anaKey.npub,
        expect: "Matrix display name not found in this room's user list" },
      { why: "a key the signer does not hold", name: "Ana", typed: other.npub,
        expect: "Your Nostr signer holds another key than the one entered" },
      { why: "an npub that does not decode", name: "Ana", typed: broken,
        expect: "That npub cannot be read: failed to decode npub: invalid checksum" },
      { why: "neither form of a key", name: "Ana", typed: "abc123",
        expect: "That is not a Nostr public key" },
      { why: "a signer that declines", name: "Ana", typed: anaKey.npub, refuse: true,
        expect: "Your Nostr signer did not sign the linking message, so nothing was linked." },
    ];
    for (const c of cases) {
      signer.refuse = Boolean(c.refuse);
      const text = await linkOnPage(page, `${kBallotUrl}/movies/link`, c.name, c.typed, c.expect);
      assert.ok(text.startsWith(c.expect), `${c.why}: ${text}`);
      assert.equal(await linkStatus(page).getAttribute("class"), "status error", c.why);
    }
    signer.refuse = false;
    assert.deepEqual(links(), [{ npub_hex: anaKey.pk, display_name: "Ana" }]);
  });

  ctx.step("a secret key typed by mistake is never sent and is cleared", async () => {
    const { page } = ctx;
    const asked = signer.requests.length;
    const sent = [];
    page.on("request", (r) => { if (r.method() === "POST") sent.push(r.postData() || ""); });
    const nsec = "nsec1" + "q".repeat(58);
    await linkOnPage(page, `${kBallotUrl}/movies/link`, "Ana", nsec, "That is your secret key (nsec)");
    assert.equal(await nostrBox(page).inputValue(), "");
    await page.goto(`${kBallotUrl}/movies/`);
    await page.getByText("Moon", { exact: true }).click();
    await nostrBox(page).fill(nsec);
    await nostrButton(page).click();
    await shown(status(page), "That is your secret key (nsec)");
    assert.equal(await nostrBox(page).inputValue(), "");
    page.removeAllListeners("request");
    assert.equal(sent.filter((b) => b.includes("nsec1")).length, 0);
    assert.equal(signer.requests.length, asked);
  });

  ctx.step("the linked key votes, shown under its display name while the signer signs", async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/movies/`);
    assert.equal(await nostrBox(page).inputValue(), anaKey.npub, "the key linked on the root alias is remembered");
    await page.getByText("Blade Runner", { exact: true }).click();
    const release = signer.hold();
    await nostrButton(page).click();
    assert.equal(await shown(status(page), "Signing as"), "Signing as Ana: confirm in your Nostr signer.");
    assert.ok(await nostrButton(page).isDisabled(), "no second vote while one is being signed");
    const signed = signer.requests.at(-1);
    assert.match(signed.content, /^Vote at \d+ in room movies$/);
    assert.deepEqual(signed.tags, [["u", `${kBallotUrl}/movies/verifyVote`], ["method", "POST"]]);
    release();
    assert.equal(await shown(status(page), "Vote recorded successfully"), "Vote recorded successfully");
    assert.ok(await nostrButton(page).isEnabled());
    assert.deepEqual(votes(), [
      { voter_display_name: "Ana", selected_submission: "Blade Runner", submitter: "Ana", submission_time: now - 3600 },
    ]);
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT challenge, used FROM nostr_challenges"),
                     [{ challenge: signed.content, used: 1 }]);
  });

  ctx.step("a signer that declines the challenge casts no vote", async () => {
    const { page } = ctx;
    const before = votes();
    await page.getByText("Moon", { exact: true }).click();
    signer.refuse = true;
    await nostrButton(page).click();
    await shown(status(page), "Your Nostr signer did not sign the challenge, so no vote was sent.");
    signer.refuse = false;
    assert.deepEqual(votes(), before);
  });

  ctx.step("a key that is not linked is pointed to the key-linking page", async () => {
    const { page } = ctx;
    const before = votes();
    signer.key = newKey();
    await nostrBox(page).fill(signer.key.npub);
    await nostrButton(page).click();
    const text = await shown(status(page), "Npub not linked");
    assert.equal(text, "This key is not linked to a display name in this room yet. Link it once, then vote. " +
                       "Npub not linked. Please link your npub first. Link your key");
    const link = status(page).getByRole("link", { name: "Link your key" });
    assert.equal(new URL(await link.evaluate((a) => a.href)).pathname, "/movies/link");
    assert.deepEqual(votes(), before);
  });

  ctx.step("keys that cannot work are explained before anything is sent", async () => {
    const { page } = ctx;
    const posted = [];
    page.on("request", (r) => { if (r.method() === "POST") posted.push(new URL(r.url()).pathname); });
    const last = anaKey.npub.at(-1);
    const cases = [
      { why: "an npub with a broken checksum", key: anaKey.npub.slice(0, -1) + (last === "q" ? "p" : "q"),
        expect: "That npub cannot be read; copy it again from your Nostr app. failed to decode npub: invalid checksum",
        decoded: true },
      { why: "a word", key: "hello",
        expect: "That is not a Nostr public key you can vote with. Enter your npub (it begins with npub1) or the " +
                "key as 64 hexadecimal digits, as your Nostr app shows it." },
      { why: "63 hex digits", key: anaKey.pk.slice(1),
        expect: "That is not a Nostr public key you can vote with." },
    ];
    for (const c of cases) {
      posted.length = 0;
      await nostrBox(page).fill(c.key);
      await nostrButton(page).click();
      const text = await shown(status(page), c.expect);
      assert.ok(text.startsWith(c.expect), `${c.why}: ${text}`);
      assert.equal(await status(page).getAttribute("class"), "vote-status error", c.why);
      assert.deepEqual(posted, c.decoded ? ["/movies/decode_npub"] : [], `${c.why}: only the key is checked`);
    }
    page.removeAllListeners("request");
  });

  ctx.step("a challenge that ran out is explained; voting again gets a new one and shows the vote", async () => {
    const { page } = ctx;
    const unlinked = signer.key;
    signer.key = anaKey;
    await nostrBox(page).fill(anaKey.npub);
    await page.getByText("Moon", { exact: true }).click();
    const release = signer.hold();
    await nostrButton(page).click();
    await shown(status(page), "Signing as Ana");
    sqlite(ctx.data.votesDb, "UPDATE nostr_challenges SET expires_at = 0 WHERE used = 0;");
    release();
    assert.equal(await shown(status(page), "Invalid or expired challenge"),
                 "The challenge to sign lasts 5 minutes and serves one vote. Press Vote with Nostr again to get " +
                 "a new one. Invalid or expired challenge");
    assert.equal(votes().find((v) => v.voter_display_name === "Ana").selected_submission, "Blade Runner");
    await nostrButton(page).click();
    await shown(status(page), "Vote recorded successfully");
    assert.equal(votes().find((v) => v.voter_display_name === "Ana").selected_submission, "Moon");
    await page.locator("#my-vote").filter({ hasText: "Ana: your vote is on Moon." }).waitFor();
    assert.deepEqual(await page.locator("li.is-my-vote .suggestion-title").allTextContents(), ["Moon"]);
    signer.key = unlinked;
  });

  ctx.step("a key typed as upper-case hex links, and an empty key box votes with the signer's key", async () => {
    const { page } = ctx;
    const bram = signer.key;
    const text = await linkOnPage(page, `${kBallotUrl}/movies/link`, "Bram", "0x" + bram.pk.toUpperCase(),
                                  "Linked successfully");
    assert.match(text, /^Linked successfully/);
    assert.equal(signer.requests.at(-1).content, `Link npub ${bram.pk} to Matrix user Bram for room movies`);
    await page.goto(`${kBallotUrl}/movies/`);
    await page.getByText("Arrival", { exact: true }).click();
    await nostrBox(page).fill("");
    await nostrButton(page).click();
    await shown(status(page), "Vote recorded successfully");
    assert.equal(await nostrBox(page).inputValue(), bram.pk);
    assert.deepEqual(votes().map((v) => [v.voter_display_name, v.selected_submission]),
                     [["Ana", "Moon"], ["Bram", "Arrival"]]);
  });

  ctx.step("a display name holding markup is shown as text while signing", async () => {
    const { page } = ctx;
    signer.key = newKey();
    await linkOnPage(page, `${kBallotUrl}/movies/link`, kMarkupName, signer.key.npub, "Linked successfully");
    await page.goto(`${kBallotUrl}/movies/`);
    await page.getByText("Moon", { exact: true }).click();
    await nostrBox(page).fill(signer.key.npub);
    const release = signer.hold();
    await nostrButton(page).click();
    assert.equal(await shown(status(page), "Signing as"), `Signing as ${kMarkupName}: confirm in your Nostr signer.`);
    release();
    await shown(status(page), "Vote recorded successfully");
    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.ok(votes().some((v) => v.voter_display_name === kMarkupName && v.selected_submission === "Moon"));
  });

  ctx.step("on a phone the Nostr way fits the screen and votes with the keyboard's Enter", async () => {
    const { page } = ctx;
    await page.setViewportSize({ width: 360, height: 740 });
    for (const url of [`${kBallotUrl}/movies/`, `${kBallotUrl}/link`]) {
      await page.goto(url);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
                `${url} is no wider than the screen`);
    }
    await page.goto(`${kBallotUrl}/movies/`);
    await page.getByText("Blade Runner", { exact: true }).click();
    await nostrBox(page).focus();
    await page.keyboard.press("Enter");
    await shown(status(page), "Vote recorded successfully");
    assert.ok(votes().some((v) => v.voter_display_name === kMarkupName && v.selected_submission === "Blade Runner"));
  });
});
