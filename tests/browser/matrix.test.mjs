// Drives the Matrix sign-in page and the voting page's Matrix way in the system
// Chromium against the real roomfeed and ballotbox, with a fake Matrix
// homeserver in this process that answers the whoami call of the Client-Server
// API: a member signs in with an access token and votes with the session.
// Usage: node matrix.test.mjs ROOMFEED_BINARY BALLOTBOX_BINARY (see harness.mjs).
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe } from "node:test";

import { withSystem } from "./harness.mjs";
import { kBallotUrl, sqlite, sqliteRows } from "./system.mjs";

const now = Math.floor(Date.now() / 1000);
const kSessionKey = "titlevote.matrixSession:/movies/";
const kSessionEnded = "Your Matrix sign-in has ended. Sign in again to vote this way.";

// Answers GET /_matrix/client/v3/account/whoami for the access tokens it
// knows, 401 for every other; keeps the Authorization headers it was sent.
function fakeHomeserver(tokens) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const auth = req.headers.authorization || "";
    seen.push({ method: req.method, url: req.url, auth });
    const userId = auth.startsWith("Bearer ") ? tokens[auth.slice(7)] : undefined;
    if (req.method !== "GET" || req.url !== "/_matrix/client/v3/account/whoami" || userId === undefined) {
      res.writeHead(401, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ errcode: "M_UNKNOWN_TOKEN", error: "Unknown access token" }));
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ user_id: userId, device_id: "BROWSERTEST" }));
  });
  return {
    seen,
    start: () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port))),
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

const status = (page) => page.locator("#vote-status");
const loginStatus = (page) => page.locator("#login-status");
const matrixState = (page) => page.locator("#matrix-state");
const signInLink = (page) => page.getByRole("link", { name: "Sign in with Matrix" });

async function shown(locator, text) {
  await locator.filter({ hasText: text }).waitFor();
  return (await locator.textContent()).trim();
}

// Everything the page keeps in the browser's storage, as [key, value] pairs.
const kept = (page) => page.evaluate(() => Object.entries(localStorage));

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
  await page.getByRole("button", { name: "Sign in" }).click();
  return shown(loginStatus(page), expect);
}

describe("voting with a Matrix sign-in", () => {
  const homeserver = fakeHomeserver({ "tok-ana": "@ana:chat.test", "tok-bram": "@bram:chat.test",
                                      "tok-stranger": "@stranger:chat.test" });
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
  });

  ctx.step("a session that ended while the page was open is forgotten at the next vote", async () => {
    const { page } = ctx;
    sqlite(ctx.data.votesDb, "UPDATE matrix_sessions SET expires_at = 0;");
    await page.getByText("Blade Runner", { exact: true }).click();
    await page.getByRole("button", { name: "Vote as Ana" }).click();
    assert.equal(await shown(status(page), "Invalid or expired session"), "Invalid or expired session");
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

  ctx.step("with the keyboard alone a member signs in and votes", async () => {
    const { page } = ctx;
    await page.goto(`${kBallotUrl}/movies/matrix-login`);
    await page.waitForFunction(() => document.getElementById("homeserver").value !== "");
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.keyboard.press("Tab"); // the link back to the voting page
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "access-token");
    await page.keyboard.type("tok-bram");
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
});
