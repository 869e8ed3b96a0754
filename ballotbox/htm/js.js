// The voting page's script: loads the room's open suggestions and casts votes
// in three ways: by display name, by a linked Nostr key signing a challenge,
// and through a Matrix sign-in session. In a room with a title, a closing time
// or public counts it also shows the room's results and counts down to the close.
// All URLs are relative, so the page works under /<slug>/ and at the root alike.
// Server text is only ever placed with textContent: suggestion titles and names
// come from chat members and may hold markup.
"use strict";

(function () {
  // What the page remembers is kept per room: the room is the page's directory.
  const kRoomPath = new URL("./", location.href).pathname;
  const kNameKey = "titlevote.displayName:" + location.pathname;
  const kNostrKeyKey = "titlevote.nostrKey:" + kRoomPath;
  const kSessionKey = "titlevote.matrixSession:" + kRoomPath;
  // The last vote this browser saw accepted in the room: {name, submission, submitter, submission_time}.
  const kVoteKey = "titlevote.vote:" + kRoomPath;
  // The feed's own period: roomfeed and ballotbox refresh a room's list every 30 seconds.
  const kRefreshMs = 30000;
  // NIP-98's kind (HTTP authorisation): a short-lived kind that relays do not
  // keep, should a signed vote ever reach one.
  const kSignedKind = 27235;
  const kNeedSigner = "Voting with Nostr needs a Nostr signer extension in this browser (one that " +
                      "follows NIP-07, such as Alby or nos2x). You can still vote with your display " +
                      "name or with Matrix.";
  const kUnreachable = "Could not reach the server, so the vote was not sent. " +
                       "Check your connection and try again.";
  const kSessionEnded = "Your Matrix sign-in has ended. Sign in again to vote this way.";
  // The pick made before leaving for the Matrix sign-in page, kept for this tab
  // only, so that coming back leads straight to the vote.
  const kReturnKey = "titlevote.beforeSignIn:" + kRoomPath;
  // The server's refusals that this page puts in its own words.
  const kClosedText = "Voting has closed";
  const kSignedOnlyText = "This room takes votes signed with Nostr or Matrix only";
  // While the page's clock says the closing time has passed and the server does
  // not yet, the results are asked for again this often.
  const kClosingRetryMs = 5000;

  const els = {
    reload: document.getElementById("reload"),
    listStatus: document.getElementById("list-status"),
    fieldset: document.getElementById("suggestions"),
    list: document.getElementById("suggestion-list"),
    voteStatus: document.getElementById("vote-status"),
    nameForm: document.getElementById("name-form"),
    nameInput: document.getElementById("display-name"),
    voteButton: document.getElementById("vote-button"),
    nostrForm: document.getElementById("nostr-form"),
    nostrInput: document.getElementById("nostr-key"),
    nostrButton: document.getElementById("nostr-button"),
    matrixState: document.getElementById("matrix-state"),
    matrixSignIn: document.getElementById("matrix-sign-in"),
    matrixVote: document.getElementById("matrix-vote"),
    matrixSignOut: document.getElementById("matrix-sign-out"),
    myVote: document.getElementById("my-vote"),
    barPick: document.getElementById("vote-bar-pick"),
    barGo: document.getElementById("vote-bar-go"),
    wayName: document.getElementById("way-name"),
    matrixWithdraw: document.getElementById("matrix-withdraw"),
    pageTitle: document.getElementById("page-title"),
    proofNote: document.getElementById("proof-note"),
    deadline: document.getElementById("deadline"),
    results: document.getElementById("results"),
    resultsHeading: document.getElementById("results-heading"),
    turnout: document.getElementById("turnout"),
    resultsNote: document.getElementById("results-note"),
    leading: document.getElementById("leading"),
    tally: document.getElementById("tally"),
    tallyRest: document.getElementById("tally-rest"),
    closedNote: document.getElementById("closed-note"),
  };

  // The suggestions as shown, newest first; a radio's value is its index here.
  let shown = [];
  // The room's last results as the server gave them, or null before the first
  // (and for a server that has none).
  let results = null;
  // Whether voting has closed, as the server said.
  let closed = false;
  // The vote stored under the Matrix session's display name, as the server
  // last said: undefined while unknown (or without a session), null for none.
  let storedVote;

  // Suggestion times are Unix seconds; a figure this large can only be
  // milliseconds, which some room bots store.
  function toSeconds(t) {
    if (typeof t !== "number" || !Number.isFinite(t)) return 0;
    return t > 1e12 ? Math.floor(t / 1000) : t;
  }

  function formatTime(seconds) {
    if (seconds <= 0) return "";
    const d = new Date(seconds * 1000);
    if (Number.isNaN(d.getTime())) return "";
    return d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  }

  function normalise(raw) {
    if (raw === null || typeof raw !== "object") return null;
    return {
      submitter: typeof raw.submitter === "string" ? raw.submitter : "",
      submission_time: typeof raw.submission_time === "number" ? raw.submission_time : 0,
      submission: typeof raw.submission === "string" ? raw.submission : "",
    };
  }

  function sameSuggestion(a, b) {
    return a.submitter === b.submitter && a.submission_time === b.submission_time &&
           a.submission === b.submission;
  }

  function selected() {
    const radio = els.list.querySelector('input[name="suggestion"]:checked');
    return radio ? shown[Number(radio.value)] : undefined;
  }

  function showListStatus(text, kind) {
    els.listStatus.textContent = text;
    els.listStatus.className = "list-status" + (kind ? " " + kind : "");
  }

  // Shows `text` as the vote's status; `link` ({text, href}) adds a link after
  // it, and `why` a short explanation in front of it. `quiet` leaves the
  // scroll where it is, for news the voter did not ask for.
  function showVoteStatus(text, kind, link, why, quiet) {
    els.voteStatus.textContent = text;
    if (why) {
      const strong = document.createElement("strong");
      strong.textContent = why;
      els.voteStatus.prepend(strong, " ");
    }
    if (link) {
      const a = document.createElement("a");
      a.href = link.href;
      a.textContent = link.text;
      els.voteStatus.append(" ", a);
    }
    els.voteStatus.className = "vote-status" + (kind ? " " + kind : "");
    // On a phone the answer may sit below the fold, out of the voter's sight.
    if (!quiet && text !== "" && typeof els.voteStatus.scrollIntoView === "function") {
      els.voteStatus.scrollIntoView({ block: "nearest" });
    }
  }

  function renderItem(s, index) {
    const li = document.createElement("li");
    const label = document.createElement("label");
    const radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "suggestion";
    radio.value = String(index);
    radio.id = "suggestion-" + index;
    const body = document.createElement("span");
    body.className = "suggestion-body";
    const title = document.createElement("span");
    title.className = "suggestion-title";
    title.textContent = s.submission;
    const meta = document.createElement("span");
    meta.className = "suggestion-meta";
    meta.textContent = s.submitter ? "by " + s.submitter : "by an unknown member";
    const seconds = toSeconds(s.submission_time);
    const when = formatTime(seconds);
    if (when) {
      const time = document.createElement("time");
      time.dateTime = new Date(seconds * 1000).toISOString();
      time.textContent = when;
      meta.append(" · ", time);
    }
    body.append(title, meta);
    label.append(radio, body);
    const kept = recallVote();
    if (kept && sameSuggestion(kept, s)) {
      li.className = "is-my-vote";
      const badge = document.createElement("span");
      badge.className = "my-vote-badge";
      badge.textContent = "Your vote";
      label.append(badge);
    }
    li.append(label);
    return li;
  }

  // What changed between two lists, in words, or "" when nothing did.
  function describeChange(before, after) {
    const added = after.filter((s) => !before.some((b) => sameSuggestion(b, s))).length;
    const gone = before.filter((b) => !after.some((s) => sameSuggestion(b, s))).length;
    const parts = [];
    if (added) parts.push(added === 1 ? "1 new suggestion" : added + " new suggestions");
    if (gone) parts.push(gone === 1 ? "1 suggestion is no longer open" : gone + " suggestions are no longer open");
    return parts.length ? "The list was updated: " + parts.join(", ") + "." : "";
  }

  // Shows `list`, keeping the member's pick and, when it is on the list, the
  // focus on it. `announce` says in the live region what changed since the
  // list shown before.
  function render(list, announce) {
    const keep = selected();
    const focusedIndex = document.activeElement && document.activeElement.name === "suggestion"
      ? Number(document.activeElement.value) : -1;
    const focused = focusedIndex >= 0 ? shown[focusedIndex] : undefined;
    const before = shown;
    const next = list
      .map(normalise)
      .filter((s) => s !== null)
      .sort((a, b) => toSeconds(b.submission_time) - toSeconds(a.submission_time));
    const change = describeChange(before, next);
    if (announce && change === "" && before.length === next.length) return;
    shown = next;
    els.list.replaceChildren(...shown.map(renderItem));
    if (keep) {
      const again = shown.findIndex((s) => sameSuggestion(s, keep));
      if (again >= 0) els.list.querySelector("#suggestion-" + again).checked = true;
    }
    if (focused) {
      const again = shown.findIndex((s) => sameSuggestion(s, focused));
      if (again >= 0) els.list.querySelector("#suggestion-" + again).focus();
    }
    // A pick that is no longer open is no longer picked: the voter is told so
    // rather than left to find the pick gone.
    const lost = keep && !shown.some((s) => sameSuggestion(s, keep))
      ? "Your pick, \u201c" + keep.submission + "\u201d, is no longer open: pick another." : "";
    els.fieldset.hidden = shown.length === 0;
    if (shown.length === 0) {
      showListStatus((lost ? lost + " " : "") +
                     "No open suggestions yet. Check back once members have posted some.", "empty");
    } else if ((announce && change) || lost) {
      showListStatus([change, lost].filter((t) => t !== "").join(" "), "changed");
    } else {
      showListStatus("", "");
    }
    showPick();
    showMyVote();
    if (results) showResults();
  }

  // Loads the list; `announce` (every load but the first) says what changed.
  async function loadSuggestions(announce) {
    els.reload.disabled = true;
    if (shown.length === 0) showListStatus("Loading suggestions…", "");
    try {
      const res = await fetch("submissions", { cache: "no-store", headers: { Accept: "application/json" } });
      if (!res.ok) {
        showListStatus("The suggestions could not be loaded (the server answered " + res.status +
                       "). Try Reload in a moment.", "error");
        return;
      }
      let doc;
      try {
        doc = await res.json();
      } catch {
        showListStatus("The server sent a suggestion list this page cannot read.", "error");
        return;
      }
      const list = doc === null || typeof doc !== "object" ? undefined : doc.Submissions;
      if (list === null) {
        render([], announce);
      } else if (Array.isArray(list)) {
        render(list, announce);
      } else {
        showListStatus("The server sent a suggestion list this page cannot read.", "error");
      }
    } catch {
      showListStatus("Could not reach the server to load the suggestions. " +
                     "Check your connection, then press Reload.", "error");
    } finally {
      els.reload.disabled = false;
    }
  }

  // Posts `body` as JSON to `endpoint`; resolves to the status and the answer's
  // text without its closing line feed. Rejects only when the server is not reached.
  async function postJSON(endpoint, body) {
    const res = await fetch(endpoint, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: res.status, ok: res.ok, text: (await res.text()).trim() };
  }

  // Posts one vote as JSON to `endpoint` and shows the server's answer in words.
  // Every way to vote ends here; it returns whether the vote was recorded and
  // the answer's status (0 when the server was not reached).
  // `name` is the display name the vote goes under, kept with the vote once it
  // is recorded.
  async function castVote(endpoint, body, button, name) {
    button.disabled = true;
    showVoteStatus("Sending your vote…", "pending");
    try {
      const res = await postJSON(endpoint, body);
      if (res.ok) {
        showVoteStatus(res.text || "Vote recorded successfully", "success");
        keepVote(name, body);
        // On a phone the bar is what stays in sight: it names what was voted for.
        els.barPick.textContent = "Vote recorded: " + body.selected_submission;
        loadResults();
        refreshStoredVote();
        return { recorded: true, status: res.status };
      }
      if (refusedOwnWords(res)) return { recorded: false, status: res.status };
      const help = explainRefusal(endpoint, res.status, res.text, body);
      showVoteStatus(res.text || "The vote was not recorded (the server answered " + res.status + ").",
                     "error", help.link, help.why);
      return { recorded: false, status: res.status };
    } catch {
      showVoteStatus(kUnreachable, "error");
      return { recorded: false, status: 0 };
    } finally {
      button.disabled = closed;
    }
  }

  // A short explanation, in the voter's words, to put in front of a refusal the
  // voter can do something about: {why, link}, both optional. The server's
  // text itself is always shown after it.
  function explainRefusal(endpoint, status, text, body) {
    if (endpoint === "getVotes" && status === 403 && text.startsWith("User not found")) {
      return { why: "No member of this room is called \u201c" + body.voter_display_name + "\u201d. " +
                    "Type your display name exactly as the room shows it: capital letters, spaces, " +
                    "accents and emoji all count." };
    }
    if (endpoint === "verifyVote" && status === 403 && text === "Npub not linked") {
      return { why: "This key is not linked to a display name in this room.",
               link: { text: "Link your key", href: "link" } };
    }
    if (endpoint === "verifyVote" && status === 403 && text === "Invalid or expired challenge") {
      return { why: "The challenge to sign lasts 5 minutes and serves one vote. Press Vote with " +
                    "Nostr again to get a new one." };
    }
    if ((endpoint === "matrixVote" || endpoint === "matrixVerify") && status === 401) {
      return { why: "Your Matrix sign-in has ended.",
               link: { text: "Sign in again", href: "matrix-login" } };
    }
    return {};
  }

  // The refusals of a closed vote and of a room that takes signed votes only,
  // said in one message of the page's own; gives whether `res` was one of them.
  function refusedOwnWords(res) {
    if (res.status !== 403) return false;
    if (res.text === kClosedText) {
      showVoteStatus("Voting has closed, so nothing was changed.", "error");
      loadResults();
      return true;
    }
    if (res.text === kSignedOnlyText) {
      showVoteStatus("This room takes only votes signed with Nostr or Matrix: vote with one of those.", "error");
      return true;
    }
    return false;
  }

  // ---- The member's vote: kept per room, shown under the heading and on its card.

  function recallVote() {
    try {
      const v = JSON.parse(recall(kVoteKey) || "null");
      if (v !== null && typeof v.name === "string" && typeof v.submission === "string") {
        return { name: v.name, submission: v.submission,
                 submitter: typeof v.submitter === "string" ? v.submitter : "",
                 submission_time: typeof v.submission_time === "number" ? v.submission_time : 0 };
      }
    } catch {
      // Unreadable: as if nothing were kept.
    }
    return null;
  }

  // Keeps an accepted vote (it replaces any earlier one, whichever way either
  // was cast) and marks its card.
  function keepVote(name, body) {
    if (typeof name !== "string" || name === "") return;
    remember(kVoteKey, JSON.stringify({ name, submission: body.selected_submission,
                                        submitter: body.submitter, submission_time: body.submission_time }));
    markVote();
  }

  // Draws the marks of the kept vote again: on its card, under the heading and
  // in the results.
  function markVote() {
    const keep = selected();
    els.list.replaceChildren(...shown.map(renderItem));
    if (keep) {
      const again = shown.findIndex((s) => sameSuggestion(s, keep));
      if (again >= 0) els.list.querySelector("#suggestion-" + again).checked = true;
    }
    showMyVote();
    if (results) showResults();
  }

  function showMyVote() {
    const v = recallVote();
    if (!v) {
      els.myVote.hidden = true;
      els.myVote.textContent = "";
      return;
    }
    const open = shown.some((s) => sameSuggestion(s, v));
    els.myVote.textContent = v.name + ": your vote is on " + v.submission +
      (open || shown.length === 0 ? "" : " (no longer open)") + ". Pick another and vote again to change it.";
    els.myVote.hidden = false;
  }

  // The bar at the bottom of the screen names the pick.
  function showPick() {
    if (closed) {
      els.barPick.textContent = "Voting has closed.";
      return;
    }
    const s = selected();
    els.barPick.textContent = s ? "Your pick: " + s.submission : "Pick a suggestion, then vote below.";
  }

  // A card focused by keyboard far down the list may sit under the bar, which
  // the browser does not know about when it scrolls the card into view.
  function keepClearOfBar(event) {
    const label = event.target.closest && event.target.closest("label");
    if (!label) return;
    const over = label.getBoundingClientRect().bottom - document.getElementById("vote-bar").getBoundingClientRect().top;
    if (over > 0) window.scrollBy(0, over + 8);
  }

  // From the bar to the first way to vote: a Matrix session if there is one,
  // else the display name.
  function goToVote() {
    if (!requireSelection()) return;
    if (!els.matrixVote.hidden) {
      els.matrixVote.scrollIntoView({ block: "center" });
      els.matrixVote.focus();
      return;
    }
    const way = els.wayName.hidden ? document.getElementById("way-nostr") : els.wayName;
    way.scrollIntoView({ block: "start" });
    (els.wayName.hidden ? els.nostrInput : els.nameInput).focus();
  }

  // The suggestion to vote for, or undefined after telling the voter to pick one.
  function requireSelection() {
    const s = selected();
    if (s) return s;
    if (shown.length === 0) {
      showVoteStatus("There is nothing to vote for yet.", "error");
    } else {
      showVoteStatus("Pick a suggestion first.", "error");
      const first = els.list.querySelector('input[name="suggestion"]');
      if (first) first.focus();
    }
    return undefined;
  }

  // Storage may be off (private browsing); what it would keep is then typed again.
  function remember(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch {
      // Nothing to keep it in.
    }
  }

  function recall(key) {
    try {
      return localStorage.getItem(key) || "";
    } catch {
      return "";
    }
  }

  function forget(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // Nothing was kept.
    }
  }

  const rememberName = (name) => remember(kNameKey, name);
  const recallName = () => recall(kNameKey);

  async function voteByName(event) {
    event.preventDefault();
    const s = requireSelection();
    if (!s) return;
    // Sent as typed: the server compares the name byte for byte.
    const name = els.nameInput.value;
    if (name === "") {
      showVoteStatus("Type your display name.", "error");
      els.nameInput.focus();
      return;
    }
    const result = await castVote("getVotes", {
      voter_display_name: name,
      selected_submission: s.submission,
      submitter: s.submitter,
      submission_time: s.submission_time,
    }, els.voteButton, name);
    if (result.recorded) rememberName(name);
  }

  // ---- Nostr: a linked key signs a one-time challenge in the browser's signer.

  // The browser's NIP-07 signer, or null. Extensions may add it after the page
  // has loaded, so it is looked up at the moment it is needed.
  function nostrSigner() {
    const n = window.nostr;
    return n && typeof n.signEvent === "function" && typeof n.getPublicKey === "function" ? n : null;
  }

  // The key as typed, trimmed; a hex key is lowered so that it matches the key
  // a signer puts in its events.
  function normaliseKey(typed) {
    const key = typed.trim();
    const hex = /^(?:0x)?([0-9a-fA-F]{64})$/.exec(key);
    return hex ? hex[1].toLowerCase() : key;
  }

  // The event the signer is asked to sign: NIP-98's form for a POST to `endpoint`.
  function eventToSign(content, endpoint) {
    return {
      kind: kSignedKind,
      created_at: Math.floor(Date.now() / 1000),
      tags: [["u", new URL(endpoint, location.href).href], ["method", "POST"]],
      content,
    };
  }

  // Checks a typed key before anything is sent: an npub through the server's
  // decoder, a hex key by its form. Gives {why, text} for a key that cannot
  // work, or null.
  async function checkKey(key) {
    if (/^[0-9a-f]{64}$/.test(key)) return null;
    const why = "That is not a Nostr public key you can vote with. Enter your npub (it begins " +
                "with npub1) or the key as 64 hexadecimal digits, as your Nostr app shows it.";
    if (!key.startsWith("npub1")) return { why, text: "" };
    const res = await postJSON("decode_npub", { npub: key });
    if (res.ok) return null;
    return { why: "That npub cannot be read; copy it again from your Nostr app.", text: res.text };
  }

  async function voteByNostr(event) {
    event.preventDefault();
    const s = requireSelection();
    if (!s) return;
    let key = normaliseKey(els.nostrInput.value);
    if (/^nsec1/i.test(key)) {
      // A secret key must never leave the browser: it is not sent, nor kept.
      els.nostrInput.value = "";
      showVoteStatus("That is your secret key (nsec). Never share it: enter your public key, " +
                     "the npub, instead.", "error");
      els.nostrInput.focus();
      return;
    }
    const signer = nostrSigner();
    if (!signer) {
      showVoteStatus(kNeedSigner, "error");
      return;
    }
    els.nostrButton.disabled = true;
    try {
      if (key !== "") {
        const problem = await checkKey(key);
        if (problem) {
          showVoteStatus(problem.text, "error", undefined, problem.why);
          els.nostrInput.focus();
          return;
        }
      }
      if (key === "") {
        // An empty box means the key the signer holds.
        showVoteStatus("Asking your Nostr signer for your key…", "pending");
        try {
          key = normaliseKey(String(await signer.getPublicKey()));
        } catch {
          showVoteStatus("Your Nostr signer did not give your key. Enter your npub, then vote again.",
                         "error");
          return;
        }
        els.nostrInput.value = key;
      }
      showVoteStatus("Asking for a challenge to sign…", "pending");
      const issued = await postJSON("challenge", { npub: key });
      if (!issued.ok && refusedOwnWords(issued)) return;
      if (!issued.ok) {
        const text = issued.text || "No challenge was issued (the server answered " + issued.status + ").";
        if (issued.status === 404) {
          showVoteStatus(text, "error", { text: "Link your key", href: "link" },
                         "This key is not linked to a display name in this room yet. Link it once, " +
                         "then vote.");
        } else {
          showVoteStatus(text, "error");
        }
        return;
      }
      let answer;
      try {
        answer = JSON.parse(issued.text);
      } catch {
        answer = null;
      }
      if (answer === null || typeof answer.challenge !== "string" ||
          typeof answer.display_name !== "string") {
        showVoteStatus("The server sent a challenge this page cannot read.", "error");
        return;
      }
      showVoteStatus("Signing as " + answer.display_name + ": confirm in your Nostr signer.", "pending");
      let signed;
      try {
        signed = await signer.signEvent(eventToSign(answer.challenge, "verifyVote"));
      } catch {
        signed = null;
      }
      if (signed === null || typeof signed !== "object") {
        showVoteStatus("Your Nostr signer did not sign the challenge, so no vote was sent.", "error");
        return;
      }
      // Only the event's own members: the server refuses members it does not know.
      const { id, pubkey, created_at, kind, tags, content, sig } = signed;
      const result = await castVote("verifyVote", {
        npub: key,
        challenge: answer.challenge,
        selected_submission: s.submission,
        submitter: s.submitter,
        submission_time: s.submission_time,
        signed_event: { id, pubkey, created_at, kind, tags, content, sig },
      }, els.nostrButton, answer.display_name);
      if (result.recorded) remember(kNostrKeyKey, key);
    } catch {
      showVoteStatus(kUnreachable, "error");
    } finally {
      els.nostrButton.disabled = closed;
    }
  }

  // ---- Matrix: a session from the sign-in page, checked on load.

  // The kept session, {token, name}, or null.
  function recallSession() {
    try {
      const kept = JSON.parse(recall(kSessionKey) || "null");
      if (kept !== null && typeof kept.token === "string" && kept.token !== "") {
        return { token: kept.token, name: typeof kept.name === "string" ? kept.name : "" };
      }
    } catch {
      // Unreadable: as if nothing were kept.
    }
    return null;
  }

  function showMatrixSignedOut(text) {
    els.matrixState.textContent = text ||
      "Sign in with your Matrix account to vote as yourself without typing your name.";
    els.matrixSignIn.hidden = false;
    els.matrixVote.hidden = true;
    els.matrixSignOut.hidden = true;
    storedVote = undefined;
    showWithdraw();
  }

  function showMatrixSignedIn(name) {
    els.matrixState.textContent = "Signed in as " + name + ".";
    els.matrixVote.textContent = "Vote as " + name;
    els.matrixSignIn.hidden = true;
    els.matrixVote.hidden = false;
    els.matrixSignOut.hidden = false;
    showWithdraw();
  }

  // A session the server no longer knows is forgotten, and the way says so.
  function endSession() {
    forget(kSessionKey);
    showMatrixSignedOut(kSessionEnded);
  }

  // Withdrawing needs a session and a vote stored under it.
  function showWithdraw() {
    els.matrixWithdraw.hidden = els.matrixVote.hidden || !storedVote;
    els.matrixWithdraw.disabled = closed;
  }

  // Resolves to whether the member is signed in with a session the server knows.
  async function checkSession() {
    const session = recallSession();
    if (!session) {
      showMatrixSignedOut("");
      return false;
    }
    els.matrixState.textContent = "Checking your Matrix sign-in…";
    els.matrixSignIn.hidden = true;
    try {
      const res = await postJSON("matrixVerify", { session_token: session.token });
      if (res.status === 401) {
        endSession();
        return false;
      }
      let answer = null;
      try {
        answer = res.ok ? JSON.parse(res.text) : null;
      } catch {
        answer = null;
      }
      if (answer === null || typeof answer.display_name !== "string") {
        // The session may still be good: it is kept for the next visit.
        showMatrixSignedOut("Your Matrix sign-in could not be checked just now" +
                            (res.text && !res.ok ? " (" + res.text + ")" : "") + ". Reload to try again.");
        return false;
      }
      remember(kSessionKey, JSON.stringify({ token: session.token, name: answer.display_name }));
      showMatrixSignedIn(answer.display_name);
      await refreshStoredVote();
      return true;
    } catch {
      showMatrixSignedOut("Could not reach the server to check your Matrix sign-in. Reload to try again.");
      return false;
    }
  }

  // Asks the server for the vote stored under the session's display name, so
  // that a vote replaced elsewhere, cast on another device or withdrawn shows
  // as it is. The kept vote follows the server's.
  async function refreshStoredVote() {
    const session = recallSession();
    if (!session || els.matrixVote.hidden) return;
    let res;
    try {
      res = await postJSON("matrixMyVote", { session_token: session.token });
    } catch {
      return;
    }
    if (res.status === 401) {
      endSession();
      return;
    }
    // The session's member may not act as its name now (another member took
    // the same display name, or this one changed it): the server says what
    // to do.
    if (res.status === 403 && res.text) {
      els.matrixState.textContent = "Signed in as " + session.name + ". " + res.text + ".";
      return;
    }
    let answer;
    try {
      answer = res.ok ? JSON.parse(res.text) : undefined;
    } catch {
      answer = undefined;
    }
    const kept = recallVote();
    if (answer === null) {
      storedVote = null;
      els.matrixState.textContent = "Signed in as " + session.name + ".";
      if (kept && kept.name === session.name) {
        forget(kVoteKey);
        markVote();
      }
    } else if (answer !== undefined && typeof answer === "object" &&
               typeof answer.selected_submission === "string") {
      storedVote = answer;
      // A vote stored under the name by the display-name vote may not be the
      // member's own: the member is told, and how it was changed.
      els.matrixState.textContent = "Signed in as " + session.name + "." +
        (answer.cast_with === "display_name"
          ? " Your vote was changed by someone voting with the display name " + session.name +
            ", not with your Matrix sign-in: if that was not you, vote again here."
          : "");
      const vote = {
        name: session.name,
        submission: answer.selected_submission,
        submitter: typeof answer.submitter === "string" ? answer.submitter : "",
        submission_time: typeof answer.submission_time === "number" ? answer.submission_time : 0,
      };
      if (!kept || kept.name !== vote.name || !sameSuggestion(kept, vote)) {
        remember(kVoteKey, JSON.stringify(vote));
        markVote();
      }
    }
    showWithdraw();
  }

  async function voteByMatrix() {
    const s = requireSelection();
    if (!s) return;
    const session = recallSession();
    if (!session) {
      showMatrixSignedOut(kSessionEnded);
      showVoteStatus(kSessionEnded, "error");
      return;
    }
    const result = await castVote("matrixVote", {
      session_token: session.token,
      selected_submission: s.submission,
      submitter: s.submitter,
      submission_time: s.submission_time,
    }, els.matrixVote, session.name);
    if (result.status === 401) endSession();
  }

  // Deletes the vote stored under the session's display name.
  async function withdrawVote() {
    const session = recallSession();
    if (!session) {
      showMatrixSignedOut(kSessionEnded);
      showVoteStatus(kSessionEnded, "error");
      return;
    }
    els.matrixWithdraw.disabled = true;
    showVoteStatus("Withdrawing your vote…", "pending");
    try {
      const res = await postJSON("matrixWithdraw", { session_token: session.token });
      if (res.ok) {
        storedVote = null;
        const kept = recallVote();
        if (kept && kept.name === session.name) {
          forget(kVoteKey);
          markVote();
        }
        showVoteStatus("Vote withdrawn: no vote is stored under " + session.name +
                       " now. Pick a suggestion and vote to cast a new one.", "success");
        // The button goes; the way to vote again takes the focus.
        showWithdraw();
        els.matrixVote.focus();
        loadResults();
      } else if (res.status === 401) {
        endSession();
        showVoteStatus(kSessionEnded, "error", { text: "Sign in again", href: "matrix-login" });
      } else if (!refusedOwnWords(res)) {
        showVoteStatus(res.text || "The vote was not withdrawn (the server answered " + res.status + ").",
                       "error");
      }
    } catch {
      showVoteStatus("Could not reach the server, so the vote was not withdrawn. " +
                     "Check your connection and try again.", "error");
    } finally {
      els.matrixWithdraw.disabled = closed;
    }
  }

  function signOutOfMatrix() {
    forget(kSessionKey);
    showMatrixSignedOut("Signed out on this device.");
    els.matrixSignIn.focus();
  }

  // ---- The outcome: the room's results, its closing time and the countdown.

  // Dates, times and numbers are written in the voter's own language and time
  // zone; the page's sentences around them stay in the page's language.
  const kVoterLocale = new Intl.DateTimeFormat().resolvedOptions().locale;
  const kClosingFormat = new Intl.DateTimeFormat(undefined, {
    weekday: "long", year: "numeric", month: "long", day: "numeric",
    hour: "numeric", minute: "2-digit", timeZoneName: "short",
  });
  const kCount = new Intl.NumberFormat();
  const kPercent = new Intl.NumberFormat(undefined, { style: "percent", maximumFractionDigits: 0 });
  const kUnitList = new Intl.ListFormat(undefined, { type: "unit", style: "long" });
  const kAnd = new Intl.ListFormat(document.documentElement.lang || "en", { type: "conjunction" });
  const kUnits = [["day", 86400], ["hour", 3600], ["minute", 60], ["second", 1]];
  const kUnitFormats = new Map(kUnits.map(([unit]) =>
    [unit, new Intl.NumberFormat(undefined, { style: "unit", unit, unitDisplay: "long" })]));

  // The closing time in milliseconds, or NaN for a vote that never closes.
  let closesAt = NaN;
  // The page's clock time before which the results are not asked for again
  // while the server has not yet closed a vote whose time has passed.
  let closingCheckAfter = 0;
  let countdownTimer = 0;
  let countdownText = null;
  // Whether the page has seen this vote open, so that its closing is news.
  let seenOpen = false;

  // Whether the room uses any setting of the outcome; a room that sets none
  // keeps the page as it always was.
  function usesOutcome(r) {
    return r.title !== null || r.closes_at !== null || r.results !== "after_close";
  }

  // The results document if it has the form this page reads, else null.
  function readResults(doc) {
    if (doc === null || typeof doc !== "object") return null;
    const text = (v) => typeof v === "string";
    const count = (v) => Number.isInteger(v) && v >= 0;
    if (!(doc.title === null || text(doc.title)) || !(doc.closes_at === null || text(doc.closes_at)) ||
        typeof doc.closed !== "boolean" || !["open", "after_close", "hidden"].includes(doc.results) ||
        typeof doc.visible !== "boolean" || !count(doc.members) || !count(doc.voters)) {
      return null;
    }
    const tally = Array.isArray(doc.tally)
      ? doc.tally.filter((t) => t !== null && typeof t === "object" && text(t.submission) && count(t.votes))
      : [];
    const leading = Array.isArray(doc.leading) ? doc.leading.filter(text) : [];
    return { ...doc, tally, leading, other_votes: count(doc.other_votes) ? doc.other_votes : 0 };
  }

  async function loadResults() {
    let doc;
    try {
      const res = await fetch("results", { cache: "no-store", headers: { Accept: "application/json" } });
      // A server without results answers this address with the voting page itself.
      if (!res.ok || !(res.headers.get("Content-Type") || "").startsWith("application/json")) return;
      doc = readResults(await res.json());
    } catch {
      return;
    }
    if (!doc) return;
    results = doc;
    showResults();
  }

  // A <time> element for `ms`, written in the voter's language.
  function closingTime(ms) {
    const time = document.createElement("time");
    time.dateTime = new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");
    time.lang = kVoterLocale;
    time.textContent = kClosingFormat.format(ms);
    return time;
  }

  // How long `ms` is, in its two largest units ("2 days, 3 hours"); seconds
  // show only in the last hour.
  function formatDuration(ms) {
    let left = Math.max(0, Math.ceil(ms / 1000));
    const parts = kUnits.map(([unit, size]) => {
      const n = Math.floor(left / size);
      left -= n * size;
      return [unit, n];
    });
    let first = parts.findIndex(([, n]) => n > 0);
    if (first < 0) first = parts.length - 1;
    const chosen = parts.slice(first, first === 0 ? 2 : first + 2).filter(([, n], i) => i === 0 || n > 0);
    return kUnitList.format(chosen.map(([unit, n]) => kUnitFormats.get(unit).format(n)));
  }

  function votesText(n) {
    return kCount.format(n) + (n === 1 ? " vote" : " votes");
  }

  // The share of the votes cast that `n` is, from 0 to 1, and in words.
  function shareOf(n) {
    const all = Math.max(results.voters,
                         results.tally.reduce((sum, t) => sum + t.votes, 0) + results.other_votes);
    return all > 0 ? n / all : 0;
  }
  const share = (n) => kPercent.format(shareOf(n));

  // "“A”, “B” and “C”".
  function titles(list) {
    return kAnd.format(list.map((t) => "\u201c" + t + "\u201d"));
  }

  // The outcome in words: `closedNow` says who won, otherwise who leads.
  function outcomeText(closedNow) {
    const top = results.leading;
    if (top.length === 0) return closedNow ? "No open suggestion got a vote." : "No open suggestion has a vote yet.";
    const entry = results.tally.find((t) => t.submission === top[0]);
    const n = entry ? entry.votes : 0;
    if (top.length === 1) {
      return (closedNow ? "The winner is " : "Leading: ") + titles(top) + ", with " + votesText(n) +
             " (" + share(n) + ").";
    }
    return (closedNow ? "It is a tie between " : "Tied for the lead: ") + titles(top) + ", with " +
           votesText(n) + " each.";
  }

  // The line under the heading: the countdown while open, the outcome once closed.
  function showDeadline() {
    if (Number.isNaN(closesAt)) {
      els.deadline.hidden = true;
      els.deadline.replaceChildren();
      countdownText = null;
      return;
    }
    if (closed) {
      els.deadline.replaceChildren("Voting closed on ", closingTime(closesAt), ". ",
                                   results.visible ? outcomeText(true) : "");
      els.deadline.className = "deadline closed";
      countdownText = null;
    } else {
      // The time left is a phrase of the voter's language on its own, so it
      // stands after a label rather than inside a sentence of the page's.
      countdownText = document.createElement("span");
      countdownText.lang = kVoterLocale;
      els.deadline.replaceChildren("Voting closes on ", closingTime(closesAt), ". Time left: ", countdownText,
                                   ".");
      els.deadline.className = "deadline";
      tick();
    }
    els.deadline.hidden = false;
  }

  // Once a second while the vote is open: the countdown, and at the closing
  // time a look at the server, which decides when votes stop. Past the
  // closing time the server may still be storing votes sent before it; the
  // line says so until the server calls the outcome final.
  function tick() {
    if (!countdownText) return;
    const left = closesAt - Date.now();
    if (left > 0) {
      countdownText.textContent = formatDuration(left);
      return;
    }
    if (countdownText.isConnected) {
      els.deadline.replaceChildren("Voting closed on ", closingTime(closesAt), ". Counting the last votes\u2026");
    }
    if (Date.now() >= closingCheckAfter) {
      closingCheckAfter = Date.now() + kClosingRetryMs;
      loadResults();
    }
  }

  function showResults() {
    const r = results;
    if (r.title !== null && r.title !== "") {
      els.pageTitle.textContent = r.title;
      document.title = r.title;
    }
    const wasClosed = closed;
    closed = r.closed;
    closesAt = r.closes_at === null ? NaN : Date.parse(r.closes_at);
    showDeadline();
    if (!Number.isNaN(closesAt) && !closed && !countdownTimer) countdownTimer = setInterval(tick, 1000);
    if (closed && countdownTimer) {
      clearInterval(countdownTimer);
      countdownTimer = 0;
    }
    if (closed !== wasClosed) showClosed(closed && seenOpen);
    seenOpen = seenOpen || !closed;
    if (!usesOutcome(r)) {
      els.results.hidden = true;
      return;
    }
    els.results.hidden = false;
    els.resultsHeading.textContent = !r.visible ? "Results" : closed ? "Final results" : "Results so far";
    els.turnout.textContent = kCount.format(r.voters) + " of " + kCount.format(r.members) +
                              (r.members === 1 ? " member " : " members ") +
                              (r.voters === 1 ? "has" : "have") + " voted.";
    if (!r.visible) {
      if (r.results === "hidden") {
        els.resultsNote.replaceChildren("The counts are not published in this room.");
      } else if (!Number.isNaN(closesAt)) {
        els.resultsNote.replaceChildren("The counts will show here when voting closes, on ",
                                        closingTime(closesAt), ".");
      } else {
        els.resultsNote.replaceChildren("The counts will show here once voting closes; no closing time " +
                                        "is set yet.");
      }
      els.resultsNote.hidden = false;
      els.leading.hidden = true;
      els.tally.hidden = true;
      els.tally.replaceChildren();
      els.tallyRest.hidden = true;
      return;
    }
    els.resultsNote.hidden = true;
    // Once closed, the outcome stands under the heading.
    els.leading.textContent = outcomeText(false);
    els.leading.hidden = closed && !Number.isNaN(closesAt);
    const mine = recallVote();
    const voted = r.tally.filter((t) => t.votes > 0);
    els.tally.replaceChildren(...voted.map((t) => tallyItem(t, mine && mine.submission === t.submission)));
    els.tally.hidden = voted.length === 0;
    const rest = [];
    const unvoted = r.tally.length - voted.length;
    if (voted.length > 0 && unvoted > 0) {
      rest.push(unvoted === 1 ? "The other open suggestion has no votes."
                              : "The other " + kCount.format(unvoted) + " open suggestions have no votes.");
    }
    if (r.other_votes > 0) {
      rest.push(r.other_votes === 1
        ? "1 vote (" + share(1) + ") is for a suggestion that is no longer open."
        : votesText(r.other_votes) + " (" + share(r.other_votes) + ") are for suggestions that are no " +
          "longer open.");
    }
    els.tallyRest.textContent = rest.join(" ");
    els.tallyRest.hidden = rest.length === 0;
  }

  // One title of the results: its name, its count and share in words, a bar
  // that shows the same share, and the member's own vote marked.
  function tallyItem(t, mine) {
    const li = document.createElement("li");
    li.className = "tally-item" + (results.leading.includes(t.submission) ? " is-leading" : "") +
                   (mine ? " is-my-vote" : "");
    const head = document.createElement("span");
    head.className = "tally-head";
    const title = document.createElement("span");
    title.className = "tally-title";
    title.textContent = t.submission;
    const count = document.createElement("span");
    count.className = "tally-count";
    count.textContent = votesText(t.votes) + " (" + share(t.votes) + ")";
    head.append(title, " ", count);
    if (mine) {
      const badge = document.createElement("span");
      badge.className = "my-vote-badge";
      badge.textContent = "Your vote";
      head.append(" ", badge);
    }
    const bar = document.createElement("span");
    bar.className = "tally-bar";
    bar.setAttribute("aria-hidden", "true");
    const fill = document.createElement("span");
    fill.style.width = (shareOf(t.votes) * 100).toFixed(1) + "%";
    bar.append(fill);
    li.append(head, bar);
    return li;
  }

  // Turns the ways to vote off once voting has closed, saying why beside
  // them; `news` also says it where the voter hears it.
  function showClosed(news) {
    const controls = [els.voteButton, els.nameInput, els.nostrButton, els.nostrInput, els.matrixVote,
                      els.matrixWithdraw, els.barGo];
    for (const c of controls) {
      c.disabled = closed;
      const said = (c.getAttribute("aria-describedby") || "").split(" ").filter((id) => id !== "");
      if (closed && !said.includes("closed-note")) {
        c.setAttribute("aria-describedby", [...said, "closed-note"].join(" "));
      }
    }
    els.fieldset.disabled = closed;
    document.body.classList.toggle("is-closed", closed);
    if (closed) {
      els.closedNote.replaceChildren("Voting closed on ", closingTime(closesAt),
                                     ": votes are no longer taken or withdrawn.");
      els.closedNote.hidden = false;
      // A refused vote may have said it already, in its own words.
      if (news && !els.voteStatus.textContent.startsWith(kClosedText)) {
        showVoteStatus("Voting has closed.", "", undefined, undefined, true);
      }
    }
    showPick();
  }

  // ---- The room's settings, and the way back from the Matrix sign-in page.

  // A room that takes signed votes only has no display-name card; one that
  // keeps signed votes says so.
  async function loadRoomConfig() {
    try {
      const res = await fetch("roomConfig", { cache: "no-store", headers: { Accept: "application/json" } });
      const doc = res.ok ? await res.json() : null;
      if (doc !== null && typeof doc === "object" && doc.proof === "signed") {
        els.wayName.hidden = true;
        els.proofNote.hidden = false;
      } else if (doc !== null && typeof doc === "object" && doc.proof === "kept") {
        // The display-name vote stays, but cannot change a signed vote.
        els.proofNote.textContent =
          "A vote signed with Nostr or Matrix here can be changed only by signing in again.";
        els.proofNote.hidden = false;
      }
    } catch {
      // The card stays; the server still refuses what the room does not take.
    }
  }

  // Keeps the pick for this tab while the member signs in.
  function leaveForSignIn() {
    const s = selected();
    try {
      sessionStorage.setItem(kReturnKey, JSON.stringify({ pick: s || null }));
    } catch {
      // The member picks again.
    }
  }

  // What was kept when the member left for the sign-in page, taken once, or null.
  function takeReturn() {
    try {
      const kept = JSON.parse(sessionStorage.getItem(kReturnKey) || "null");
      sessionStorage.removeItem(kReturnKey);
      return kept !== null && typeof kept === "object" ? kept : null;
    } catch {
      return null;
    }
  }

  // Back from the sign-in: the pick is picked again and the vote button is in
  // view and focused; a sign-in that did not hold is brought into view instead.
  function resumeAfterSignIn(kept, signedIn) {
    if (!signedIn) {
      if (els.matrixSignIn.hidden) return;
      els.matrixState.scrollIntoView({ block: "center" });
      els.matrixSignIn.focus();
      return;
    }
    const pick = kept.pick ? normalise(kept.pick) : null;
    const again = pick ? shown.findIndex((s) => sameSuggestion(s, pick)) : -1;
    if (again >= 0) {
      els.list.querySelector("#suggestion-" + again).checked = true;
      showPick();
    }
    els.matrixVote.scrollIntoView({ block: "center" });
    els.matrixVote.focus();
  }

  els.nameInput.value = recallName();
  els.nostrInput.value = recall(kNostrKeyKey);
  els.nameForm.addEventListener("submit", voteByName);
  els.nostrForm.addEventListener("submit", voteByNostr);
  els.matrixVote.addEventListener("click", voteByMatrix);
  els.matrixWithdraw.addEventListener("click", withdrawVote);
  els.matrixSignOut.addEventListener("click", signOutOfMatrix);
  els.matrixSignIn.addEventListener("click", leaveForSignIn);
  const returning = takeReturn();
  const signedIn = checkSession();
  loadRoomConfig();
  els.reload.addEventListener("click", () => loadSuggestions(true));
  els.list.addEventListener("change", showPick);
  els.list.addEventListener("focusin", keepClearOfBar);
  els.barGo.addEventListener("click", goToVote);
  showMyVote();
  const listed = loadSuggestions(false);
  loadResults();
  if (returning) {
    Promise.all([signedIn, listed]).then(([yes]) => resumeAfterSignIn(returning, yes));
  }
  // The list, the results and the stored vote follow the server while the page is open.
  setInterval(() => {
    loadSuggestions(true);
    loadResults();
    refreshStoredVote();
  }, kRefreshMs);
})();
