// Drives the Matrix sign-in page and the voting page's Matrix way in the system
// Chromium against the real roomfeed and ballotbox, with a fake Matrix
// homeserver in this process that speaks the Client-Server API calls involved
// (login flows, password login, whoami, logout, with CORS for the page's own
// calls): a member signs in with a password or an access token and votes with
// the session.
// Usage: node matrix.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe } from "node:test";

import { fakeHomeserver } from "./fake_homeserver.mjs";
import { withSystem } from "./harness.mjs";
import { kBallotUrl, sqlite, sqliteRows, waitFor } from "./system.mjs";

const now = Math.floor(Date.now() / 1000);
const kSessionKey = "titlevote.matrixSession:/movies/";
const kSessionEnded = "Your Matrix sign-in has ended. Sign in again to vote this way.";

const status = (page) => page.locator("#vote-status");
const loginStatus = (page) => page.locator("#login-status");
const matrixState = (page) => page.locator("#matrix-state");
const signInLink = (page) => page.getByRole("link", { name: "Sign in with Matrix" });

async function shown(locator, text) {
  await locator.filter({ hasText: text }).waitFor();
  return (await locator.textContent()).trim();
}

// Everything the page keeps in the browser's storage but the member's last
// vote (checked on its own), as [key, value] pairs.
const kVoteKey = "titlevote.vote:/movies/";
const kept = (page) => page.evaluate((voteKey) => Object.entries(localStorage).filter(([k]) => k !== voteKey),
                                     kVoteKey);
const keptVote = (page) => page.evaluate((voteKey) => JSON.parse(localStorage.getItem(voteKey)), kVoteKey);

// Signs in on the page at `url`; gives the status text once it shows `expect`.
async function signIn(page, url, accessToken, expect, homeserver) {
  await page.goto(url);
  const field = page.getByLabel("Your homeserver");
  if (homeserver !== undefined) {
    // Waits for the room's homeserver first, so it cannot overwrite the one typed.
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    await field.fill(homeserver);
  }
  await page.getByLabel("Your Matrix access token").fill(accessToken);
  await page.getByRole("button", { name: "Sign in with the token" }).click();
  return shown(loginStatus(page), expect);
}

// Signs in with user name and password on the room's sign-in page.
async function signInWithPassword(page, user, password, expect) {
  await page.goto(`${kBallotUrl}/movies/matrix-login`);
  await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
  await page.getByLabel("Your Matrix user name").fill(user);
  await page.getByLabel("Your password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  return shown(loginStatus(page), expect);
}

describe("voting with a Matrix sign-in", () => {
  const homeserver = fakeHomeserver({ "tok-ana": "@ana:chat.test", "tok-bram": "@bram:chat.test",
                                      "tok-stranger": "@stranger:chat.test" },
                                    { ana: { password: "correct horse", userId: "@ana:chat.test" },
                                      bram: { password: "battery staple", userId: "@bram:chat.test" },
                                      eve: { limited: 2500 } });
  const room = {
    roomId: "!movienight:chat.test",
    votePath: "movies",
    suggestions: [
      { user: "Ana", timestamp: now - 3600, message: "Blade Runner" },
      { user: "Bram", timestamp: now - 600, message: "Arrival" },
    ],
    users: [
      { id: "@ana:chat.test", name: "Ana", posts: 9 },
      { id: "@bram:chat.test", name: "Bram", posts: 5 },
    ],
  };
  // The homeserver's port is known only once it listens, before the data directory is made.
  before(async () => { room.homeserver = `http://localhost:${await homeserver.start()}`; });
  after(() => homeserver.stop());
  const ctx = withSystem(room, { suggestions: 2, users: 2 });
  const sessions = () => sqliteRows(ctx.data.votesDb, "SELECT token, user_id, display_name FROM matrix_sessions");
  const votes = () => sqliteRows(ctx.data.votesDb,
                                 "SELECT voter_display_name, selected_submission, submitter, submission_time " +
                                 "FROM votes");

  ctx.step("the voting page offers the sign-in, whose page holds the room's homeserver and hides the token",
           async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/movies/`);
    await shown(matrixState(page), "Sign in with your Matrix account");
    assert.equal(await page.getByRole("button", { name: /^Vote as/ }).count(), 0);
    await signInLink(page).click();
    await page.waitForURL(`${kBallotUrl}/movies/matrix-login`);
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    assert.equal(await page.getByLabel("Your homeserver").inputValue(), room.homeserver);
    assert.equal(await page.getByLabel("Your Matrix access token").getAttribute("type"), "password");
  });

  ctx.step("refused sign-ins are explained in the server's words and keep nothing", async () => {
    const { page } = ctx;
    const cases = [
      { why: "a token the homeserver does not know", token: "tok-wrong", expect: "Invalid access token" },
      { why: "a Matrix user who is not in the room", token: "tok-stranger", expect: "User not found in this room" },
      { why: "an address that is not a web address", token: "tok-ana", homeserver: "ftp://localhost",
        expect: "Invalid homeserver URL: URL must use https or http scheme" },
      { why: "a private address", token: "tok-ana", homeserver: "http://10.1.2.3",
        expect: "Invalid homeserver URL: requests to private/internal addresses are not allowed" },
      { why: "an empty token", token: "", expect: "Paste your Matrix access token." },
    ];
    for (const c of cases) {
      const text = await signIn(page, `${kBallotUrl}/movies/matrix-login`, c.token, c.expect, c.homeserver);
      assert.equal(text, c.expect, c.why);
      assert.equal(await loginStatus(page).getAttribute("class"), "status error", c.why);
    }
    assert.ok(homeserver.seen.some((r) => r.auth === "Bearer tok-wrong"), "the wrong token was asked about");
    assert.deepEqual(await kept(page), []);
    assert.deepEqual(sessions(), []);
  });

  ctx.step("a good token signs in and only the session token is kept", async () => {
    const { page } = ctx;
    const text = await signIn(page, `${kBallotUrl}/movies/matrix-login`, "tok-ana", "Signed in as Ana.");
    assert.equal(text, "Signed in as Ana. Go to the voting page");
    assert.equal(await page.getByLabel("Your Matrix access token").inputValue(), "", "the token is cleared");
    const stored = await kept(page);
    assert.deepEqual(stored.map(([k]) => k), [kSessionKey]);
    assert.ok(stored.every(([, v]) => !v.includes("tok-ana")), "the access token is not kept");
    const session = JSON.parse(stored[0][1]);
    assert.equal(session.name, "Ana");
    assert.match(session.token, /^[A-Za-z0-9_-]{43}=$/);
    const rows = sessions();
    assert.equal(rows.length, 1);
    assert.deepEqual({ user_id: rows[0].user_id, display_name: rows[0].display_name },
                     { user_id: "@ana:chat.test", display_name: "Ana" });
    assert.notEqual(rows[0].token, session.token, "the database holds no session token in the clear");
  });

  ctx.step("back on the voting page the member votes as themselves", async () => {
    const { page } = ctx;
    await loginStatus(page).getByRole("link", { name: "Go to the voting page" }).click();
    await page.waitForURL(`${kBallotUrl}/movies/`);
    assert.equal(await shown(matrixState(page), "Signed in as"), "Signed in as Ana.");
    assert.equal(await signInLink(page).isVisible(), false);
    await page.getByText("Arrival", { exact: true }).click();
    await page.getByRole("button", { name: "Vote as Ana" }).click();
    assert.equal(await shown(status(page), "Vote recorded successfully"), "Vote recorded successfully");
    assert.deepEqual(votes(), [
      { voter_display_name: "Ana", selected_submission: "Arrival", submitter: "Bram", submission_time: now - 600 },
    ]);
    await page.locator("#my-vote").filter({ hasText: "Ana: your vote is on Arrival." }).waitFor();
    assert.deepEqual(await keptVote(page),
                     { name: "Ana", submission: "Arrival", submitter: "Bram", submission_time: now - 600 });
  });

  ctx.step("a session that ended while the page was open is forgotten at the next vote", async () => {
    const { page } = ctx;
    sqlite(ctx.data.votesDb, "UPDATE matrix_sessions SET expires_at = 0;");
    await page.getByText("Blade Runner", { exact: true }).click();
    await page.getByRole("button", { name: "Vote as Ana" }).click();
    assert.equal(await shown(status(page), "Invalid or expired session"),
                 "Your Matrix sign-in has ended. Invalid or expired session Sign in again");
    const again = status(page).getByRole("link", { name: "Sign in again" });
    assert.equal(new URL(await again.evaluate((a) => a.href)).pathname, "/movies/matrix-login");
    assert.equal(await shown(matrixState(page), kSessionEnded), kSessionEnded);
    assert.ok(await signInLink(page).isVisible());
    assert.deepEqual(await kept(page), []);
    assert.equal(votes()[0].selected_submission, "Arrival", "the refused vote changed nothing");
  });

  ctx.step("signing in at the root alias serves the room's page; an ended session is forgotten on load",
           async () => {
    const { page } = ctx;
    await signIn(page, `${kBallotUrl}/matrix-login`, "tok-bram", "Signed in as Bram.");
    assert.deepEqual((await kept(page)).map(([k]) => k), [kSessionKey]);
    await page.goto(`${kBallotUrl}/`);
    assert.equal(await shown(matrixState(page), "Signed in as"), "Signed in as Bram.");
    sqlite(ctx.data.votesDb, "UPDATE matrix_sessions SET expires_at = 0;");
    await page.reload();
    assert.equal(await shown(matrixState(page), kSessionEnded), kSessionEnded);
    assert.deepEqual(await kept(page), []);
  });

  ctx.step("signing out forgets the session on this device", async () => {
    const { page } = ctx;
    await signIn(page, `${kBallotUrl}/movies/matrix-login`, "tok-bram", "Signed in as Bram.");
    await page.goto(`${kBallotUrl}/movies/`);
    await shown(matrixState(page), "Signed in as Bram.");
    await page.getByRole("button", { name: "Sign out" }).click();
    await shown(matrixState(page), "Signed out on this device.");
    assert.deepEqual(await kept(page), []);
    assert.ok(await signInLink(page).isVisible());
    assert.equal(await page.evaluate(() => document.activeElement.id), "matrix-sign-in");
  });

  ctx.step("user name and password sign in; the homeserver device is logged out and nothing is kept",
           async () => {
    const { page } = ctx;
    const logins = () => homeserver.seen.filter((r) => r.method === "POST" && r.url.endsWith("/login"));
    const text = await signInWithPassword(page, "ana", "correct horse", "Signed in as Ana.");
    assert.equal(text, "Signed in as Ana. Go to the voting page");
    assert.deepEqual(JSON.parse(logins().at(-1).body), {
      type: "m.login.password", identifier: { type: "m.id.user", user: "ana" }, password: "correct horse",
      initial_device_display_name: "Pick a Title! sign-in (logged out at once)",
    });
    const token = homeserver.issued.at(-1);
    await waitFor("the page to log the device out", () => homeserver.loggedOut.includes(token));
    const logout = homeserver.seen.find((r) => r.method === "POST" && r.url === "/_matrix/client/v3/logout");
    assert.equal(logout.auth, `Bearer ${token}`);
    const whoami = await fetch(`${room.homeserver}/_matrix/client/v3/account/whoami`,
                               { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(whoami.status, 401, "the access token no longer works");
    assert.equal(await page.getByLabel("Your password").inputValue(), "", "the password is cleared");
    const storage = JSON.stringify(await page.evaluate(() => Object.entries(localStorage)));
    const stored = fs.readFileSync(ctx.data.votesDb).toString("latin1");
    for (const secret of ["correct horse", token]) {
      assert.ok(!storage.includes(secret), "the browser keeps neither password nor access token");
      assert.ok(!ctx.system.ballot.log.includes(secret), "ballotbox logs neither");
      assert.ok(!stored.includes(secret), "the vote database holds neither");
    }
    assert.ok(!homeserver.seen.some((r) => r.url === "/_matrix/client/v3/account/whoami" &&
                                          r.body.includes("correct horse")));
    await page.goto(`${kBallotUrl}/movies/`);
    assert.equal(await shown(matrixState(page), "Signed in as"), "Signed in as Ana.",
                 "the session outlives the homeserver device");
  });

  ctx.step("refused password sign-ins are explained in words and leave no session", async () => {
    const { page } = ctx;
    const before = sessions().length;
    const cases = [
      { why: "a wrong password", user: "ana", password: "wrong",
        expect: "Wrong user name or password. Check both (the user name is the part before the \u201c:\u201d, " +
                "with or without the @) and try again." },
      { why: "a rate-limited login", user: "eve", password: "anything",
        expect: "Your homeserver has had too many sign-in attempts. Wait 3 seconds, then try again." },
      { why: "a homeserver with single sign-on only", user: "ana", password: "correct horse", flows: [{ type: "m.login.sso" }],
        expect: "Your homeserver offers only single sign-on, which this page cannot use. Sign in with an access " +
                "token below instead (in Element: Settings, Help & About, Advanced, Access Token)." },
      { why: "an empty password", user: "ana", password: "", expect: "Enter your password." },
    ];
    for (const c of cases) {
      homeserver.flows = c.flows || [{ type: "m.login.password" }];
      const posted = homeserver.seen.filter((r) => r.method === "POST").length;
      const text = await signInWithPassword(page, c.user, c.password, c.expect);
      assert.equal(text, c.expect, c.why);
      assert.equal(await loginStatus(page).getAttribute("class"), "status error", c.why);
      if (c.flows) {
        assert.equal(homeserver.seen.filter((r) => r.method === "POST").length, posted, "no login is tried");
      }
    }
    homeserver.flows = [{ type: "m.login.password" }];
    assert.equal(sessions().length, before);
  });

  ctx.step("with the keyboard alone a member signs in and votes", async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/movies/matrix-login`);
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.keyboard.press("Tab"); // the link back to the voting page
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "homeserver");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "matrix-user");
    await page.keyboard.type("bram");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "matrix-password");
    await page.keyboard.type("battery staple");
    await page.keyboard.press("Enter");
    await shown(loginStatus(page), "Signed in as Bram.");
    await page.goto(`${kBallotUrl}/movies/`);
    await shown(matrixState(page), "Signed in as Bram.");
    await page.getByRole("radio", { name: /^Blade Runner/ }).focus();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Vote as Bram" }).focus();
    await page.keyboard.press("Enter");
    await shown(status(page), "Vote recorded successfully");
    assert.deepEqual(votes().map((v) => [v.voter_display_name, v.selected_submission]).sort(),
                     [["Ana", "Arrival"], ["Bram", "Blade Runner"]]);
  });

  ctx.step("a vote changed with the member's display name is shown as such until the member votes again",
           async () => {
    const { page } = ctx;
    const changed = "Signed in as Bram. Your vote was changed by someone voting with the display name Bram, " +
                    "not with your Matrix sign-in: if that was not you, vote again here.";
    const res = await fetch(`${kBallotUrl}/movies/getVotes`, {
      method: "POST",
      body: JSON.stringify({ voter_display_name: "Bram", selected_submission: "Arrival" }),
    });
    assert.equal(res.status, 200);
    await page.reload();
    assert.equal(await shown(matrixState(page), "Your vote was changed"), changed);
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT cast_with FROM votes WHERE voter_display_name = 'Bram'"),
                     [{ cast_with: "display_name" }]);
    await page.getByText("Blade Runner", { exact: true }).click();
    await page.getByRole("button", { name: "Vote as Bram" }).click();
    await shown(status(page), "Vote recorded successfully");
    await page.waitForFunction(() => document.getElementById("matrix-state").textContent === "Signed in as Bram.");
    assert.deepEqual(sqliteRows(ctx.data.votesDb, "SELECT cast_with FROM votes WHERE voter_display_name = 'Bram'"),
                     [{ cast_with: "matrix" }]);
  });
});
