// The voting page's script: loads the room's open suggestions and casts votes.
// All URLs are relative, so the page works under /<slug>/ and at the root alike.
// Server text is only ever placed with textContent: suggestion titles and names
// come from chat members and may hold markup.
"use strict";

(function () {
  const kNameKey = "titlevote.displayName:" + location.pathname;

  const els = {
    reload: document.getElementById("reload"),
    listStatus: document.getElementById("list-status"),
    fieldset: document.getElementById("suggestions"),
    list: document.getElementById("suggestion-list"),
    voteStatus: document.getElementById("vote-status"),
    nameForm: document.getElementById("name-form"),
    nameInput: document.getElementById("display-name"),
    voteButton: document.getElementById("vote-button"),
  };

  // The suggestions as shown, newest first; a radio's value is its index here.
  let shown = [];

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

  function showVoteStatus(text, kind) {
    els.voteStatus.textContent = text;
    els.voteStatus.className = "vote-status" + (kind ? " " + kind : "");
    // On a phone the answer may sit below the fold, out of the voter's sight.
    if (text !== "" && typeof els.voteStatus.scrollIntoView === "function") {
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
    li.append(label);
    return li;
  }

  function render(list) {
    const keep = selected();
    shown = list
      .map(normalise)
      .filter((s) => s !== null)
      .sort((a, b) => toSeconds(b.submission_time) - toSeconds(a.submission_time));
    els.list.replaceChildren(...shown.map(renderItem));
    if (keep) {
      const again = shown.findIndex((s) => sameSuggestion(s, keep));
      if (again >= 0) els.list.querySelector("#suggestion-" + again).checked = true;
    }
    els.fieldset.hidden = shown.length === 0;
    if (shown.length === 0) {
      showListStatus("No open suggestions yet. Check back once members have posted some.", "empty");
    } else {
      showListStatus("", "");
    }
  }

  async function loadSuggestions() {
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
        render([]);
      } else if (Array.isArray(list)) {
        render(list);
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

  // Posts one vote as JSON to `endpoint` and shows the server's answer in words.
  // Every way to vote ends here; it returns whether the vote was recorded.
  async function castVote(endpoint, body, button) {
    button.disabled = true;
    showVoteStatus("Sending your vote…", "pending");
    try {
      const res = await fetch(endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const text = (await res.text()).trim();
      if (res.ok) {
        showVoteStatus(text || "Vote recorded successfully", "success");
        return true;
      }
      showVoteStatus(text || "The vote was not recorded (the server answered " + res.status + ").",
                     "error");
      return false;
    } catch {
      showVoteStatus("Could not reach the server, so the vote was not sent. " +
                     "Check your connection and try again.", "error");
      return false;
    } finally {
      button.disabled = false;
    }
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

  function rememberName(name) {
    try {
      localStorage.setItem(kNameKey, name);
    } catch {
      // Storage may be off (private browsing); the name is then typed again.
    }
  }

  function recallName() {
    try {
      return localStorage.getItem(kNameKey) || "";
    } catch {
      return "";
    }
  }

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
    const ok = await castVote("getVotes", {
      voter_display_name: name,
      selected_submission: s.submission,
      submitter: s.submitter,
      submission_time: s.submission_time,
    }, els.voteButton);
    if (ok) rememberName(name);
  }

  els.nameInput.value = recallName();
  els.nameForm.addEventListener("submit", voteByName);
  els.reload.addEventListener("click", loadSuggestions);
  loadSuggestions();
})();
