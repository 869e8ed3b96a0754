// Runs the real roomfeed and ballotbox on a temporary data directory made with
// room bot databases, for tests that drive the voting page in a browser.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const kFeedPort = 9080;
export const kBallotPort = 9081;
export const kBallotUrl = `http://127.0.0.1:${kBallotPort}`;

const kHtmDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../ballotbox/htm");

// The room id as it appears in database file names.
export function safeId(roomId) {
  return Array.from(roomId, (c) => (/^[A-Za-z0-9_-]$/.test(c) ? c : "_")).join("");
}

function sqlText(s) {
  return "'" + String(s).replaceAll("'", "''") + "'";
}

// Runs SQL on a database file through the sqlite3 command-line shell.
export function sqlite(db, sql) {
  execFileSync("sqlite3", [db], { input: sql });
}

// The rows a query gives, as objects keyed by column name.
export function sqliteRows(db, sql) {
  const out = execFileSync("sqlite3", ["-json", db, sql], { encoding: "utf8" }).trim();
  return out === "" ? [] : JSON.parse(out);
}

// The votes table as ballotbox creates it, for votes stored before it starts.
const kVotesTable = "CREATE TABLE IF NOT EXISTS votes ( id INTEGER PRIMARY KEY AUTOINCREMENT, " +
  "voter_display_name TEXT NOT NULL, selected_submission TEXT NOT NULL, submitter TEXT, " +
  "submission_time INTEGER, vote_timestamp INTEGER NOT NULL, UNIQUE(voter_display_name) );\n";

// A time as the room file writes it: RFC 3339 in UTC, whole seconds.
export function rfc3339(seconds) {
  return new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
}

// A fresh data directory with one room: its configuration file, the room bot's
// suggestions database (rows {user, timestamp, message, posted}) and users
// database (rows {id, name, posts}), and the two working directories, the
// ballotbox one holding a copy of the page files. `homeserver`, when given, is
// the room's Matrix homeserver; `title`, `closesAt` (Unix seconds), `results`
// and `proof` set the room's outcome settings of those names (the closing time
// as `voting_closes_at`); `votes` (rows {name, submission, submitter, time})
// are stored in the room's vote database before ballotbox opens it.
export function makeDataDir({ roomId, votePath, suggestions, users, homeserver, title, closesAt, results, proof,
                              votes }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "titlevote-browser-"));
  fs.mkdirSync(path.join(dir, "configs"));
  fs.writeFileSync(path.join(dir, "configs", `${votePath}.yaml`),
                   `room_id: ${JSON.stringify(roomId)}\nvote_path: ${votePath}\n` +
                   (homeserver ? `homeserver: ${JSON.stringify(homeserver)}\n` : "") +
                   (title !== undefined ? `title: ${JSON.stringify(title)}\n` : "") +
                   (closesAt !== undefined ? `voting_closes_at: ${rfc3339(closesAt)}\n` : "") +
                   (results !== undefined ? `results: ${results}\n` : "") +
                   (proof !== undefined ? `proof: ${proof}\n` : ""));
  const now = Math.floor(Date.now() / 1000);
  const safe = safeId(roomId);
  sqlite(path.join(dir, `suggestions_${safe}.db`),
         "CREATE TABLE suggestions (id INTEGER PRIMARY KEY, user TEXT, timestamp INTEGER, " +
         "message TEXT, is_posted INTEGER DEFAULT 0);\n" +
         suggestions.map((s) => `INSERT INTO suggestions (user, timestamp, message, is_posted) VALUES ` +
                                `(${sqlText(s.user)}, ${s.timestamp}, ${sqlText(s.message)}, ${s.posted ? 1 : 0});\n`)
                    .join(""));
  sqlite(path.join(dir, `users_${safe}.db`),
         "CREATE TABLE users (user_id TEXT PRIMARY KEY, display_name TEXT, last_seen INTEGER, " +
         "num_posts INTEGER, last_active INTEGER);\n" +
         "CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, most_recent_post INTEGER, timestamp INTEGER);\n" +
         users.map((u) => `INSERT INTO users VALUES (${sqlText(u.id)}, ${sqlText(u.name)}, ${now - 60}, ` +
                          `${u.posts}, ${now - 120});\n`).join("") +
         `INSERT INTO fetch_log (most_recent_post, timestamp) VALUES (${now - 300}, ${now - 30});\n`);
  if (votes) {
    const at = now - 600;
    sqlite(path.join(dir, `votes_${safe}.db`),
           kVotesTable + votes.map((v) => "INSERT INTO votes (voter_display_name, selected_submission, submitter, " +
                                          `submission_time, vote_timestamp) VALUES (${sqlText(v.name)}, ` +
                                          `${sqlText(v.submission)}, ${sqlText(v.submitter ?? "")}, ` +
                                          `${v.time ?? 0}, ${at});\n`).join(""));
  }
  fs.mkdirSync(path.join(dir, "roomfeed"));
  fs.mkdirSync(path.join(dir, "ballotbox"));
  fs.cpSync(kHtmDir, path.join(dir, "ballotbox", "htm"), { recursive: true });
  return { dir, slug: votePath, votesDb: path.join(dir, `votes_${safe}.db`) };
}

function hasSetpriv() {
  try {
    execFileSync("setpriv", ["--help"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
const kSetpriv = hasSetpriv();

const running = new Set();

// Kills what is still running when this process ends, however it ends.
function killAllNow() {
  for (const p of running) {
    try { p.child.kill("SIGKILL"); } catch { /* already gone */ }
  }
}
process.on("exit", killAllNow);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => { killAllNow(); process.exit(128 + os.constants.signals[sig]); });
}

// Starts a program in `cwd`, keeping its standard error. Under setpriv the
// program also dies with this process should it be killed outright.
export function startProgram(name, bin, cwd) {
  if (!fs.existsSync(bin)) throw new Error(`${name} not found at ${bin}: build it first`);
  const [cmd, args] = kSetpriv ? ["setpriv", ["--pdeathsig", "KILL", "--", bin]] : [bin, []];
  const child = spawn(cmd, args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
  const proc = { name, child, log: "", exited: null };
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => { proc.log += d; });
  proc.done = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      proc.exited = signal ? `signal ${signal}` : `status ${code}`;
      running.delete(proc);
      resolve();
    });
  });
  running.add(proc);
  return proc;
}

export async function stopProgram(proc) {
  if (proc.exited !== null) return;
  proc.child.kill("SIGTERM");
  const timer = setTimeout(() => proc.child.kill("SIGKILL"), 5000);
  await proc.done;
  clearTimeout(timer);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it gives a truthy value; fails after `ms` or as soon as
// one of `procs` has ended.
export async function waitFor(what, check, { ms = 30000, procs = [] } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    for (const p of procs) {
      if (p.exited !== null) throw new Error(`${p.name} ended (${p.exited}) while waiting for ${what}`);
    }
    try {
      const v = await check();
      if (v) return v;
    } catch { /* not ready yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

// Starts roomfeed, waits until it has read the bot databases, then starts
// ballotbox and waits until its mirror has fetched both documents. `expect`
// gives the number of open suggestions and members the room has.
export async function startSystem(data, bins, expect) {
  for (const port of [kFeedPort, kBallotPort]) {
    if (await portAnswers(port)) throw new Error(`port ${port} is already in use; stop what holds it`);
  }
  const feed = startProgram("roomfeed", bins.roomfeed, path.join(data.dir, "roomfeed"));
  const system = { feed, ballot: null };
  try {
    await waitFor("roomfeed to read the bot databases",
                  () => feed.log.includes(`Loaded ${expect.users} users from database`) &&
                        feed.log.includes(`Loaded ${expect.suggestions} submissions from database`),
                  { procs: [feed] });
    system.ballot = startProgram("ballotbox", bins.ballotbox, path.join(data.dir, "ballotbox"));
    const ballot = system.ballot;
    await waitFor("ballotbox to fetch the members",
                  () => ballot.log.includes(`Fetched ${expect.users} users`), { procs: [feed, ballot] });
    await waitFor("ballotbox to serve the suggestions", async () => {
      if (!ballot.log.includes(`Fetched ${expect.suggestions} submissions`)) return false;
      const res = await fetch(`${kBallotUrl}/${data.slug}/submissions`);
      const doc = await res.json();
      return expect.suggestions === 0 || doc.Submissions !== null;
    }, { procs: [feed, ballot] });
  } catch (e) {
    await stopSystem(system);
    throw new Error(`${e.message}\n${logsOf(system)}`);
  }
  return system;
}

export async function stopSystem(system) {
  for (const p of [system.ballot, system.feed]) if (p) await stopProgram(p);
}

export function logsOf(system) {
  return [system.feed, system.ballot].filter(Boolean)
    .map((p) => `--- ${p.name} log ---\n${p.log}`).join("\n");
}
